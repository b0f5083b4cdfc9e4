#pragma once

#include "controllers/screen_controller.h"
#include "models/professional.h"
#include "models/unit.h"

#include <optional>

namespace balcor {

/// The signed-in context that sign-in left in the local store: units, people and the selected
/// filter ids. Each is read from the store once and kept for the controller's lifetime.
class ApplicationController : public ScreenController
{
    Q_OBJECT
public:
    using ScreenController::ScreenController;

    /// The units of "units" (stored as JSON objects). Raises TypeError when the key holds none.
    const UnitList &getUnits();
    std::optional<qint64> getUnitId();
    /// Writes the unit id to the store; later requests carry it as the company header.
    void setUnitId(qint64 id);
    /// The people whose profile is exactly "PROFESSIONAL", in stored order.
    const ProfessionalList &getProfessionals();
    std::optional<qint64> getProfessionalId();
    /// Every stored person, whatever the profile.
    const ProfessionalList &getOperators();
    std::optional<qint64> getOperatorId();

    /// Title and text of the dialog for a request that got no answer at all (no connection, a
    /// timeout, a TLS failure), which says nothing about what the user typed.
    static QString noConnectionTitle();
    static QString noConnectionMessage();

    UnitList units;
    ProfessionalList professionals;
    ProfessionalList operators;
    std::optional<qint64> unitId;
    std::optional<qint64> professionalId;
    std::optional<qint64> operatorId;
};

} // namespace balcor
