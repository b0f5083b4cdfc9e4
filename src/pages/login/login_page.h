#pragma once

#include <QWidget>

class QPushButton;

namespace balcor {

class LoginController;
class Navigation;
class SolvantaSubmitButton;
class SolvantaTextFormField;

/// The first screen: e-mail and password, "Entrar", and the link to password recovery.
class LoginPage final : public QWidget
{
    Q_OBJECT
public:
    explicit LoginPage(Navigation &navigation, QWidget *parent = nullptr);
    LoginController &controller() const { return *m_controller; }

private:
    void refresh();

    LoginController *m_controller;
    SolvantaTextFormField *m_user;
    SolvantaTextFormField *m_password;
    SolvantaSubmitButton *m_submit;
    QPushButton *m_forgot;
};

} // namespace balcor
