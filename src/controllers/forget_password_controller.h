#pragma once

#include "controllers/application_controller.h"
#include "controllers/text_holder.h"

#include <qcoro/qcorotask.h>

namespace balcor {

/// State and actions of the password recovery screen.
class ForgetPasswordController final : public ApplicationController
{
    Q_OBJECT
public:
    explicit ForgetPasswordController(Navigation &navigation, QObject *parent = nullptr);

    /// Asks the back office to mail reset instructions and reports the outcome in a dialog.
    QCoro::Task<> submit();
    void back();

    TextHolder emailController;
    bool loading = false;
};

} // namespace balcor
