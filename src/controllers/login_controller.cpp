#include "controllers/login_controller.h"

#include "services/api_service.h"
#include "services/journal/fiscal_journal.h"

#include <QPointer>

namespace balcor {

LoginController::LoginController(Navigation &navigation, QObject *parent)
    : ApplicationController(navigation, parent)
{ }

QCoro::Task<> LoginController::submit()
{
    if (loading)
        co_return;
    QPointer<LoginController> self(this);
    Navigation &nav = navigation();
    loading = true;
    update();

    bool signedIn = false;
    bool noAnswer = false;
    try {
        signedIn = co_await ApiService::signin(emailController.text(), passwordController.text());
    } catch (const NetworkError &e) {
        qWarning().noquote() << "balcor: sign-in failed:" << e.what();
        noAnswer = true;
    } catch (const std::exception &e) {
        // The reason stays in the diagnostics; the user sees one message for every failure.
        qWarning().noquote() << "balcor: sign-in failed:" << e.what();
    }
    if (signedIn) {
        // Reports the back office missed before go now; nobody waits for them.
        FiscalJournal::reconcile();
        try {
            nav.replaceAll(Screen::Sales);
        } catch (const std::exception &e) {
            qWarning().noquote() << "balcor: the sales screen could not open:" << e.what();
            signedIn = false;
        }
    }
    if (!signedIn) {
        // Shown without waiting for it to close: the button is active again behind it. Without
        // an answer nothing is known about the password, and saying it is wrong would send the
        // employee to reset it for nothing.
        if (noAnswer)
            nav.showMessage(noConnectionTitle(), noConnectionMessage(), QStringLiteral("Fechar"));
        else
            nav.showMessage(QStringLiteral("Login inválido"),
                            QStringLiteral("Email e/ou senha inválido"), QStringLiteral("Fechar"));
        co_await ApiService::signout();
    }
    if (!self)
        co_return;
    loading = false;
    update();
    if (!signedIn)
        Q_EMIT signInFailed();
}

void LoginController::goToForgetPassword()
{
    navigation().push(Screen::ForgetPassword);
}

} // namespace balcor
