#pragma once

#include "controllers/navigation.h"

class QWidget;

namespace balcor {

/// Builds the widget (and through it the controller) of each screen.
QWidget *createScreen(Screen screen, Navigation &navigation);

} // namespace balcor
