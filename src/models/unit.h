#pragma once

#include "models/json.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace balcor {

/// A company unit (shop) with its fiscal settings, kept in the local store.
struct Unit
{
    std::optional<qint64> id;
    std::optional<QString> name;
    std::optional<qint64> envId; // 1 is production, anything else the SAT test environment
    std::optional<QString> satSignAc;
    std::optional<QString> federalTaxId;
    std::optional<QString> stateTaxId;
    std::optional<QString> printerModel;
    std::optional<QString> stateName;
    std::optional<qint64> cscId;
    std::optional<QString> cscToken;
    std::optional<bool> fiscal;
    std::optional<QString> satActivationCode;

    static Unit fromJson(const Json &json);
    Json toJson() const;

    friend bool operator==(const Unit &, const Unit &) = default;
};

using UnitPtr = std::shared_ptr<Unit>;
using UnitList = std::vector<UnitPtr>;

UnitList unitsFromJsonArray(const Json &array);

} // namespace balcor
