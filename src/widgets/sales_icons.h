#pragma once

#include <QColor>
#include <QIcon>

namespace balcor::salesicons {

/// Drawn rather than shipped as files: two small line icons in any colour, sharp at any scale.
QIcon magnifier(const QColor &color);
QIcon calendar(const QColor &color);

} // namespace balcor::salesicons
