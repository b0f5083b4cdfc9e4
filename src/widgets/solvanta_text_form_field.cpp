#include "widgets/solvanta_text_form_field.h"

#include "controllers/text_holder.h"

#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace balcor {

namespace {
constexpr int kHeight = 45;
constexpr int kRadius = 4;
constexpr int kPadX = 12;
} // namespace

SolvantaTextFormField::SolvantaTextFormField(const QString &label, TextHolder &controller,
                                             QColor borderColor, QColor focusedBorderColor,
                                             QColor fillColor, bool obscureText, bool autofocus,
                                             QWidget *parent)
    : QWidget(parent)
    , m_label(label)
    , m_border(borderColor)
    , m_focusedBorder(focusedBorderColor)
    , m_fill(fillColor)
    , m_autofocus(autofocus)
    , m_edit(new QLineEdit(this))
{
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::IBeamCursor);
    m_edit->setFrame(false);
    m_edit->setAttribute(Qt::WA_MacShowFocusRect, false);
    m_edit->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    m_edit->setEchoMode(obscureText ? QLineEdit::Password : QLineEdit::Normal);
    m_edit->setAccessibleName(label);
    m_edit->setText(controller.text());
    m_edit->installEventFilter(this);
    connect(m_edit, &QLineEdit::textEdited, &controller, &TextHolder::setText);
    connect(&controller, &TextHolder::textChanged, m_edit, [this](const QString &text) {
        if (m_edit->text() != text)
            m_edit->setText(text);
    });
    connect(m_edit, &QLineEdit::textChanged, this, qOverload<>(&QWidget::update));
    setFocusProxy(m_edit);
}

QSize SolvantaTextFormField::sizeHint() const
{
    return {280, kHeight};
}

QColor SolvantaTextFormField::currentBorderColor() const
{
    return m_edit->hasFocus() ? m_focusedBorder : m_border;
}

bool SolvantaTextFormField::labelFloats() const
{
    return m_edit->hasFocus() || !m_edit->text().isEmpty();
}

void SolvantaTextFormField::resizeEvent(QResizeEvent *)
{
    // Room above the text for the floating caption's notch.
    m_edit->setGeometry(kPadX, 8, width() - 2 * kPadX, height() - 12);
}

void SolvantaTextFormField::showEvent(QShowEvent *)
{
    if (m_autofocus && !m_focusTaken) {
        m_focusTaken = true;
        // Once the window is up: typing goes here without a click.
        QTimer::singleShot(0, m_edit, [edit = m_edit] { edit->setFocus(Qt::OtherFocusReason); });
    }
}

bool SolvantaTextFormField::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_edit
        && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
        update();
    return QWidget::eventFilter(watched, event);
}

void SolvantaTextFormField::mousePressEvent(QMouseEvent *)
{
    m_edit->setFocus(Qt::MouseFocusReason);
}

void SolvantaTextFormField::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(1, 7, -1, -1);
    QPainterPath outline;
    outline.addRoundedRect(box, kRadius, kRadius);
    p.fillPath(outline, m_fill);

    QFont small = font();
    small.setPointSizeF(font().pointSizeF() * 0.8);
    const QFontMetrics smallMetrics(small);
    const bool floats = labelFloats();
    const QColor border = currentBorderColor();

    p.setPen(QPen(border, 2));
    if (floats && !m_label.isEmpty()) {
        // Leave a notch in the top edge for the caption.
        const int gapStart = kPadX - 4;
        const int gapWidth = smallMetrics.horizontalAdvance(m_label) + 8;
        p.save();
        QRegion clip(rect());
        clip -= QRegion(gapStart, 0, gapWidth, 12);
        p.setClipRegion(clip);
        p.drawPath(outline);
        p.restore();
        p.setFont(small);
        p.setPen(m_edit->hasFocus() ? m_focusedBorder : palette().color(QPalette::PlaceholderText));
        p.drawText(QRect(kPadX, 0, gapWidth, 14), Qt::AlignLeft | Qt::AlignVCenter, m_label);
    } else {
        p.drawPath(outline);
        p.setPen(palette().color(QPalette::PlaceholderText));
        p.drawText(QRectF(box).adjusted(kPadX, 0, -kPadX, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   m_label);
    }
}

} // namespace balcor
