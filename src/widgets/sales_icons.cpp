#include "widgets/sales_icons.h"

#include <QPainter>
#include <QPixmap>

#include <functional>

namespace balcor::salesicons {

namespace {

// Draws on a 24×24 grid, at 1x and 2x so that high-density screens get a sharp copy.
QIcon draw(const std::function<void(QPainter &)> &paint)
{
    QIcon icon;
    for (const int scale : {1, 2}) {
        QPixmap pixmap(24 * scale, 24 * scale);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(scale, scale);
        paint(p);
        p.end();
        pixmap.setDevicePixelRatio(scale);
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

QIcon magnifier(const QColor &color)
{
    return draw([color](QPainter &p) {
        p.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(10, 10), 6, 6);
        p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
    });
}

QIcon calendar(const QColor &color)
{
    return draw([color](QPainter &p) {
        p.setPen(QPen(color, 1.8));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(3.5, 5.5, 17, 15), 2, 2);
        p.setBrush(color);
        p.drawRect(QRectF(3.5, 5.5, 17, 4));
        p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(8, 3), QPointF(8, 7));
        p.drawLine(QPointF(16, 3), QPointF(16, 7));
        p.setPen(Qt::NoPen);
        for (int row = 0; row < 2; ++row)
            for (int col = 0; col < 3; ++col)
                p.drawRect(QRectF(6.5 + col * 4.5, 12 + row * 4, 2.2, 2.2));
    });
}

} // namespace balcor::salesicons
