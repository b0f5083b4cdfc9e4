// Feeds arbitrary bytes to the record readers and the date-time parser. Readers may refuse input
// only with TypeError or FormatError; anything else escaping, a crash or a broken round trip is a
// finding.

#include "models/date_time.h"
#include "models/errors.h"
#include "models/json.h"
#include "models/product.h"
#include "models/professional.h"
#include "models/sale.h"
#include "models/unit.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

using namespace balcor;

template<class Read>
void tryRead(Read &&read)
{
    try {
        read();
    } catch (const TypeError &) {
    } catch (const FormatError &) { }
}

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

/// Every accepted date-time must survive both of our text forms, which the back office and the
/// diagnostics read back.
void checkDateTime(std::string_view text)
{
    DateTime value;
    try {
        value = DateTime::parseIso8601(text);
    } catch (const FormatError &) {
        return;
    }
    require(value.isValid());
    require(value.microsecond() >= 0 && value.microsecond() < 1'000'000);
    // An offset can push the instant out of the four-digit years the texts are written with.
    const int year = value.date().year();
    if (year >= 1 && year <= 9999) {
        require(DateTime::parseIso8601(value.toIsoText().toStdString()) == value);
        require(DateTime::parseIso8601(value.toApiText().toStdString()) == value);
    }
    // The zone conversions run through Qt's local time; they must cope with every accepted value.
    (void)value.toUtc().toLocal().toApiText();
    (void)value.toMicrosecondsSinceEpoch();
}

/// Records whose writer is the inverse of their reader must read back equal.
template<class Record>
void checkRoundTrip(const Json &json)
{
    Record record;
    try {
        record = Record::fromJson(json);
    } catch (const TypeError &) {
        return;
    } catch (const FormatError &) {
        return;
    }
    require(Record::fromJson(record.toJson()) == record);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto *begin = reinterpret_cast<const char *>(data);
    checkDateTime(std::string_view(begin, size));

    const Json json = Json::parse(begin, begin + size, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded())
        return 0;

    tryRead([&] { (void)Sale::fromJson(json).toJson().dump(); });
    tryRead([&] {
        for (const SalePtr &sale : salesFromJsonArray(json)) {
            (void)sale->hasProducts();
            (void)sale->toJson().dump();
        }
    });
    tryRead([&] { (void)saleItemsFromJsonArray(json); });
    tryRead([&] { (void)salePaymentsFromJsonArray(json); });
    tryRead([&] { (void)Product::fromJson(json).toJson().dump(); });
    tryRead([&] { (void)productsFromJsonArray(json); });
    tryRead([&] { (void)professionalsFromJsonArray(json); });
    tryRead([&] { (void)unitsFromJsonArray(json); });
    checkRoundTrip<Unit>(json);
    checkRoundTrip<Professional>(json);
    if (json.is_string())
        checkDateTime(json.get_ref<const std::string &>());
    return 0;
}
