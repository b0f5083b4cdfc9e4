#include "models/sale_payment.h"

#include "models/json_read.h"
#include "models/json_write.h"

namespace balcor {

namespace {

/// The method id arrives either as a string or as an integer; both are kept as text. A missing id
/// becomes the text "null", so the field is never empty.
QString readPaymentMethodId(const Json &json)
{
    constexpr std::string_view key = "payment_method_id";
    const Json *value = jsonread::find(json, key);
    if (value == nullptr) {
        return QStringLiteral("null");
    }
    if (value->is_string()) {
        return *jsonread::text(json, key);
    }
    if (value->is_number_integer()) {
        return value->is_number_unsigned() ? QString::number(value->get<quint64>())
                                           : QString::number(value->get<qint64>());
    }
    jsonread::throwTypeError(key,
                             "expected a text or a whole number, got " + jsonread::kindOf(*value));
}

} // namespace

SalePayment SalePayment::fromJson(const Json &json)
{
    using jsonread::Absent;
    jsonread::requireObject(json);
    SalePayment payment;
    payment.id = jsonread::wholeNumber(json, "id");
    payment.parcels = jsonread::wholeNumber(json, "parcels");
    payment.amount = jsonread::decimal(json, "amount", Absent::Fails);
    payment.paymentMethodId = readPaymentMethodId(json);
    payment.paymentMethodName = jsonread::requiredText(json, "payment_method_name");
    payment.sefazID = jsonread::requiredText(json, "sefaz_id");
    return payment;
}

Json SalePayment::toJson() const
{
    using jsonwrite::value;
    Json json = Json::object();
    json["id"] = value(id);
    json["parcels"] = value(parcels);
    json["amount"] = amount;
    json["payment_method_id"] = value(paymentMethodId);
    json["payment_method_name"] = value(paymentMethodName);
    json["sefaz_id"] = value(sefazID);
    return json;
}

std::vector<SalePayment> salePaymentsFromJsonArray(const Json &array)
{
    return jsonread::arrayOf<SalePayment>(array, &SalePayment::fromJson);
}

} // namespace balcor
