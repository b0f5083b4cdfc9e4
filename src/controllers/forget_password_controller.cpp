#include "controllers/forget_password_controller.h"

#include "services/api_service.h"

#include <QPointer>

namespace balcor {

namespace {

// After the success dialog closes, leave the recovery screen, unless the user already left it
// (then the login screen stays as it is).
QCoro::Task<> confirmSentThenLeave(Navigation &nav, QPointer<ForgetPasswordController> screen)
{
    co_await nav.showMessage(QStringLiteral("Email enviado"),
                             QStringLiteral("Você receberá no seu email as instruções para gerar "
                                            "uma nova senha"),
                             QStringLiteral("Ok"));
    if (screen)
        nav.back();
}

} // namespace

ForgetPasswordController::ForgetPasswordController(Navigation &navigation, QObject *parent)
    : ApplicationController(navigation, parent)
{ }

QCoro::Task<> ForgetPasswordController::submit()
{
    if (loading)
        co_return;
    QPointer<ForgetPasswordController> self(this);
    Navigation &nav = navigation();
    loading = true;
    update();

    bool sent = false;
    bool noAnswer = false;
    try {
        sent = co_await ApiService::forgetPassword(emailController.text());
    } catch (const NetworkError &e) {
        qWarning().noquote() << "balcor: password recovery failed:" << e.what();
        noAnswer = true;
    } catch (const std::exception &e) {
        qWarning().noquote() << "balcor: password recovery failed:" << e.what();
    }
    // The outcome is shown even when the user has already gone back to the login screen.
    if (sent)
        confirmSentThenLeave(nav, self);
    else if (noAnswer)
        nav.showMessage(noConnectionTitle(), noConnectionMessage(), QStringLiteral("Fechar"));
    else
        nav.showMessage(QStringLiteral("Email inválido"),
                        QStringLiteral("Email não encontrado na nossa base de dados"),
                        QStringLiteral("Fechar"));
    if (!self)
        co_return;
    loading = false;
    update();
}

void ForgetPasswordController::back()
{
    navigation().back();
}

} // namespace balcor
