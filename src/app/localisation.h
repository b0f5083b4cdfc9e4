#pragma once

#include <QLocale>

class QApplication;

namespace balcor {

/// Brazilian Portuguese for everything Qt writes itself (calendar names, standard buttons,
/// tooltips), whatever the system's language.
void installPortuguese(QApplication &app);

/// Brazilian Portuguese, for every text with a month or day name: the program speaks it even on
/// a computer set to another language, and before installPortuguese has run.
QLocale brazilianLocale();

} // namespace balcor
