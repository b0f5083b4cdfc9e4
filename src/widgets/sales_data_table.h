#pragma once

#include "models/sale.h"

#include <QAbstractProxyModel>
#include <QAbstractTableModel>
#include <QWidget>

class QLabel;
class QTableView;
class QToolButton;

namespace balcor {

class SalesController;

/// The rows of the sales table: one sale a row, in list order, each cell built from the sale when
/// the view asks for it. (The leading underscore of the row source's usual name is reserved in
/// C++ before a capital letter, hence the plain name.)
class SaleDataSource final : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column {
        StripeColumn,
        IdColumn,
        CreatedColumn,
        CustomerColumn,
        SalesmanColumn,
        OperatorColumn,
        StatusColumn,
        TotalColumn,
        ActionsColumn,
        ColumnCount
    };
    enum Role {
        /// QColor of the status stripe (column StripeColumn).
        StripeColorRole = Qt::UserRole + 1,
        /// The sale's id (qint64), or an invalid QVariant when it has none; on every column.
        SaleIdRole,
    };

    SaleDataSource(SaleList sales, SalesController *controller, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    /// The count is exact: the whole day's list is at hand.
    bool isRowCountApproximate() const { return false; }
    /// The table offers no row selection.
    int selectedRowCount() const { return 0; }
    SalePtr saleAt(int row) const;
    SalesController *controller() const { return m_controller; }

private:
    SaleList m_sales;
    SalesController *m_controller;
};

/// One page of a longer model: rows [page × rowsPerPage, (page + 1) × rowsPerPage).
class SalePageModel final : public QAbstractProxyModel
{
    Q_OBJECT
public:
    explicit SalePageModel(int rowsPerPage, QObject *parent = nullptr);

    void setSourceModel(QAbstractItemModel *source) override;
    /// Clamped to the pages there are (0 when there are none).
    void setPage(int page);
    int page() const { return m_page; }
    int pageCount() const;
    int rowsPerPage() const { return m_rowsPerPage; }
    int firstRow() const { return m_page * m_rowsPerPage; }
    int totalRows() const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QModelIndex mapToSource(const QModelIndex &proxyIndex) const override;
    QModelIndex mapFromSource(const QModelIndex &sourceIndex) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

private:
    int m_rowsPerPage;
    int m_page = 0;
};

/// The paged table of the sales screen: ten sales a page, nine columns, a magnifier button per
/// row that opens the sale's details, and a footer with the rows on show and the page buttons.
class SalesDataTable final : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kRowsPerPage = 10;
    static constexpr int kRowHeight = 48;

    SalesDataTable(SaleList sales, SalesController &controller, QWidget *parent = nullptr);

    /// Shows another list, staying on the page the user turned to (or the last there is).
    void setSales(SaleList sales);
    void setPage(int page);
    int page() const;
    int pageCount() const;

    QTableView *view() const { return m_view; }
    SaleDataSource *source() const { return m_source; }
    SalePageModel *pageModel() const { return m_pages; }

private:
    void pageChanged();
    void layoutColumns();
    void placeRowButtons();
    void fitHeight();

    SalesController &m_controller;
    SaleDataSource *m_source = nullptr;
    SalePageModel *m_pages;
    QTableView *m_view;
    QLabel *m_rowsLabel;
    QToolButton *m_previous;
    QToolButton *m_next;
};

} // namespace balcor
