#include "widgets/sale_details_dialog.h"

#include "controllers/sales_controller.h"
#include "widgets/sale_details.h"
#include "widgets/sale_texts.h"
#include "widgets/spinner.h"
#include "widgets/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace balcor {

namespace {

constexpr int kCardWidth = 1040;
constexpr int kCardHeight = 620;
constexpr int kWindowMargin = 40;
const QColor kRule {0xE0, 0xE0, 0xE0};

QFrame *rule(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFixedHeight(2);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(kRule.name()));
    return line;
}

QString raisedButtonStyle(const QColor &background)
{
    return QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                          " border-radius: 4px; padding: 8px 16px; font-weight: bold; }"
                          " QPushButton:hover { background: %2; }"
                          " QPushButton:pressed { background: %3; }")
            .arg(background.name(), background.lighter(110).name(), background.darker(115).name());
}

const char *buttonName(const QString &label)
{
    if (label == QStringLiteral("Cancelar Cupom"))
        return "cancelCfeButton";
    if (label == QStringLiteral("Imprimir Cupom Fiscal")
        || label == QStringLiteral("Imprimir Cupom Cancelado"))
        return "printCfeButton";
    if (label == QStringLiteral("Emitir Cupom"))
        return "emitCfeButton";
    return "saleActionButton";
}

} // namespace

SaleDetailsDialog::SaleDetailsDialog(SalesController &controller, QWidget *window)
    : OverlayDialog(window, QStringLiteral("saleDetailsCard"))
    , m_controller(&controller)
    , m_openedSale(controller.selectedSale)
    , m_title(new QLabel(card()))
    , m_badge(new QLabel(card()))
    , m_body(new QScrollArea(card()))
    , m_close(new QPushButton(QStringLiteral("Fechar"), card()))
    , m_actions(new QWidget(card()))
    , m_actionsLayout(new QHBoxLayout(m_actions))
{
    setObjectName(QStringLiteral("saleDetailsDialog"));
    setWindowTitle(QStringLiteral("Venda"));

    m_title->setObjectName(QStringLiteral("saleTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_badge->setTextFormat(Qt::PlainText);
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(22);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_badge->setObjectName(QStringLiteral("statusBadge"));
    m_badge->setAlignment(Qt::AlignCenter);

    auto *titleBand = new QHBoxLayout;
    titleBand->setContentsMargins(24, 18, 24, 14);
    titleBand->addWidget(m_title);
    titleBand->addStretch();
    titleBand->addWidget(m_badge);

    m_body->setObjectName(QStringLiteral("saleDetailsBody"));
    m_body->setWidgetResizable(true);
    m_body->setFrameShape(QFrame::NoFrame);
    m_body->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_body->setStyleSheet(QStringLiteral("QScrollArea { background: white; }"));

    m_close->setObjectName(QStringLiteral("closeButton"));
    m_close->setFlat(true);
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; font-weight: bold; padding: 8px 12px;"
                           " border: none; }")
                    .arg(theme::secondary.name()));
    connect(m_close, &QPushButton::clicked, this, &QDialog::reject);

    m_actions->setObjectName(QStringLiteral("saleActions"));
    m_actionsLayout->setContentsMargins(0, 0, 0, 0);
    m_actionsLayout->setSpacing(0);

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(16, 10, 24, 12);
    footer->addWidget(m_close);
    footer->addStretch();
    footer->addWidget(m_actions);

    auto *column = new QVBoxLayout(card());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addLayout(titleBand);
    column->addWidget(rule(card()));
    column->addWidget(m_body, 1);
    column->addWidget(rule(card()));
    column->addLayout(footer);

    rebuild();
}

