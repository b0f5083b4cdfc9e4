#include "widgets/sales_data_table.h"

#include "controllers/sales_controller.h"
#include "widgets/sale_texts.h"
#include "widgets/sales_icons.h"
#include "widgets/theme.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace balcor {

namespace {

constexpr qreal kStripeWidth = 3.0;
constexpr qreal kStripeHeight = 44.9;
const QColor kDivider {0xE0, 0xE0, 0xE0};

QString headerText(int column)
{
    switch (column) {
    case SaleDataSource::IdColumn:
        return QStringLiteral("#");
    case SaleDataSource::CreatedColumn:
        return QStringLiteral("Criação");
    case SaleDataSource::CustomerColumn:
        return QStringLiteral("Cliente");
    case SaleDataSource::SalesmanColumn:
        return QStringLiteral("Vendedor");
    case SaleDataSource::OperatorColumn:
        return QStringLiteral("Operador(a)");
    case SaleDataSource::StatusColumn:
        return QStringLiteral("Status");
    case SaleDataSource::TotalColumn:
        return QStringLiteral("Total");
    case SaleDataSource::ActionsColumn:
        return QStringLiteral("Ações");
    default:
        return {};
    }
}

// Rows are separated by a thin line only (no vertical grid), and the first column is the status
// stripe rather than text.
class SaleRowDelegate final : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override
    {
        if (index.column() == SaleDataSource::StripeColumn) {
            const QColor colour = index.data(SaleDataSource::StripeColorRole).value<QColor>();
            const QRectF cell = option.rect;
            const QRectF stripe(cell.left() + 8, cell.center().y() - kStripeHeight / 2 + 0.5,
                                kStripeWidth, kStripeHeight);
            painter->fillRect(stripe, colour);
        } else if (index.column() != SaleDataSource::ActionsColumn) {
            QStyleOptionViewItem plain(option);
            plain.state &= ~(QStyle::State_HasFocus | QStyle::State_Selected);
            QStyledItemDelegate::paint(painter, plain, index);
        }
        painter->save();
        painter->setPen(kDivider);
        painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
        painter->restore();
    }
};

} // namespace

// ---- SaleDataSource --------------------------------------------------------------------------

SaleDataSource::SaleDataSource(SaleList sales, SalesController *controller, QObject *parent)
    : QAbstractTableModel(parent)
    , m_sales(std::move(sales))
    , m_controller(controller)
{ }

int SaleDataSource::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_sales.size());
}

int SaleDataSource::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

SalePtr SaleDataSource::saleAt(int row) const
{
    if (row < 0 || row >= int(m_sales.size()))
        return nullptr;
    return m_sales[size_t(row)];
}

QVariant SaleDataSource::data(const QModelIndex &index, int role) const
{
    const SalePtr sale = index.isValid() ? saleAt(index.row()) : nullptr;
    if (!sale)
        return {};
    if (role == SaleIdRole)
        return sale->id ? QVariant::fromValue(*sale->id) : QVariant();
    if (role == StripeColorRole && index.column() == StripeColumn)
        return saletext::isDone(*sale) ? saletext::doneColor : saletext::cancelledColor;
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    if (role != Qt::DisplayRole)
        return {};

    switch (index.column()) {
    case IdColumn:
        return sale->id ? QString::number(*sale->id) : QString();
    case CreatedColumn:
        return saletext::heldDateTimeText(sale->createdAt);
    case CustomerColumn:
        return saletext::customerText(*sale);
    case SalesmanColumn:
        return sale->salesmanName.value_or(QString());
    case OperatorColumn:
        return sale->chargedName.value_or(QString());
    case StatusColumn:
        return saletext::statusText(*sale);
    case TotalColumn:
        return saletext::tableMoneyText(sale->total);
    default:
        return {};
    }
}

QVariant SaleDataSource::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole)
        return headerText(section);
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

