#include "widgets/cancel_dialog.h"

#include "controllers/sales_controller.h"
#include "widgets/sale_texts.h"
#include "widgets/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace balcor {

namespace {

constexpr int kCardWidth = 560;
constexpr int kContentHeight = 140;
constexpr int kVisibleLines = 3;
const QColor kHintGrey {0x75, 0x75, 0x75};

} // namespace

CancelDialog::CancelDialog(SalesController &controller, SalePtr sale, QWidget *parent)
    : OverlayDialog(parent, QStringLiteral("cancelCard"))
    , m_controller(&controller)
    , m_sale(std::move(sale))
    , m_field(new QPlainTextEdit(card()))
    , m_requirement(new QLabel(QStringLiteral("Digite pelo menos 15 caracteres."), card()))
    , m_confirm(new QPushButton(QStringLiteral("Confirmar Cancelamento"), card()))
{
    setObjectName(QStringLiteral("cancelDialog"));
    setWindowTitle(QStringLiteral("Cancelamento"));

    auto *title = new QLabel(
            QStringLiteral("Cancelamento Venda #")
                    + (m_sale && m_sale->id ? QString::number(*m_sale->id) : QString()),
            card());
    title->setObjectName(QStringLiteral("cancelTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(20);
    titleFont.setBold(true);
    title->setFont(titleFont);

    auto *content = new QWidget(card());
    content->setFixedHeight(kContentHeight);
    auto *prompt = new QLabel(QStringLiteral("Digite abaixo o motivo do canelamento: "), content);
    prompt->setObjectName(QStringLiteral("cancelPrompt"));

    m_field->setObjectName(QStringLiteral("cancelReasonField"));
    m_field->setPlaceholderText(QStringLiteral("Digite aqui sua razão..."));
    m_field->setTabChangesFocus(true);
    m_field->setStyleSheet(QStringLiteral("QPlainTextEdit { border: 1px solid #9E9E9E;"
                                          " border-radius: 4px; padding: 4px; }"
                                          " QPlainTextEdit:focus { border: 2px solid %1; }")
                                   .arg(theme::secondary.name()));
    const QFontMetrics metrics(m_field->font());
    m_field->setFixedHeight(metrics.lineSpacing() * kVisibleLines
                            + 2 * int(m_field->document()->documentMargin()) + 12);
    connect(m_field, &QPlainTextEdit::textChanged, this,
            [this] { m_reason = m_field->toPlainText(); });

    m_requirement->setObjectName(QStringLiteral("cancelRequirement"));

    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    column->addWidget(prompt);
    column->addWidget(m_field);
    column->addWidget(m_requirement);
    column->addStretch();

    m_confirm->setObjectName(QStringLiteral("confirmCancelButton"));
    m_confirm->setCursor(Qt::PointingHandCursor);
    m_confirm->setStyleSheet(
            QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                           " border-radius: 4px; padding: 8px 16px; font-weight: bold; }"
                           " QPushButton:disabled { background: #BDBDBD; }")
                    .arg(saletext::cancelledColor.name()));
    connect(m_confirm, &QPushButton::clicked, this, &CancelDialog::confirm);

    auto *actions = new QHBoxLayout;
    actions->addStretch();
    actions->addWidget(m_confirm);

    auto *layout = new QVBoxLayout(card());
    layout->setContentsMargins(24, 18, 24, 16);
    layout->setSpacing(12);
    layout->addWidget(title);
    layout->addWidget(content);
    layout->addLayout(actions);

    rebuild();
}

void CancelDialog::rebuild()
{
    if (!m_controller)
        return;
    const bool error = m_controller->cancelReasonError;
    QFont font = m_requirement->font();
    font.setPixelSize(error ? 15 : 12);
    m_requirement->setFont(font);
    m_requirement->setStyleSheet(QStringLiteral("QLabel { color: %1; }")
                                         .arg(error ? QColor(Qt::red).name() : kHintGrey.name()));
    m_confirm->setEnabled(!m_controller->cancelling);
}

void CancelDialog::confirm()
{
    // The task outlives this call; the controller closes the dialog when it has cancelled.
    if (m_controller)
        m_controller->confirmCancellation(m_sale, m_reason);
}

void CancelDialog::showEvent(QShowEvent *event)
{
    OverlayDialog::showEvent(event);
    m_field->setFocus();
}

QSize CancelDialog::cardSize() const
{
    return {std::min(kCardWidth, width() - 40), card()->sizeHint().height()};
}

} // namespace balcor