void SaleDetailsDialog::rebuild()
{
    const Sale empty;
    const Sale &opened = m_openedSale ? *m_openedSale : empty;
    m_title->setText(QStringLiteral("Venda ")
                     + (opened.id ? QString::number(*opened.id) : QString()));
    const bool done = saletext::isDone(opened);
    m_badge->setText(saletext::statusText(opened));
    m_badge->setStyleSheet(
            QStringLiteral("QLabel { background: %1; color: white;"
                           " border-radius: 4px; padding: 4px 10px; }")
                    .arg((done ? saletext::doneColor : saletext::cancelledColor).name()));

    auto *details = new SaleDetails(m_controller ? m_controller->selectedSale : SalePtr());
    auto *padded = new QWidget;
    padded->setObjectName(QStringLiteral("saleDetailsPage"));
    padded->setStyleSheet(QStringLiteral("#saleDetailsPage { background: white; }"));
    auto *layout = new QVBoxLayout(padded);
    layout->setContentsMargins(24, 16, 24, 16);
    layout->addWidget(details);
    // The old view goes with its holder; it may be the one whose button started this rebuild.
    if (QWidget *old = m_body->takeWidget())
        old->deleteLater();
    m_body->setWidget(padded);
    padded->show(); // a scroll area on show does not show a widget set later
    m_details = details;

    rebuildActions();
}

void SaleDetailsDialog::rebuildActions()
{
    while (QLayoutItem *item = m_actionsLayout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // deleteLater: a button may be rebuilding its own row from its click handler.
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    if (!m_controller)
        return;
    const auto controls = m_controller->saleDetailsButtons(m_controller->detailsRefresh());
    for (const SaleDetailsControl &control : controls) {
        switch (control.kind) {
        case SaleDetailsControl::Kind::Gap:
            m_actionsLayout->addSpacing(control.size);
            break;
        case SaleDetailsControl::Kind::Spinner: {
            if (!control.label.isEmpty()) {
                // What is awaited, counting the seconds: the clerk sees that it goes on.
                auto *wait = new QLabel(control.label, m_actions);
                wait->setObjectName(QStringLiteral("stateWaitLabel"));
                wait->setTextFormat(Qt::PlainText);
                wait->setStyleSheet(QStringLiteral("color: #424242; font-size: 13px;"));
                auto *tick = new QTimer(wait);
                connect(tick, &QTimer::timeout, wait, [this, wait] {
                    if (m_controller && !m_controller->stateWaitText().isEmpty())
                        wait->setText(m_controller->stateWaitText());
                });
                tick->start(250); // never more than a quarter of a second behind
                m_actionsLayout->addWidget(wait, 0, Qt::AlignVCenter);
                m_actionsLayout->addSpacing(8);
                wait->show();
            }
            auto *spinner = new Spinner(m_actions, control.size);
            spinner->setObjectName(QStringLiteral("emittingSpinner"));
            m_actionsLayout->addWidget(spinner, 0, Qt::AlignVCenter);
            spinner->show(); // at once, not when the layout gets round to it
            break;
        }
        case SaleDetailsControl::Kind::Note: {
            auto *note = new QLabel(control.label, m_actions);
            note->setObjectName(QStringLiteral("fiscalNote"));
            // The text may carry what a device or the back office said: never rich text.
            note->setTextFormat(Qt::PlainText);
            note->setWordWrap(true);
            note->setStyleSheet(QStringLiteral("color: #b3261e; font-size: 13px;"));
            m_actionsLayout->addWidget(note, 1);
            note->show();
            break;
        }
        case SaleDetailsControl::Kind::Button: {
            auto *button = new QPushButton(control.label, m_actions);
            button->setObjectName(QString::fromLatin1(buttonName(control.label)));
            button->setCursor(Qt::PointingHandCursor);
            button->setStyleSheet(raisedButtonStyle(control.tone == SaleDetailsControl::Tone::Danger
                                                            ? saletext::cancelledColor
                                                            : theme::secondary));
            connect(button, &QPushButton::clicked, this, [action = control.onPressed] {
                if (action)
                    action();
            });
            m_actionsLayout->addWidget(button);
            button->show();
            break;
        }
        }
    }
}

QSize SaleDetailsDialog::cardSize() const
{
    return {std::min(kCardWidth, width() - 2 * kWindowMargin),
            std::min(kCardHeight, height() - 2 * kWindowMargin)};
}

} // namespace balcor
