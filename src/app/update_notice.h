#pragma once

#include "platform/update_checker.h"

class QWidget;

namespace balcor {

/// Tells the user about a newer release and offers its download page in the browser.
void showUpdateDialog(QWidget *window, const UpdateInfo &info);

} // namespace balcor
