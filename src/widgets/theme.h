#pragma once

#include <QColor>

class QApplication;

namespace balcor::theme {

inline const QColor primary {0x00, 0x37, 0x4B};
inline const QColor disabled {0x99, 0x99, 0x99};
/// The accent of buttons, outlines and links beside the primary colour.
inline const QColor secondary {0x1E, 0x88, 0xE5};

/// Qt's standard light theme (Fusion) with our primary and disabled colours.
void apply(QApplication &app);

} // namespace balcor::theme
