#include "models/product.h"

#include "models/json_read.h"
#include "models/json_write.h"

namespace balcor {

Product Product::fromJson(const Json &json)
{
    // The NCM and the unit of measure are taken only from "ncm_id" and "unit_id"; an "ncm" key
    // beside them is not a fallback, so a product without "ncm_id" has no NCM.
    jsonread::requireObject(json);
    Product product;
    product.id = jsonread::wholeNumber(json, "id");
    product.ncm = jsonread::text(json, "ncm_id");
    product.cfop = jsonread::text(json, "cfop");
    product.measurementId = jsonread::text(json, "unit_id");
    product.originId = jsonread::wholeNumber(json, "origin_id");
    product.csosnId = jsonread::text(json, "csosn_id");
    product.pisId = jsonread::text(json, "pis_id");
    product.cofinsId = jsonread::text(json, "cofins_id");
    product.cAtivSn = jsonread::text(json, "c_ativ_sn");
    product.ibsCbsCst = jsonread::text(json, "ibs_cbs_cst");
    product.cClassTrib = jsonread::text(json, "c_class_trib");
    return product;
}

Json Product::toJson() const
{
    using jsonwrite::value;
    Json json = Json::object();
    json["id"] = value(id);
    json["ncm"] = value(ncm);
    json["cfop"] = value(cfop);
    json["measurement_id"] = value(measurementId);
    json["origin_id"] = value(originId);
    json["csosn_id"] = value(csosnId);
    json["pis_id"] = value(pisId);
    json["cofins_id"] = value(cofinsId);
    json["c_ativ_sn"] = value(cAtivSn);
    json["ibs_cbs_cst"] = value(ibsCbsCst);
    json["c_class_trib"] = value(cClassTrib);
    return json;
}

ProductList productsFromJsonArray(const Json &array)
{
    return jsonread::arrayOf<ProductPtr>(array, [](const Json &element) {
        return std::make_shared<Product>(Product::fromJson(element));
    });
}

} // namespace balcor
