#include "app/balcor_emissor.h"
#include "app/message_dialog.h"
#include "app/screens.h"
#include "backoffice_server.h"
#include "models/store_value.h"
#include "services/settings.h"
#include "services/storage_service.h"
#include "support/store_fixture.h"
#include "widgets/solvanta_submit_button.h"
#include "widgets/solvanta_text_form_field.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace balcor;
using sim::BackofficeServer;
using sim::Fault;

namespace {

MessageDialog *openDialog(QWidget *shell)
{
    for (auto *d : shell->findChildren<MessageDialog *>())
        if (d->isVisible())
            return d;
    return nullptr;
}

// Everything written to the diagnostic output while installed, passed on as well.
QStringList g_diagnostics;
QtMessageHandler g_previousHandler = nullptr;

void recordDiagnostic(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    g_diagnostics << text;
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

QString dialogText(MessageDialog *d, const char *name)
{
    return d->findChild<QLabel *>(QString::fromLatin1(name))->text();
}

} // namespace

class TestSignIn : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void typingGoesToTheUserField();
    void emptyFieldsAreSentAndRefused();
    void wrongPasswordKeepsTheFields();
    void enterSignsInFromEitherField_data();
    void enterSignsInFromEitherField();
    void linkWorksWhileSigningIn();
    void successLeavesOnlyTheSalesScreen();
    void secretsStayOutOfTheDiagnostics();
    void recoverySuccessReturnsToLogin_data();
    void recoverySuccessReturnsToLogin();
    void recoveryFailureKeepsTheAddress();
    void leavingRecoveryKeepsLoginAndReopensEmpty();
    void noServerIsNotAWrongPassword_data();
    void noServerIsNotAWrongPassword();

private:
    QWidget *screen() const { return m_shell->currentScreen(); }
    template<class T>
    T *find(const char *name) const
    {
        return screen()->findChild<T *>(QString::fromLatin1(name));
    }
    QLineEdit *edit(const char *field) const
    {
        return find<SolvantaTextFormField>(field)->lineEdit();
    }
    void openRecovery();

    std::unique_ptr<test::ScopedAppStore> m_store;
    std::unique_ptr<BackofficeServer> m_server;
    std::unique_ptr<BalcorEmissor> m_shell;
};

void TestSignIn::init()
{
    m_store = std::make_unique<test::ScopedAppStore>();
    m_server = std::make_unique<BackofficeServer>();
    QVERIFY(m_server->listen());
    Settings s = Settings::defaults();
    s.apiBaseUrl = m_server->baseUrl();
    Settings::setCurrent(s);
    m_shell = std::make_unique<BalcorEmissor>(&createScreen);
    m_shell->show();
    QApplication::setActiveWindow(m_shell.get());
    QVERIFY(QTest::qWaitForWindowActive(m_shell.get()));
}

void TestSignIn::cleanup()
{
    m_shell.reset();
    m_server.reset();
    m_store.reset();
}

void TestSignIn::typingGoesToTheUserField()
{
    QCOMPARE(screen()->objectName(), QStringLiteral("loginScreen"));
    QTRY_VERIFY(edit("userField")->hasFocus());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ana@loja.com"));
    QCOMPARE(edit("userField")->text(), QStringLiteral("ana@loja.com"));
    QVERIFY(edit("passwordField")->text().isEmpty());
}

void TestSignIn::emptyFieldsAreSentAndRefused()
{
    auto *button = find<SolvantaSubmitButton>("submitButton");
    QVERIFY(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    MessageDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog(m_shell.get())));
    QCOMPARE(dialogText(dialog, "messageTitle"), QStringLiteral("Login inválido"));
    QCOMPARE(dialogText(dialog, "messageText"), QStringLiteral("Email e/ou senha inválido"));
    QCOMPARE(dialog->findChild<QPushButton *>(QStringLiteral("messageButton"))->text(),
             QStringLiteral("Fechar"));
    // Already active again while the dialog is still up.
    QVERIFY(button->isEnabled());
    QCOMPARE(button->text(), QStringLiteral("Entrar"));
    const auto sent = m_server->requests(sim::Endpoint::Signin);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].body, QByteArray(R"({"email":"","password":""})"));
}

