#include "widgets/solvanta_submit_button.h"

#include "widgets/spinner.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>

namespace balcor {

SolvantaSubmitButton::SolvantaSubmitButton(std::function<void()> onPressed, const QString &label,
                                           QColor color, QColor disabledColor, QColor textColor,
                                           QWidget *parent)
    : QPushButton(label, parent)
    , m_label(label)
    , m_color(color)
    , m_disabledColor(disabledColor)
    , m_textColor(textColor)
    , m_spinner(new Spinner(this, 22))
{
    setFixedHeight(35);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_spinner->hide();
    auto *shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(4);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 70));
    setGraphicsEffect(shadow);
    connect(this, &QPushButton::clicked, this, [this] {
        if (m_onPressed)
            m_onPressed();
    });
    setState(std::move(onPressed), false);
}

void SolvantaSubmitButton::setState(std::function<void()> onPressed, bool busy)
{
    m_onPressed = std::move(onPressed);
    setEnabled(bool(m_onPressed));
    setText(busy ? QString() : m_label);
    m_spinner->setVisible(busy);
    restyle();
}

bool SolvantaSubmitButton::isBusy() const
{
    return !m_spinner->isHidden();
}

QColor SolvantaSubmitButton::currentColor() const
{
    return isEnabled() ? m_color : m_disabledColor;
}

void SolvantaSubmitButton::restyle()
{
    setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none;"
                                 " border-radius: 4px; font-weight: 600; }"
                                 "QPushButton:pressed { background: %3; }")
                          .arg(currentColor().name(QColor::HexArgb), m_textColor.name(),
                               currentColor().darker(110).name()));
}

} // namespace balcor
