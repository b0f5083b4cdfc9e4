#include "models/sale.h"

#include "models/json_read.h"
#include "models/json_write.h"

#include <algorithm>
#include <utility>

namespace balcor {

namespace {

// The people's ids only feed the sales screen's filters: one the list cannot read leaves that
// person out of the filters, never the sale off the screen.
std::optional<qint64> personId(const Json &json, std::string_view key)
{
    try {
        return jsonread::wholeNumber(json, key);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

Sale Sale::fromJson(const Json &json)
{
    using jsonread::Absent;
    jsonread::requireObject(json);
    Sale sale;
    sale.id = jsonread::wholeNumber(json, "id");
    sale.createdAt = jsonread::dateTime(json, "created_at");
    sale.emissionAt = jsonread::dateTime(json, "emission_at");
    sale.canceledAt = jsonread::dateTime(json, "canceled_at");
    sale.status = jsonread::text(json, "status");
    sale.customerName = jsonread::text(json, "customer_name");
    sale.customerFederalTaxId = jsonread::text(json, "customer_federal_tax_id");
    sale.salesmanName = jsonread::text(json, "salesman_name");
    sale.chargedName = jsonread::text(json, "charged_name");
    sale.salesmanId = personId(json, "salesman_id");
    sale.chargedId = personId(json, "charged_id");
    sale.authorizationXml = jsonread::text(json, "authorization_xml");
    sale.accessKey = jsonread::text(json, "access_key");
    sale.reason = jsonread::text(json, "reason");
    sale.cancelXml = jsonread::text(json, "cancel_xml");
    // Totals may be left out by the back office; they then count as zero rather than failing.
    sale.total = jsonread::decimal(json, "total", Absent::Zero);
    sale.discount = jsonread::decimal(json, "discount", Absent::Zero);
    sale.saleItems = jsonread::list<SaleItem>(json, "sale_items", &SaleItem::fromJson);
    sale.salePayments = jsonread::list<SalePayment>(json, "sale_payments", &SalePayment::fromJson);
    return sale;
}

Json Sale::toJson() const
{
    using jsonwrite::value;
    Json items = Json::array();
    for (const SaleItem &item : saleItems) {
        items.push_back(item.toJson());
    }
    Json payments = Json::array();
    for (const SalePayment &payment : salePayments) {
        payments.push_back(payment.toJson());
    }

    Json json = Json::object();
    json["id"] = value(id);
    json["status"] = value(status);
    json["total"] = total;
    json["discount"] = discount;
    json["created_at"] = value(createdAt);
    json["sale_items"] = std::move(items);
    json["sale_payments"] = std::move(payments);
    json["authorization_xml"] = value(authorizationXml);
    json["access_key"] = value(accessKey);
    json["reason"] = value(reason);
    json["cancel_xml"] = value(cancelXml);
    json["canceled_at"] = value(canceledAt);
    return json;
}

bool Sale::isCancelled() const
{
    return canceledAt.has_value();
}

bool Sale::hasProducts() const
{
    // Exact match: the back office spells service lines differently and only "Product" lines
    // belong on the fiscal document.
    return std::any_of(saleItems.begin(), saleItems.end(), [](const SaleItem &item) {
        return item.itemType == QStringLiteral("Product");
    });
}

SaleList salesFromJsonArray(const Json &array)
{
    return jsonread::arrayOf<SalePtr>(array, [](const Json &element) {
        return std::make_shared<Sale>(Sale::fromJson(element));
    });
}

} // namespace balcor
