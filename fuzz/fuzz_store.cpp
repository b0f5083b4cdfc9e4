// Feeds arbitrary bytes to the store's value decoding with the app's three record codecs
// registered, as a damaged or foreign store file would present them to the app at start-up.
// Decoding may refuse input only with TypeError, FormatError or RangeError; anything else
// escaping, a crash, or a value that does not come back from its own encoding is a finding.
//
//   build/fuzz/fuzz/fuzz_store -max_total_time=60 /tmp/corpus fuzz/corpus/store

#include "models/errors.h"
#include "models/product.h"
#include "models/professional.h"
#include "models/record_adapters.h"
#include "models/store_codec.h"
#include "models/store_value.h"
#include "models/unit.h"

#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

using namespace balcor;

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

const StoreCodecs &codecs()
{
    static const StoreCodecs registered = [] {
        StoreCodecs c;
        registerRecordAdapters(c);
        return c;
    }();
    return registered;
}

std::optional<StoreValue> decode(QByteArrayView bytes)
{
    try {
        return codecs().decode(bytes);
    } catch (const TypeError &) {
    } catch (const FormatError &) {
    } catch (const RangeError &) { }
    return std::nullopt;
}

template<class T>
bool sameRecord(const StoreValue &a, const StoreValue &b)
{
    return *a.asRecord<T>() == *b.asRecord<T>();
}

/// Deep equality: records by their fields (StoreValue's own == takes them by identity), numbers
/// bit for bit (a stored NaN is still the value that was put).
bool same(const StoreValue &a, const StoreValue &b)
{
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case StoreValue::Kind::Nothing:
        return true;
    case StoreValue::Kind::Text:
        return a.asText() == b.asText();
    case StoreValue::Kind::Int:
        return a.asInt() == b.asInt();
    case StoreValue::Kind::Double: {
        const double x = a.asDouble();
        const double y = b.asDouble();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case StoreValue::Kind::Bool:
        return a.asBool() == b.asBool();
    case StoreValue::Kind::List:
        return std::equal(a.asList()->begin(), a.asList()->end(), b.asList()->begin(),
                          b.asList()->end(), same);
    case StoreValue::Kind::Map:
        return std::equal(a.asMap()->begin(), a.asMap()->end(), b.asMap()->begin(),
                          b.asMap()->end(), [](const auto &x, const auto &y) {
                              return x.first == y.first && same(x.second, y.second);
                          });
    case StoreValue::Kind::Record:
        if (a.recordType() != b.recordType())
            return false;
        if (a.recordType() == typeid(Unit))
            return sameRecord<Unit>(a, b);
        if (a.recordType() == typeid(Product))
            return sameRecord<Product>(a, b);
        return sameRecord<Professional>(a, b);
    }
    return false;
}

/// What the app does with what it reads back: records through their JSON writers, other values
/// into JSON text (the request headers are made that way).
void use(const StoreValue &value)
{
    switch (value.kind()) {
    case StoreValue::Kind::Record:
        if (value.recordType() == typeid(Unit))
            (void)value.asRecord<Unit>()->toJson().dump();
        else if (value.recordType() == typeid(Product))
            (void)value.asRecord<Product>()->toJson().dump();
        else
            (void)value.asRecord<Professional>()->toJson().dump();
        return;
    case StoreValue::Kind::List:
        // The catalogue and the people are lists of records.
        try {
            (void)value.asRecordList<Product>();
        } catch (const TypeError &) { }
        break;
    default:
        break;
    }
    try {
        (void)value.toJson().dump();
    } catch (const TypeError &) {
        // A record somewhere inside: records have no JSON form of their own.
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(data, static_cast<qsizetype>(size));
    const std::optional<StoreValue> value = decode(input);
    if (!value)
        return 0;
    use(*value);

    // Whatever the app read, it can write and read back unchanged, and that encoding is
    // canonical. The input itself need not come back byte for byte (repeated record fields,
    // longer length forms, text that is not UTF-8).
    const QByteArray once = codecs().encode(*value);
    const std::optional<StoreValue> again = decode(once);
    require(again.has_value());
    require(same(*again, *value));
    require(codecs().encode(*again) == once);
    return 0;
}
