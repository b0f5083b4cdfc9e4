#include "widgets/shapes_painter.h"

#include "widgets/theme.h"

#include <QLinearGradient>
#include <QPainter>

namespace balcor {

ShapesPainter::ShapesPainter(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ShapesPainter::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor primary = theme::primary;
    QColor secondary = theme::secondary;
    primary.setAlphaF(0.18);
    secondary.setAlphaF(0.18);

    const QRectF left(-130, height() * 0.9 - 130, 260, 260);
    QLinearGradient first(left.topLeft(), left.bottomRight());
    first.setColorAt(0, primary);
    first.setColorAt(1, secondary);
    p.setBrush(first);
    p.drawEllipse(left);

    const QRectF corner(width() - 80, -80, 160, 160);
    QLinearGradient second(corner.bottomRight(), corner.topLeft());
    second.setColorAt(0, primary);
    second.setColorAt(1, secondary);
    p.setBrush(second);
    p.drawEllipse(corner);
}

} // namespace balcor
