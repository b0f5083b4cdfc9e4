#include "app/screens.h"

#include <QWidget>

namespace balcor {

QWidget *createScreen(Screen screen, Navigation &navigation)
{
    Q_UNUSED(navigation);
    auto *frame = new QWidget;
    switch (screen) {
    case Screen::Login:
        frame->setObjectName(QStringLiteral("loginScreen"));
        break;
    case Screen::ForgetPassword:
        frame->setObjectName(QStringLiteral("forgetPasswordScreen"));
        break;
    case Screen::Sales:
        frame->setObjectName(QStringLiteral("salesScreen"));
        break;
    }
    return frame;
}

} // namespace balcor