Qt::ItemFlags SaleDataSource::flags(const QModelIndex &index) const
{
    // Rows can be read, not selected or edited.
    return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

// ---- SalePageModel ---------------------------------------------------------------------------

SalePageModel::SalePageModel(int rowsPerPage, QObject *parent)
    : QAbstractProxyModel(parent)
    , m_rowsPerPage(std::max(1, rowsPerPage))
{ }

void SalePageModel::setSourceModel(QAbstractItemModel *source)
{
    // The sources of this table never change in place: a new list comes as a new source.
    beginResetModel();
    QAbstractProxyModel::setSourceModel(source);
    m_page = std::clamp(m_page, 0, std::max(0, pageCount() - 1));
    endResetModel();
}

void SalePageModel::setPage(int page)
{
    const int clamped = std::clamp(page, 0, std::max(0, pageCount() - 1));
    if (clamped == m_page)
        return;
    beginResetModel();
    m_page = clamped;
    endResetModel();
}

int SalePageModel::totalRows() const
{
    return sourceModel() ? sourceModel()->rowCount() : 0;
}

int SalePageModel::pageCount() const
{
    return (totalRows() + m_rowsPerPage - 1) / m_rowsPerPage;
}

QModelIndex SalePageModel::index(int row, int column, const QModelIndex &parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
        return {};
    return createIndex(row, column);
}

QModelIndex SalePageModel::parent(const QModelIndex &) const
{
    return {};
}

int SalePageModel::rowCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return 0;
    return std::clamp(totalRows() - firstRow(), 0, m_rowsPerPage);
}

int SalePageModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() || !sourceModel() ? 0 : sourceModel()->columnCount();
}

QModelIndex SalePageModel::mapToSource(const QModelIndex &proxyIndex) const
{
    if (!proxyIndex.isValid() || !sourceModel())
        return {};
    return sourceModel()->index(firstRow() + proxyIndex.row(), proxyIndex.column());
}

QModelIndex SalePageModel::mapFromSource(const QModelIndex &sourceIndex) const
{
    if (!sourceIndex.isValid())
        return {};
    const int row = sourceIndex.row() - firstRow();
    if (row < 0 || row >= m_rowsPerPage)
        return {};
    return index(row, sourceIndex.column());
}

QVariant SalePageModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (!sourceModel())
        return {};
    if (orientation == Qt::Vertical)
        return role == Qt::DisplayRole ? QVariant(firstRow() + section + 1) : QVariant();
    return sourceModel()->headerData(section, orientation, role);
}

// ---- SalesDataTable --------------------------------------------------------------------------

SalesDataTable::SalesDataTable(SaleList sales, SalesController &controller, QWidget *parent)
    : QWidget(parent)
    , m_controller(controller)
    , m_pages(new SalePageModel(kRowsPerPage, this))
    , m_view(new QTableView(this))
    , m_rowsLabel(new QLabel(this))
    , m_previous(new QToolButton(this))
    , m_next(new QToolButton(this))
{
    setObjectName(QStringLiteral("salesTable"));
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);

    m_view->setObjectName(QStringLiteral("salesTableView"));
    m_view->setModel(m_pages);
    m_view->setItemDelegate(new SaleRowDelegate(m_view));
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setFocusPolicy(Qt::NoFocus);
    m_view->setShowGrid(false);
    m_view->setWordWrap(false);
    m_view->setSortingEnabled(false);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->verticalHeader()->hide();
    m_view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_view->verticalHeader()->setDefaultSectionSize(kRowHeight);

    QHeaderView *header = m_view->horizontalHeader();
    header->setSectionsClickable(false);
    header->setHighlightSections(false);
    header->setSortIndicatorShown(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setMinimumHeight(44);
    header->setStyleSheet(QStringLiteral(
            "QHeaderView::section { background: white; color: #616161; font-weight: bold;"
            " border: none; border-bottom: 1px solid #E0E0E0; padding-left: 4px; }"));
    m_rowsLabel->setObjectName(QStringLiteral("pageRowsLabel"));
    m_previous->setObjectName(QStringLiteral("previousPageButton"));
    m_previous->setArrowType(Qt::LeftArrow);
    m_previous->setAutoRaise(true);
    m_previous->setToolTip(QStringLiteral("Página anterior"));
    m_next->setObjectName(QStringLiteral("nextPageButton"));
    m_next->setArrowType(Qt::RightArrow);
    m_next->setAutoRaise(true);
    m_next->setToolTip(QStringLiteral("Próxima página"));
    connect(m_previous, &QToolButton::clicked, this, [this] { setPage(page() - 1); });
    connect(m_next, &QToolButton::clicked, this, [this] { setPage(page() + 1); });

    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(16, 4, 8, 4);
    footer->setSpacing(8);
    footer->addStretch();
    footer->addWidget(m_rowsLabel);
    footer->addSpacing(24);
    footer->addWidget(m_previous);
    footer->addWidget(m_next);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(m_view);
    column->addLayout(footer);

    connect(m_pages, &QAbstractItemModel::modelReset, this, &SalesDataTable::pageChanged);
    setSales(std::move(sales));
}

