#include "models/unit.h"

#include "models/json_read.h"
#include "models/json_write.h"

namespace balcor {

Unit Unit::fromJson(const Json &json)
{
    jsonread::requireObject(json);
    Unit unit;
    unit.id = jsonread::wholeNumber(json, "id");
    unit.name = jsonread::text(json, "name");
    unit.envId = jsonread::wholeNumber(json, "env_id");
    unit.satSignAc = jsonread::text(json, "sat_sign_ac");
    unit.federalTaxId = jsonread::text(json, "federal_tax_id");
    unit.stateTaxId = jsonread::text(json, "state_tax_id");
    unit.printerModel = jsonread::text(json, "printer_model");
    unit.stateName = jsonread::text(json, "state_name");
    unit.cscId = jsonread::wholeNumber(json, "csc_id");
    unit.cscToken = jsonread::text(json, "csc_token");
    unit.fiscal = jsonread::boolean(json, "fiscal");
    unit.satActivationCode = jsonread::text(json, "sat_activation_code");
    unit.crt = jsonread::wholeNumber(json, "crt");
    unit.pIbsSn = jsonread::text(json, "p_ibs_sn");
    unit.pCbsSn = jsonread::text(json, "p_cbs_sn");
    unit.regimeRegularIbsCbs = jsonread::boolean(json, "regime_regular_ibs_cbs");
    return unit;
}

Json Unit::toJson() const
{
    using jsonwrite::value;
    Json json = Json::object();
    json["id"] = value(id);
    json["name"] = value(name);
    json["env_id"] = value(envId);
    json["sat_sign_ac"] = value(satSignAc);
    json["federal_tax_id"] = value(federalTaxId);
    json["state_tax_id"] = value(stateTaxId);
    json["printer_model"] = value(printerModel);
    json["state_name"] = value(stateName);
    json["csc_id"] = value(cscId);
    json["csc_token"] = value(cscToken);
    json["fiscal"] = value(fiscal);
    json["sat_activation_code"] = value(satActivationCode);
    json["crt"] = value(crt);
    json["p_ibs_sn"] = value(pIbsSn);
    json["p_cbs_sn"] = value(pCbsSn);
    json["regime_regular_ibs_cbs"] = value(regimeRegularIbsCbs);
    return json;
}

UnitList unitsFromJsonArray(const Json &array)
{
    return jsonread::arrayOf<UnitPtr>(array, [](const Json &element) {
        return std::make_shared<Unit>(Unit::fromJson(element));
    });
}

} // namespace balcor
