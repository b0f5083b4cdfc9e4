#pragma once

#include "models/sale.h"

#include <QWidget>

class QTableWidget;

namespace balcor {

/// One sale in full: who and when on the left; its lines and its payments, each with a total
/// row, on the right (twice as wide).
class SaleDetails final : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kRowHeight = 26;

    explicit SaleDetails(SalePtr sale, QWidget *parent = nullptr);
    const SalePtr &sale() const { return m_sale; }

private:
    QWidget *labeledValue(const QString &label, const QString &value, const char *name);
    QTableWidget *saleItemsTable(const std::vector<SaleItem> &items);
    QTableWidget *salePaymentsTable(const std::vector<SalePayment> &payments);

    SalePtr m_sale;
};

} // namespace balcor