void SalesDataTable::setSales(SaleList sales)
{
    SaleDataSource *old = m_source;
    m_source = new SaleDataSource(std::move(sales), &m_controller, this);
    m_pages->setSourceModel(m_source);
    delete old;
}

void SalesDataTable::setPage(int page)
{
    m_pages->setPage(page);
}

int SalesDataTable::page() const
{
    return m_pages->page();
}

int SalesDataTable::pageCount() const
{
    return m_pages->pageCount();
}

void SalesDataTable::layoutColumns()
{
    // Fixed widths for the columns of known shape, so they do not jump from page to page. The
    // header forgets its sections when the model is reset, so this runs after every reset.
    QHeaderView *header = m_view->horizontalHeader();
    if (header->count() != SaleDataSource::ColumnCount)
        return;
    const QFontMetrics fm(m_view->font());
    const int pad = 24;
    header->setMinimumSectionSize(16);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->resizeSection(SaleDataSource::StripeColumn, 20);
    header->resizeSection(SaleDataSource::IdColumn,
                          fm.horizontalAdvance(QStringLiteral("0000000")) + pad);
    header->resizeSection(SaleDataSource::CreatedColumn,
                          fm.horizontalAdvance(QStringLiteral("00/00/0000 00:00:00")) + pad);
    header->resizeSection(SaleDataSource::StatusColumn,
                          fm.horizontalAdvance(QStringLiteral("Cancelada")) + pad);
    header->resizeSection(SaleDataSource::TotalColumn,
                          fm.horizontalAdvance(QStringLiteral("R$00000,00")) + pad);
    header->resizeSection(SaleDataSource::ActionsColumn, 72);
    for (const int stretch : {SaleDataSource::CustomerColumn, SaleDataSource::SalesmanColumn,
                              SaleDataSource::OperatorColumn})
        header->setSectionResizeMode(stretch, QHeaderView::Stretch);
}

void SalesDataTable::pageChanged()
{
    const int total = m_pages->totalRows();
    const int shown = m_pages->rowCount();
    const int first = shown > 0 ? m_pages->firstRow() + 1 : 0;
    m_rowsLabel->setText(
            QStringLiteral("%1–%2 de %3").arg(first).arg(m_pages->firstRow() + shown).arg(total));
    m_previous->setEnabled(page() > 0);
    m_next->setEnabled(page() + 1 < pageCount());
    layoutColumns();
    placeRowButtons();
    fitHeight();
}

void SalesDataTable::placeRowButtons()
{
    const QIcon icon = salesicons::magnifier(QColor(0x61, 0x61, 0x61));
    for (int row = 0; row < m_pages->rowCount(); ++row) {
        const QModelIndex cell = m_pages->index(row, SaleDataSource::ActionsColumn);
        const QVariant id = cell.data(SaleDataSource::SaleIdRole);
        auto *holder = new QWidget;
        auto *layout = new QHBoxLayout(holder);
        layout->setContentsMargins(8, 0, 0, 0);
        auto *button = new QToolButton(holder);
        button->setObjectName(QStringLiteral("saleDetailsButton"));
        button->setIcon(icon);
        button->setIconSize(QSize(22, 22));
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setToolTip(QStringLiteral("Detalhes da venda"));
        button->setProperty("saleId", id);
        button->setEnabled(id.isValid());
        layout->addWidget(button, 0, Qt::AlignLeft | Qt::AlignVCenter);
        connect(button, &QToolButton::clicked, this, [this, id] {
            if (id.isValid())
                m_controller.saleDetails(id.toLongLong());
        });
        m_view->setIndexWidget(cell, holder);
    }
}

void SalesDataTable::fitHeight()
{
    // The page keeps its height while paging, so the page buttons stay under the pointer; a list
    // of one page is only as tall as its rows.
    const int rows = pageCount() > 1 ? kRowsPerPage : m_pages->rowCount();
    // As the view lays its header out: never below the header's minimum height.
    const QHeaderView *header = m_view->horizontalHeader();
    const int headerHeight = std::max(header->minimumHeight(), header->sizeHint().height());
    m_view->setFixedHeight(headerHeight + rows * kRowHeight + 2 * m_view->frameWidth());
}

} // namespace balcor
