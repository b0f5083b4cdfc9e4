#include "app/message_dialog.h"

#include "app/theme.h"

#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace balcor {

MessageDialog::MessageDialog(QWidget *window, const QString &title, const QString &message,
                             const QString &buttonLabel)
    : QDialog(window, Qt::FramelessWindowHint | Qt::Dialog)
    , m_card(new QFrame(this))
{
    setObjectName(QStringLiteral("messageDialog"));
    setModal(true);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(title);

    m_card->setObjectName(QStringLiteral("messageCard"));
    m_card->setStyleSheet(
            QStringLiteral("#messageCard { background: white; border-radius: 6px; }"));
    m_card->setMinimumWidth(320);
    m_card->setMaximumWidth(480);

    auto *titleLabel = new QLabel(title, m_card);
    titleLabel->setObjectName(QStringLiteral("messageTitle"));
    titleLabel->setAlignment(Qt::AlignCenter);
    QFont bold = titleLabel->font();
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    bold.setBold(true);
    titleLabel->setFont(bold);

    auto *text = new QLabel(message, m_card);
    text->setObjectName(QStringLiteral("messageText"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);

    auto *button = new QPushButton(buttonLabel, m_card);
    button->setObjectName(QStringLiteral("messageButton"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; padding: 6px 16px;")
                                  .arg(theme::primary.name()));
    connect(button, &QPushButton::clicked, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(m_card);
    layout->setContentsMargins(24, 20, 24, 12);
    layout->setSpacing(16);
    layout->addWidget(titleLabel);
    layout->addWidget(text);
    layout->addWidget(button, 0, Qt::AlignRight);
}

void MessageDialog::showEvent(QShowEvent *event)
{
    // Cover the whole window so a click anywhere outside the card lands here.
    if (QWidget *window = parentWidget() ? parentWidget()->window() : nullptr)
        setGeometry(QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
    m_card->adjustSize();
    m_card->move((width() - m_card->width()) / 2, (height() - m_card->height()) / 2);
    QDialog::showEvent(event);
}

void MessageDialog::mousePressEvent(QMouseEvent *event)
{
    if (!m_card->geometry().contains(event->position().toPoint()))
        reject();
    else
        QDialog::mousePressEvent(event);
}

void MessageDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 90));
}

} // namespace balcor
