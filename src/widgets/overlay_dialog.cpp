#include "widgets/overlay_dialog.h"

#include <QFrame>
#include <QMouseEvent>
#include <QPainter>

namespace balcor {

OverlayDialog::OverlayDialog(QWidget *window, const QString &cardName)
    : QDialog(window, Qt::FramelessWindowHint | Qt::Dialog)
    , m_card(new QFrame(this))
{
    setModal(true);
    setAttribute(Qt::WA_TranslucentBackground);
    m_card->setObjectName(cardName);
    m_card->setStyleSheet(u'#' + cardName
                          + QStringLiteral(" { background: white; border-radius: 6px; }"));
}

QSize OverlayDialog::cardSize() const
{
    return m_card->sizeHint().expandedTo(m_card->minimumSize()).boundedTo(m_card->maximumSize());
}

void OverlayDialog::placeCard()
{
    const QSize size = cardSize();
    m_card->setGeometry((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(),
                        size.height());
}

void OverlayDialog::showEvent(QShowEvent *event)
{
    // Cover the whole window so a click anywhere outside the card lands here.
    if (QWidget *window = parentWidget() ? parentWidget()->window() : nullptr)
        setGeometry(QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
    placeCard();
    QDialog::showEvent(event);
}

void OverlayDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    placeCard();
}

void OverlayDialog::mousePressEvent(QMouseEvent *event)
{
    if (!m_card->geometry().contains(event->position().toPoint()))
        reject();
    else
        QDialog::mousePressEvent(event);
}

void OverlayDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 90));
}

} // namespace balcor
