#include "widgets/overlay_dialog.h"

#include "app/desktop_compositing.h"

#include <QFrame>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

namespace balcor {

namespace {
constexpr int kBackdropRefreshMs = 500;
}

OverlayDialog::OverlayDialog(QWidget *window, const QString &cardName)
    : QDialog(window, Qt::FramelessWindowHint | Qt::Dialog)
    , m_card(new QFrame(this))
    , m_seeThrough(desktopComposites())
{
    setModal(true);
    if (m_seeThrough) {
        setAttribute(Qt::WA_TranslucentBackground);
    } else {
        m_backdropTimer = new QTimer(this);
        m_backdropTimer->setInterval(kBackdropRefreshMs);
        connect(m_backdropTimer, &QTimer::timeout, this, [this] {
            takeBackdrop();
            update();
        });
    }
    m_card->setObjectName(cardName);
    m_card->setStyleSheet(u'#' + cardName
                          + QStringLiteral(" { background: white; border-radius: 6px; }"));
}

QColor OverlayDialog::veilColor()
{
    return QColor(0, 0, 0, 90);
}

void OverlayDialog::takeBackdrop()
{
    // The window this dialog covers, with whatever dialog of its own it shows (a dialog over
    // another paints the one beneath, veil and card included).
    QWidget *beneath = parentWidget() ? parentWidget()->window() : nullptr;
    if (beneath && beneath->isVisible())
        m_backdrop = beneath->grab();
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
    if (!m_seeThrough) {
        takeBackdrop();
        m_backdropTimer->start();
    }
    QDialog::showEvent(event);
}

void OverlayDialog::hideEvent(QHideEvent *event)
{
    if (m_backdropTimer)
        m_backdropTimer->stop();
    QDialog::hideEvent(event);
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
    if (!m_seeThrough) {
        p.fillRect(rect(), palette().color(QPalette::Window));
        if (!m_backdrop.isNull())
            p.drawPixmap(rect(), m_backdrop);
    }
    p.fillRect(rect(), veilColor());
}

} // namespace balcor
