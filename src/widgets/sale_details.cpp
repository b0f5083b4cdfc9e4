#include "widgets/sale_details.h"

#include "widgets/sale_texts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cmath>

namespace balcor {

namespace {

const QColor kRule {0xE0, 0xE0, 0xE0};

QFont totalFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(16);
    font.setBold(true);
    return font;
}

QTableWidgetItem *cell(const QString &text, const QFont *font = nullptr)
{
    auto *item = new QTableWidgetItem(text);
    item->setFlags(Qt::ItemIsEnabled);
    item->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    if (font)
        item->setFont(*font);
    return item;
}

// A read-only table with a header, 26-pixel rows, no selection, and exactly as tall as its rows:
// the dialog scrolls as a whole rather than each table on its own.
QTableWidget *makeTable(const QStringList &headers, int rows, QWidget *parent)
{
    auto *table = new QTableWidget(rows, int(headers.size()), parent);
    table->setHorizontalHeaderLabels(headers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setFocusPolicy(Qt::NoFocus);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setFrameShape(QFrame::NoFrame);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(SaleDetails::kRowHeight);
    QHeaderView *header = table->horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setStyleSheet(QStringLiteral(
            "QHeaderView::section { background: white; color: #616161; font-weight: bold;"
            " border: none; border-bottom: 1px solid #E0E0E0; padding: 4px; }"));
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    for (int column = 1; column < headers.size(); ++column)
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    table->setStyleSheet(QStringLiteral("QTableWidget { background: white; }"));
    return table;
}

void fitToRows(QTableWidget *table)
{
    table->setFixedHeight(table->horizontalHeader()->sizeHint().height()
                          + table->rowCount() * SaleDetails::kRowHeight + 2 * table->frameWidth());
}

} // namespace

SaleDetails::SaleDetails(SalePtr sale, QWidget *parent)
    : QWidget(parent)
    , m_sale(std::move(sale))
{
    setObjectName(QStringLiteral("saleDetails"));
    const Sale empty;
    const Sale &s = m_sale ? *m_sale : empty;

    auto *left = new QWidget(this);
    auto *leftColumn = new QVBoxLayout(left);
    leftColumn->setContentsMargins(0, 0, 16, 0);
    leftColumn->setSpacing(14);
    leftColumn->addWidget(
            labeledValue(QStringLiteral("Cliente"), saletext::customerText(s), "customerValue"));
    leftColumn->addWidget(labeledValue(QStringLiteral("Profissional"),
                                       s.salesmanName.value_or(QString()), "salesmanValue"));
    leftColumn->addWidget(labeledValue(QStringLiteral("Operador"),
                                       s.chargedName.value_or(QString()), "operatorValue"));
    leftColumn->addWidget(labeledValue(QStringLiteral("Realizada Em"),
                                       saletext::heldDateTimeText(s.createdAt), "createdAtValue"));
    leftColumn->addWidget(labeledValue(QStringLiteral("NFC-e Chave de Acesso"),
                                       s.accessKey.value_or(QString()), "accessKeyValue"));
    leftColumn->addStretch();

    auto *line = new QFrame(this);
    line->setFixedWidth(1);
    line->setStyleSheet(QStringLiteral("background: %1;").arg(kRule.name()));

    auto *right = new QWidget(this);
    auto *rightColumn = new QVBoxLayout(right);
    rightColumn->setContentsMargins(16, 0, 0, 0);
    rightColumn->setSpacing(16);
    rightColumn->addWidget(saleItemsTable(s.saleItems));
    rightColumn->addWidget(salePaymentsTable(s.salePayments));
    rightColumn->addStretch();

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(left, 1);
    row->addWidget(line);
    row->addWidget(right, 2);
}

QWidget *SaleDetails::labeledValue(const QString &label, const QString &value, const char *name)
{
    auto *box = new QWidget(this);
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto *title = new QLabel(label, box);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto *text = new QLabel(value, box);
    // Names come from the back office: markup in them is shown as typed, never interpreted (an
    // <img src="file://..."> would make the system fetch from a share as soon as this shows).
    text->setTextFormat(Qt::PlainText);
    text->setObjectName(QString::fromLatin1(name));
    text->setWordWrap(true);
    // The access key is copied into other systems by hand.
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(title);
    column->addWidget(text);
    return box;
}

QTableWidget *SaleDetails::saleItemsTable(const std::vector<SaleItem> &items)
{
    auto *table = makeTable({QStringLiteral("Produtos/Serviços"), QStringLiteral("Descontos"),
                             QStringLiteral("Valor")},
                            int(items.size()) + 1, this);
    table->setObjectName(QStringLiteral("itemsTable"));
    double discounts = 0;
    qint64 totalCents = 0;
    int row = 0;
    for (const SaleItem &item : items) {
        table->setItem(row, 0,
                       cell(saletext::quantityText(item.qty) + QStringLiteral("x ")
                            + item.itemName.value_or(QString())));
        table->setItem(row, 1, cell(saletext::detailsMoneyText(item.discount)));
        table->setItem(row, 2, cell(saletext::detailsMoneyText(item.price)));
        discounts += item.discount;
        // The price column shows the unit price; the total is what the lines are worth, each
        // rounded to the cent as the fiscal document rounds it.
        totalCents += std::llround(item.qty * item.price * 100);
        ++row;
    }
    const QFont bold = totalFont(table->font());
    table->setItem(row, 0, cell(QString()));
    table->setItem(row, 1, cell(saletext::detailsMoneyText(discounts), &bold));
    table->setItem(row, 2, cell(saletext::detailsMoneyText(double(totalCents) / 100), &bold));
    fitToRows(table);
    return table;
}

QTableWidget *SaleDetails::salePaymentsTable(const std::vector<SalePayment> &payments)
{
    auto *table = makeTable({QStringLiteral("Pagamentos"), QStringLiteral("Valor")},
                            int(payments.size()) + 1, this);
    table->setObjectName(QStringLiteral("paymentsTable"));
    double amounts = 0;
    int row = 0;
    for (const SalePayment &payment : payments) {
        table->setItem(row, 0, cell(saletext::paymentText(payment)));
        table->setItem(row, 1, cell(saletext::detailsMoneyText(payment.amount)));
        amounts += payment.amount;
        ++row;
    }
    QFont label = table->font();
    label.setBold(true);
    const QFont bold = totalFont(table->font());
    table->setItem(row, 0, cell(QStringLiteral("Total"), &label));
    table->setItem(row, 1, cell(saletext::detailsMoneyText(amounts), &bold));
    fitToRows(table);
    return table;
}

} // namespace balcor
