#include "app/message_dialog.h"

#include "widgets/theme.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace balcor {

MessageDialog::MessageDialog(QWidget *window, const QString &title, const QString &message,
                             const QString &buttonLabel)
    : OverlayDialog(window, QStringLiteral("messageCard"))
{
    setObjectName(QStringLiteral("messageDialog"));
    setWindowTitle(title);

    card()->setMinimumWidth(320);
    card()->setMaximumWidth(480);

    // Messages may carry the device's or the back office's own text: plain text only.
    auto *titleLabel = new QLabel(title, card());
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setObjectName(QStringLiteral("messageTitle"));
    titleLabel->setAlignment(Qt::AlignCenter);
    QFont bold = titleLabel->font();
    bold.setPointSizeF(bold.pointSizeF() * 1.25);
    bold.setBold(true);
    titleLabel->setFont(bold);

    auto *text = new QLabel(message, card());
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QStringLiteral("messageText"));
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);

    auto *button = new QPushButton(buttonLabel, card());
    button->setObjectName(QStringLiteral("messageButton"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("color: %1; font-weight: bold; padding: 6px 16px;")
                                  .arg(theme::primary.name()));
    connect(button, &QPushButton::clicked, this, &QDialog::accept);

    auto *layout = new QVBoxLayout(card());
    layout->setContentsMargins(24, 20, 24, 12);
    layout->setSpacing(16);
    layout->addWidget(titleLabel);
    layout->addWidget(text);
    layout->addWidget(button, 0, Qt::AlignRight);
}

} // namespace balcor
