#include "controllers/application_controller.h"

#include "models/store_value.h"
#include "platform/local_store.h"
#include "services/storage_service.h"

namespace balcor {

namespace {

// An id key holds nothing (never chosen) or a whole number; anything else is a TypeError.
std::optional<qint64> readId(QLatin1String key)
{
    const StoreValue value = StorageService::storage().get(key);
    if (value.isNothing())
        return std::nullopt;
    return value.asInt();
}

} // namespace

const UnitList &ApplicationController::getUnits()
{
    if (units.empty())
        units = unitsFromJsonArray(StorageService::storage().get(StoreKey::units).toJson());
    return units;
}

std::optional<qint64> ApplicationController::getUnitId()
{
    if (!unitId)
        unitId = readId(StoreKey::unitId);
    return unitId;
}

void ApplicationController::setUnitId(qint64 id)
{
    StorageService::storage().put(StoreKey::unitId, StoreValue::integer(id));
    unitId = id;
}

const ProfessionalList &ApplicationController::getProfessionals()
{
    if (professionals.empty()) {
        const auto stored = StorageService::storage()
                                    .get(StoreKey::professionals)
                                    .asRecordList<Professional>();
        for (const auto &p : stored)
            if (p && p->profile == QLatin1String("PROFESSIONAL"))
                professionals.push_back(p);
    }
    return professionals;
}

std::optional<qint64> ApplicationController::getProfessionalId()
{
    if (!professionalId)
        professionalId = readId(StoreKey::professionalId);
    return professionalId;
}

const ProfessionalList &ApplicationController::getOperators()
{
    if (operators.empty()) {
        for (auto &p :
             StorageService::storage().get(StoreKey::professionals).asRecordList<Professional>())
            if (p)
                operators.push_back(std::move(p));
    }
    return operators;
}

std::optional<qint64> ApplicationController::getOperatorId()
{
    if (!operatorId)
        operatorId = readId(StoreKey::operatorId);
    return operatorId;
}

QString ApplicationController::noConnectionTitle()
{
    return QStringLiteral("Sem conexão");
}

QString ApplicationController::noConnectionMessage()
{
    return QStringLiteral(
            "Não foi possível conectar ao servidor. Verifique a internet e tente novamente.");
}

} // namespace balcor
