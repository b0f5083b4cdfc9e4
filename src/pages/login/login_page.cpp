#include "pages/login/login_page.h"

#include "controllers/login_controller.h"
#include "widgets/solvanta_submit_button.h"
#include "widgets/solvanta_text_form_field.h"
#include "widgets/theme.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSvgRenderer>
#include <QSvgWidget>
#include <QVBoxLayout>

namespace balcor {

namespace {
// The form keeps a readable width on wide counter screens.
constexpr int kFormWidth = 420;
} // namespace

LoginPage::LoginPage(Navigation &navigation, QWidget *parent)
    : QWidget(parent)
    , m_controller(new LoginController(navigation, this))
{
    setObjectName(QStringLiteral("loginScreen"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0xEE, 0xEE, 0xEE));
    setPalette(pal);

    auto *logo = new QSvgWidget(QStringLiteral(":/assets/images/logo.svg"), this);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setFixedSize(logo->renderer()->defaultSize());

    m_user = new SolvantaTextFormField(QStringLiteral("Usuário"), m_controller->emailController,
                                       theme::secondary, theme::primary, Qt::white, false, true,
                                       this);
    m_user->setObjectName(QStringLiteral("userField"));
    m_password = new SolvantaTextFormField(QStringLiteral("Senha"),
                                           m_controller->passwordController, theme::secondary,
                                           theme::primary, Qt::white, true, false, this);
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_submit = new SolvantaSubmitButton({}, QStringLiteral("Entrar"), theme::secondary,
                                        theme::disabled, Qt::black, this);
    m_submit->setObjectName(QStringLiteral("submitButton"));
    m_forgot = new QPushButton(QStringLiteral("Esqueceu a senha?"), this);
    m_forgot->setObjectName(QStringLiteral("forgotLink"));
    m_forgot->setFlat(true);
    m_forgot->setCursor(Qt::PointingHandCursor);
    m_forgot->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 0; }")
                                    .arg(theme::secondary.name()));
    connect(m_forgot, &QPushButton::clicked, m_controller, &LoginController::goToForgetPassword);

    auto *form = new QWidget(this);
    form->setFixedWidth(kFormWidth);
    auto *column = new QVBoxLayout(form);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(logo, 0, Qt::AlignHCenter);
    column->addSpacing(30);
    column->addWidget(m_user);
    column->addSpacing(10);
    column->addWidget(m_password);
    column->addSpacing(10);
    column->addWidget(m_submit);
    column->addSpacing(10);
    column->addWidget(m_forgot, 0, Qt::AlignHCenter);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(50, 50, 50, 50);
    outer->addStretch();
    outer->addWidget(form, 0, Qt::AlignHCenter);
    outer->addStretch();

    // Enter in either field signs in, as the button does (ignored while a sign-in is under way).
    for (SolvantaTextFormField *field : {m_user, m_password})
        connect(field->lineEdit(), &QLineEdit::returnPressed, m_controller,
                [c = m_controller] { c->submit(); });
    // After a refusal the password is what gets typed again: it takes the focus back, selected,
    // so that the dialog's closing leaves the typing there and not on the button clicked.
    connect(m_controller, &LoginController::signInFailed, this, [this] {
        m_password->lineEdit()->setFocus(Qt::OtherFocusReason);
        m_password->lineEdit()->selectAll();
    });

    connect(m_controller, &LoginController::changed, this, &LoginPage::refresh);
    refresh();
}

void LoginPage::refresh()
{
    if (m_controller->loading)
        m_submit->setState({}, true);
    else
        m_submit->setState([c = m_controller] { c->submit(); }, false);
}

} // namespace balcor
