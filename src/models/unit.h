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
    /// Tax regime code of the note: 1 Simples Nacional, 2 Simples over the revenue limit,
    /// 3 regular regime, 4 MEI.
    std::optional<qint64> crt;
    /// The shop's effective Simples Nacional rates of IBS and CBS, percent as decimal text.
    std::optional<QString> pIbsSn;
    std::optional<QString> pCbsSn;
    /// Whether the shop opted to pay IBS/CBS by the regular regime while in the Simples.
    std::optional<bool> regimeRegularIbsCbs;

    static Unit fromJson(const Json &json);
    Json toJson() const;

    friend bool operator==(const Unit &, const Unit &) = default;
};

using UnitPtr = std::shared_ptr<Unit>;
using UnitList = std::vector<UnitPtr>;

UnitList unitsFromJsonArray(const Json &array);

} // namespace balcor
