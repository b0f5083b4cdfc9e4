#include "models/professional.h"

#include "models/json_read.h"
#include "models/json_write.h"

namespace balcor {

Professional Professional::fromJson(const Json &json)
{
    jsonread::requireObject(json);
    Professional professional;
    professional.id = jsonread::wholeNumber(json, "id");
    professional.name = jsonread::text(json, "name");
    professional.profile = jsonread::text(json, "profile");
    return professional;
}

Json Professional::toJson() const
{
    using jsonwrite::value;
    Json json = Json::object();
    json["id"] = value(id);
    json["name"] = value(name);
    json["profile"] = value(profile);
    return json;
}

ProfessionalList professionalsFromJsonArray(const Json &array)
{
    return jsonread::arrayOf<ProfessionalPtr>(array, [](const Json &element) {
        return std::make_shared<Professional>(Professional::fromJson(element));
    });
}

} // namespace balcor
