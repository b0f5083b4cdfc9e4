#pragma once

#include "models/json.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace balcor {

/// Fiscal data of a product, kept in the local store.
struct Product
{
    std::optional<qint64> id;
    std::optional<QString> ncm; // read from "ncm_id"
    std::optional<QString> cfop;
    std::optional<QString> measurementId; // read from "unit_id"
    std::optional<qint64> originId;
    std::optional<QString> csosnId;
    std::optional<QString> pisId;
    std::optional<QString> cofinsId;
    /// Simples Nacional activity of the item (01, 02, 03, 04 or 90), for the IBS/CBS groups.
    std::optional<QString> cAtivSn;
    /// IBS/CBS situation (three digits) and classification (six digits) of the item.
    std::optional<QString> ibsCbsCst;
    std::optional<QString> cClassTrib;

    static Product fromJson(const Json &json);
    Json toJson() const;

    friend bool operator==(const Product &, const Product &) = default;
};

using ProductPtr = std::shared_ptr<Product>;
using ProductList = std::vector<ProductPtr>;

ProductList productsFromJsonArray(const Json &array);

} // namespace balcor
