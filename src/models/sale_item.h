#pragma once

#include "models/json.h"
#include "models/product.h"

#include <QString>

#include <optional>
#include <vector>

namespace balcor {

/// One line of a sale.
struct SaleItem
{
    std::optional<qint64> id;
    std::optional<qint64> itemId;
    std::optional<QString> itemType; // "Product" marks a product line
    std::optional<QString> itemName;
    double price = 0.0;
    double discount = 0.0;
    double qty = 0.0;
    /// The stored product whose id equals itemId; filled by the CF-e builder, not read from JSON.
    ProductPtr product;

    static SaleItem fromJson(const Json &json);
    Json toJson() const;
};

std::vector<SaleItem> saleItemsFromJsonArray(const Json &array);

} // namespace balcor
