#pragma once

#include <QWidget>

namespace balcor {

class ForgetPasswordController;
class Navigation;
class SolvantaSubmitButton;
class SolvantaTextFormField;

/// Asks the back office to mail password-reset instructions.
class ForgetPasswordPage final : public QWidget
{
    Q_OBJECT
public:
    explicit ForgetPasswordPage(Navigation &navigation, QWidget *parent = nullptr);
    ForgetPasswordController &controller() const { return *m_controller; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();

    ForgetPasswordController *m_controller;
    QWidget *m_background;
    QWidget *m_backArrow;
    SolvantaTextFormField *m_email;
    SolvantaSubmitButton *m_send;
    SolvantaSubmitButton *m_back;
};

} // namespace balcor
