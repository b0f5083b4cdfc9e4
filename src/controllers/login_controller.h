#pragma once

#include "controllers/application_controller.h"
#include "controllers/text_holder.h"

#include <qcoro/qcorotask.h>

namespace balcor {

/// State and actions of the login screen.
class LoginController final : public ApplicationController
{
    Q_OBJECT
public:
    explicit LoginController(Navigation &navigation, QObject *parent = nullptr);

    /// Signs in with the fields as typed; opens the sales screen, or says the login is invalid.
    QCoro::Task<> submit();
    void goToForgetPassword();

Q_SIGNALS:
    /// The sign-in did not go through (its message is on its way): the page puts the typing
    /// back in the password, where the next try starts.
    void signInFailed();

public:
    TextHolder emailController;
    TextHolder passwordController;
    bool loading = false;
};

} // namespace balcor
