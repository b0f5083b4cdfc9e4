#pragma once

#include "models/json.h"

#include <QString>

#include <optional>
#include <vector>

namespace balcor {

/// One payment of a sale.
struct SalePayment
{
    std::optional<qint64> id;
    std::optional<qint64> parcels;
    double amount = 0.0;
    QString paymentMethodId; // a JSON string unchanged, an integer as digits, null/absent as "null"
    QString paymentMethodName;
    QString sefazID; // the CF-e "cMP" code

    static SalePayment fromJson(const Json &json);
    Json toJson() const;
};

std::vector<SalePayment> salePaymentsFromJsonArray(const Json &array);

} // namespace balcor
