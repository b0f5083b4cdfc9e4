#include "models/sale_item.h"

#include "models/json_read.h"
#include "models/json_write.h"

namespace balcor {

SaleItem SaleItem::fromJson(const Json &json)
{
    using jsonread::Absent;
    jsonread::requireObject(json);
    SaleItem item;
    item.id = jsonread::wholeNumber(json, "id");
    item.itemId = jsonread::wholeNumber(json, "item_id");
    item.itemType = jsonread::text(json, "item_type");
    item.itemName = jsonread::text(json, "item_name");
    // A line without its price, discount or quantity cannot be put on a fiscal document.
    item.price = jsonread::decimal(json, "price", Absent::Fails);
    item.discount = jsonread::decimal(json, "discount", Absent::Fails);
    item.qty = jsonread::decimal(json, "qty", Absent::Fails);
    return item;
}

Json SaleItem::toJson() const
{
    using jsonwrite::value;
    Json json = Json::object();
    json["id"] = value(id);
    json["quantity"] = qty;
    json["item_type"] = value(itemType);
    json["item_name"] = value(itemName);
    json["item_id"] = value(itemId);
    json["amount"] = price;
    json["discount"] = discount;
    return json;
}

std::vector<SaleItem> saleItemsFromJsonArray(const Json &array)
{
    return jsonread::arrayOf<SaleItem>(array, &SaleItem::fromJson);
}

} // namespace balcor
