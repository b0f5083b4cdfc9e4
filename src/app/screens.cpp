#include "app/screens.h"

#include "pages/login/forget_password_page.h"
#include "pages/login/login_page.h"

#include <QWidget>

namespace balcor {

QWidget *createScreen(Screen screen, Navigation &navigation)
{
    switch (screen) {
    case Screen::Login:
        return new LoginPage(navigation);
    case Screen::ForgetPassword:
        return new ForgetPasswordPage(navigation);
    case Screen::Sales:
        break;
    }
    // The sales screen's frame until the sales browser exists.
    auto *frame = new QWidget;
    frame->setObjectName(QStringLiteral("salesScreen"));
    return frame;
}

} // namespace balcor
