#pragma once

#include "models/json.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace balcor {

/// A person of the company; every one is an operator, those with profile "PROFESSIONAL" are also
/// professionals.
struct Professional
{
    std::optional<qint64> id;
    std::optional<QString> name;
    std::optional<QString> profile;

    static Professional fromJson(const Json &json);
    Json toJson() const;

    friend bool operator==(const Professional &, const Professional &) = default;
};

using ProfessionalPtr = std::shared_ptr<Professional>;
using ProfessionalList = std::vector<ProfessionalPtr>;

ProfessionalList professionalsFromJsonArray(const Json &array);

} // namespace balcor