void TestSignIn::wrongPasswordKeepsTheFields()
{
    QTest::keyClicks(edit("userField"), QStringLiteral("demo@balcor.local"));
    QTest::keyClicks(edit("passwordField"), QStringLiteral("errada"));
    // The password is never shown.
    QCOMPARE(edit("passwordField")->echoMode(), QLineEdit::Password);
    QVERIFY(!edit("passwordField")->displayText().contains(QStringLiteral("errada")));
    QTest::mouseClick(find<SolvantaSubmitButton>("submitButton"), Qt::LeftButton);
    MessageDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog(m_shell.get())));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("messageButton")),
                      Qt::LeftButton);
    QTRY_VERIFY(!openDialog(m_shell.get()));
    QCOMPARE(edit("userField")->text(), QStringLiteral("demo@balcor.local"));
    QCOMPARE(edit("passwordField")->text(), QStringLiteral("errada"));
    // The click gave the button the focus; the refusal hands it back to the password, which has
    // it once the window is active again (the window manager's part).
    QApplication::setActiveWindow(m_shell.get());
    QTRY_VERIFY(edit("passwordField")->hasFocus());
    QVERIFY(find<SolvantaSubmitButton>("submitButton")->isEnabled());
    QVERIFY(m_store->store().get(StoreKey::authToken).isNothing());
}

void TestSignIn::enterSignsInFromEitherField_data()
{
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<int>("key");
    QTest::newRow("e-mail, Enter") << QByteArray("userField") << int(Qt::Key_Return);
    QTest::newRow("password, Enter") << QByteArray("passwordField") << int(Qt::Key_Return);
    QTest::newRow("password, keypad Enter") << QByteArray("passwordField") << int(Qt::Key_Enter);
}

// Enter signs in as the button does; a refusal gives the focus back to the password, whatever
// had it, and a second Enter there tries again with what was typed.
void TestSignIn::enterSignsInFromEitherField()
{
    QFETCH(QByteArray, field);
    QFETCH(int, key);
    QTest::keyClicks(edit("userField"), QStringLiteral("demo@balcor.local"));
    QTest::keyClicks(edit("passwordField"), QStringLiteral("errada"));
    edit(field.constData())->setFocus();
    QTest::keyClick(edit(field.constData()), Qt::Key(key));
    MessageDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog(m_shell.get())));
    QCOMPARE(dialogText(dialog, "messageTitle"), QStringLiteral("Login inválido"));
    const auto sent = m_server->requests(sim::Endpoint::Signin);
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].body, QByteArray(R"({"email":"demo@balcor.local","password":"errada"})"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("messageButton")),
                      Qt::LeftButton);
    QTRY_VERIFY(!openDialog(m_shell.get()));
    QApplication::setActiveWindow(m_shell.get());
    QTRY_VERIFY(edit("passwordField")->hasFocus());
    // Selected, so that the next password replaces the wrong one.
    QCOMPARE(edit("passwordField")->selectedText(), QStringLiteral("errada"));
    QTest::keyClicks(edit("passwordField"), QStringLiteral("balcor123"));
    QTest::keyClick(edit("passwordField"), Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(screen()->objectName(), QStringLiteral("salesScreen"), 10000);
}

void TestSignIn::linkWorksWhileSigningIn()
{
    m_server->setFault(sim::Endpoint::Signin, Fault::delay(1500));
    QTest::keyClicks(edit("userField"), QStringLiteral("demo@balcor.local"));
    auto *button = find<SolvantaSubmitButton>("submitButton");
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isEnabled());
    QVERIFY(button->isBusy());
    QTest::mouseClick(button, Qt::LeftButton); // ignored
    QTest::mouseClick(find<QPushButton>("forgotLink"), Qt::LeftButton);
    QCOMPARE(m_shell->screenCount(), 2);
    QCOMPARE(screen()->objectName(), QStringLiteral("forgetPasswordScreen"));
    QTRY_VERIFY_WITH_TIMEOUT(openDialog(m_shell.get()), 10000);
    QCOMPARE(m_server->requests(sim::Endpoint::Signin).size(), 1);
}

