#include "widgets/cancel_dialog.h"

#include "app/theme.h"
#include "controllers/sales_controller.h"
#include "widgets/sale_texts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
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
    : QDialog(parent, Qt::FramelessWindowHint | Qt::Dialog)
    , m_controller(controller)
    , m_sale(std::move(sale))
    , m_card(new QFrame(this))
    , m_field(new QPlainTextEdit(m_card))
    , m_requirement(new QLabel(QStringLiteral("Digite pelo menos 15 caracteres."), m_card))
    , m_confirm(new QPushButton(QStringLiteral("Confirmar Cancelamento"), m_card))
{
    setObjectName(QStringLiteral("cancelDialog"));
    setModal(true);
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle(QStringLiteral("Cancelamento"));

    m_card->setObjectName(QStringLiteral("cancelCard"));
    m_card->setStyleSheet(QStringLiteral("#cancelCard { background: white; border-radius: 6px; }"));

    auto *title = new QLabel(
            QStringLiteral("Cancelamento Venda #")
                    + (m_sale && m_sale->id ? QString::number(*m_sale->id) : QString()),
            m_card);
    title->setObjectName(QStringLiteral("cancelTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(20);
    titleFont.setBold(true);
    title->setFont(titleFont);

    auto *content = new QWidget(m_card);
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

    auto *layout = new QVBoxLayout(m_card);
    layout->setContentsMargins(24, 18, 24, 16);
    layout->setSpacing(12);
    layout->addWidget(title);
    layout->addWidget(content);
    layout->addLayout(actions);

    rebuild();
}

void CancelDialog::rebuild()
{
    const bool error = m_controller.cancelReasonError;
    QFont font = m_requirement->font();
    font.setPixelSize(error ? 15 : 12);
    m_requirement->setFont(font);
    m_requirement->setStyleSheet(QStringLiteral("QLabel { color: %1; }")
                                         .arg(error ? QColor(Qt::red).name() : kHintGrey.name()));
    m_confirm->setEnabled(!m_controller.cancelling);
}

void CancelDialog::confirm()
{
    // The task outlives this call; the controller closes the dialog when it has cancelled.
    m_controller.confirmCancellation(m_sale, m_reason);
}

void CancelDialog::showEvent(QShowEvent *event)
{
    if (QWidget *window = parentWidget() ? parentWidget()->window() : nullptr)
        setGeometry(QRect(window->mapToGlobal(QPoint(0, 0)), window->size()));
    placeCard();
    m_field->setFocus();
    QDialog::showEvent(event);
}

void CancelDialog::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    placeCard();
}

void CancelDialog::placeCard()
{
    const int w = std::min(kCardWidth, width() - 40);
    const int h = m_card->sizeHint().height();
    m_card->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
}

void CancelDialog::mousePressEvent(QMouseEvent *event)
{
    if (!m_card->geometry().contains(event->position().toPoint()))
        reject();
    else
        QDialog::mousePressEvent(event);
}

void CancelDialog::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 90));
}

} // namespace balcor
