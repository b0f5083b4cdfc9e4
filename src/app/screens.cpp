#include "app/screens.h"

#include "pages/login/forget_password_page.h"
#include "pages/login/login_page.h"
#include "pages/sales/sales_page.h"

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
        return new SalesPage(navigation);
    }
    return nullptr;
}

} // namespace balcor