void TestSignIn::successLeavesOnlyTheSalesScreen()
{
    QTest::keyClicks(edit("userField"), QStringLiteral("demo@balcor.local"));
    QTest::keyClicks(edit("passwordField"), QStringLiteral("balcor123"));
    QTest::mouseClick(find<SolvantaSubmitButton>("submitButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(screen()->objectName(), QStringLiteral("salesScreen"), 10000);
    QCOMPARE(m_shell->screenCount(), 1);
    m_shell->back();
    QCOMPARE(screen()->objectName(), QStringLiteral("salesScreen"));
    QVERIFY(!openDialog(m_shell.get()));
    QVERIFY(!m_store->store().get(StoreKey::products).isNothing());
}

void TestSignIn::secretsStayOutOfTheDiagnostics()
{
    g_diagnostics.clear();
    g_previousHandler = qInstallMessageHandler(recordDiagnostic);
    // A refused password, a sign-in that fails half-way, then one that works and lists the sales.
    QTest::keyClicks(edit("userField"), QStringLiteral("demo@balcor.local"));
    QTest::keyClicks(edit("passwordField"), QStringLiteral("senha-errada-1"));
    QTest::mouseClick(find<SolvantaSubmitButton>("submitButton"), Qt::LeftButton);
    MessageDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog(m_shell.get())));
    dialog->accept();
    QTRY_VERIFY(!openDialog(m_shell.get()));
    m_server->setFault(sim::Endpoint::Products, Fault::html(500).once());
    edit("passwordField")->clear();
    QTest::keyClicks(edit("passwordField"), QStringLiteral("balcor123"));
    QTest::mouseClick(find<SolvantaSubmitButton>("submitButton"), Qt::LeftButton);
    QTRY_VERIFY((dialog = openDialog(m_shell.get())));
    dialog->accept();
    QTRY_VERIFY(!openDialog(m_shell.get()));
    QTest::mouseClick(find<SolvantaSubmitButton>("submitButton"), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(screen()->objectName(), QStringLiteral("salesScreen"), 10000);
    QTest::qWait(300); // the first list of sales
    qInstallMessageHandler(g_previousHandler);

    const QString token
            = QString::fromLatin1(m_server->tokenFor(QStringLiteral("demo@balcor.local")));
    QVERIFY(!token.isEmpty());
    QVERIFY2(!g_diagnostics.isEmpty(), "the failures were expected to leave diagnostic lines");
    for (const QString &line : std::as_const(g_diagnostics)) {
        for (const QString &secret :
             {QStringLiteral("senha-errada-1"), QStringLiteral("balcor123"), token})
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }
}

void TestSignIn::openRecovery()
{
    QTest::mouseClick(find<QPushButton>("forgotLink"), Qt::LeftButton);
    QCOMPARE(screen()->objectName(), QStringLiteral("forgetPasswordScreen"));
}

void TestSignIn::recoverySuccessReturnsToLogin_data()
{
    QTest::addColumn<bool>("clickOutside");
    QTest::newRow("Ok") << false;
    QTest::newRow("click outside") << true;
}

void TestSignIn::recoverySuccessReturnsToLogin()
{
    QFETCH(bool, clickOutside);
    openRecovery();
    QTest::keyClicks(edit("emailField"), QStringLiteral("demo@balcor.local"));
    QTest::mouseClick(find<SolvantaSubmitButton>("sendButton"), Qt::LeftButton);
    MessageDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog(m_shell.get())));
    QCOMPARE(dialogText(dialog, "messageTitle"), QStringLiteral("Email enviado"));
    QCOMPARE(dialogText(dialog, "messageText"),
             QStringLiteral("Você receberá no seu email as instruções para gerar uma nova senha"));
    QCOMPARE(m_shell->screenCount(), 2); // stays until the dialog closes
    if (clickOutside)
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
    else
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("messageButton")),
                          Qt::LeftButton);
    QTRY_COMPARE(screen()->objectName(), QStringLiteral("loginScreen"));
    QCOMPARE(m_shell->screenCount(), 1);
}

