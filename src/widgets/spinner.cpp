#include "widgets/spinner.h"

#include <QPainter>

namespace balcor {

Spinner::Spinner(QWidget *parent, int diameter)
    : QWidget(parent)
    , m_diameter(diameter)
{
    setObjectName(QStringLiteral("spinner"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_timer.setInterval(16);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 6) % 360;
        update();
    });
}

QSize Spinner::sizeHint() const
{
    return {m_diameter, m_diameter};
}

void Spinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal pen = m_diameter / 9.0;
    QPen arc(palette().color(QPalette::Highlight), pen, Qt::SolidLine, Qt::RoundCap);
    p.setPen(arc);
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    // Qt angles are in 1/16 degree, counter-clockwise; turn clockwise.
    p.drawArc(box, -m_angle * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent *)
{
    m_timer.start();
}

void Spinner::hideEvent(QHideEvent *)
{
    m_timer.stop();
}

} // namespace balcor
