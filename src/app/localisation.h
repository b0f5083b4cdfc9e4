#pragma once

class QApplication;

namespace balcor {

/// Brazilian Portuguese for everything Qt writes itself (calendar names, standard buttons,
/// tooltips), whatever the system's language.
void installPortuguese(QApplication &app);

} // namespace balcor