void TestSignIn::recoveryFailureKeepsTheAddress()
{
    openRecovery();
    // An empty address is sent as it is; the back office does not know it.
    QTest::mouseClick(find<SolvantaSubmitButton>("sendButton"), Qt::LeftButton);
    MessageDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog(m_shell.get())));
    QCOMPARE(dialogText(dialog, "messageTitle"), QStringLiteral("Email inválido"));
    QCOMPARE(dialogText(dialog, "messageText"),
             QStringLiteral("Email não encontrado na nossa base de dados"));
    QCOMPARE(m_server->requests(sim::Endpoint::ForgetPassword)[0].body,
             QByteArray(R"({"user":{"email":""}})"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("messageButton")),
                      Qt::LeftButton);
    QTRY_VERIFY(!openDialog(m_shell.get()));

    QTest::keyClicks(edit("emailField"), QStringLiteral("ninguem@loja.com"));
    QTest::mouseClick(find<SolvantaSubmitButton>("sendButton"), Qt::LeftButton);
    QTRY_VERIFY(openDialog(m_shell.get()));
    QCOMPARE(screen()->objectName(), QStringLiteral("forgetPasswordScreen"));
    QCOMPARE(edit("emailField")->text(), QStringLiteral("ninguem@loja.com"));
}

void TestSignIn::noServerIsNotAWrongPassword_data()
{
    QTest::addColumn<bool>("recovery");
    QTest::newRow("sign-in") << false;
    QTest::newRow("password recovery") << true;
}

// A refused connection is no answer about the account: the dialog says to check the connection,
// not that the address or the password is wrong.
void TestSignIn::noServerIsNotAWrongPassword()
{
    QFETCH(bool, recovery);
    const QUrl nobody = m_server->baseUrl();
    m_server.reset(); // the port is closed now
    Settings s = Settings::current();
    s.apiBaseUrl = nobody;
    Settings::setCurrent(s);
    if (recovery)
        openRecovery();
    QTest::mouseClick(find<SolvantaSubmitButton>(recovery ? "sendButton" : "submitButton"),
                      Qt::LeftButton);
    MessageDialog *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog(m_shell.get())));
    QCOMPARE(dialogText(dialog, "messageTitle"), QStringLiteral("Sem conexão"));
    QCOMPARE(dialogText(dialog, "messageText"),
             QStringLiteral("Não foi possível conectar ao servidor. Verifique a internet e tente "
                            "novamente."));
}

void TestSignIn::leavingRecoveryKeepsLoginAndReopensEmpty()
{
    QTest::keyClicks(edit("userField"), QStringLiteral("demo@balcor.local"));
    for (const char *way : {"backButton", "backArrow"}) {
        openRecovery();
        QVERIFY(edit("emailField")->text().isEmpty());
        QTest::keyClicks(edit("emailField"), QStringLiteral("x@y.z"));
        // While a request is outstanding "Enviar" ignores clicks and the way back stays open.
        m_server->setFault(sim::Endpoint::ForgetPassword, Fault::delay(400).once());
        QTest::mouseClick(find<SolvantaSubmitButton>("sendButton"), Qt::LeftButton);
        QVERIFY(!find<SolvantaSubmitButton>("sendButton")->isEnabled());
        QCOMPARE(find<SolvantaSubmitButton>("sendButton")->text(), QStringLiteral("Enviar"));
        QTest::mouseClick(screen()->findChild<QAbstractButton *>(QString::fromLatin1(way)),
                          Qt::LeftButton);
        QTRY_COMPARE(screen()->objectName(), QStringLiteral("loginScreen"));
        QCOMPARE(edit("userField")->text(), QStringLiteral("demo@balcor.local"));
        // The outcome still shows, over the login screen, which stays.
        MessageDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = openDialog(m_shell.get())));
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("messageButton")),
                          Qt::LeftButton);
        QTRY_VERIFY(!openDialog(m_shell.get()));
        QCOMPARE(screen()->objectName(), QStringLiteral("loginScreen"));
        QCOMPARE(m_shell->screenCount(), 1);
    }
}

QTEST_MAIN(TestSignIn)
#include "test_sign_in.moc"
