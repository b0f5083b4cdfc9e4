/*
 * Builds, converts and compares the store's tagged values. The factories and fromJson() fill one
 * variant, whose index is the kind that toJson() and operator== switch on. The typed accessors
 * test for their own alternative and leave any mismatch to throwKind(), which raises TypeError.
 * Lists and maps are walked recursively, by the conversions as well as by the comparison.
 */
#include "models/store_value.h"

#include "models/errors.h"

#include <limits>
#include <string>

namespace balcor {

StoreValue StoreValue::text(QString value)
{
    StoreValue v;
    v.m_value = std::move(value);
    return v;
}

StoreValue StoreValue::integer(qint64 value)
{
    StoreValue v;
    v.m_value = value;
    return v;
}

StoreValue StoreValue::real(double value)
{
    StoreValue v;
    v.m_value = value;
    return v;
}

StoreValue StoreValue::boolean(bool value)
{
    StoreValue v;
    v.m_value = value;
    return v;
}

StoreValue StoreValue::list(std::shared_ptr<StoreList> value)
{
    StoreValue v;
    // A null pointer becomes a new empty list, because toJson() and operator== dereference
    // asList() without a check. A non-null list is shared with the caller, not copied.
    v.m_value = value ? std::move(value) : std::make_shared<StoreList>();
    return v;
}

StoreValue StoreValue::map(std::shared_ptr<StoreMap> value)
{
    StoreValue v;
    v.m_value = value ? std::move(value) : std::make_shared<StoreMap>();
    return v;
}

StoreValue StoreValue::fromJson(const Json &json)
{
    switch (json.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return {};
    case Json::value_t::boolean:
        return boolean(json.get<bool>());
    case Json::value_t::number_integer:
        return integer(json.get<qint64>());
    case Json::value_t::number_unsigned: {
        const auto u = json.get<quint64>();
        // Anything above 9223372036854775807 does not fit qint64 and becomes a double, which may
        // round: 18446744073709551615 is kept as 18446744073709551616.0. The limit itself still
        // goes in as a whole number.
        if (u > static_cast<quint64>(std::numeric_limits<qint64>::max()))
            return real(static_cast<double>(u));
        return integer(static_cast<qint64>(u));
    }
    case Json::value_t::number_float:
        return real(json.get<double>());
    case Json::value_t::string:
        return text(QString::fromStdString(json.get_ref<const std::string &>()));
    case Json::value_t::array: {
        auto items = std::make_shared<StoreList>();
        items->reserve(json.size());
        for (const auto &item : json)
            items->push_back(fromJson(item));
        return list(std::move(items));
    }
    case Json::value_t::object: {
        auto entries = std::make_shared<StoreMap>();
        entries->reserve(json.size());
        // Entries are appended in iteration order with no search for an existing key.
        for (const auto &[key, item] : json.items())
            entries->emplace_back(QString::fromStdString(key), fromJson(item));
        return map(std::move(entries));
    }
    case Json::value_t::binary:
        break;
    }
    // Only the binary case leaves the switch and arrives here. Since the conversion recurses, one
    // binary value deep inside an array or object fails the whole call.
    throw TypeError("JSON binary values cannot be stored");
}

Json StoreValue::toJson() const
{
    switch (kind()) {
    case Kind::Nothing:
        return nullptr;
    case Kind::Text:
        return asText().toStdString();
    case Kind::Int:
        return asInt();
    case Kind::Double:
        return asDouble();
    case Kind::Bool:
        return asBool();
    case Kind::List: {
        Json out = Json::array();
        for (const auto &item : *asList())
            out.push_back(item.toJson());
        return out;
    }
    case Kind::Map: {
        Json out = Json::object();
        // A StoreMap is a plain vector of pairs, so it can hold a key twice. Assigning by key
        // leaves one entry with the later value: (a, 1), (a, 2) comes out as a = 2.
        for (const auto &[key, item] : *asMap())
            out[key.toStdString()] = item.toJson();
        return out;
    }
    case Kind::Record:
        break;
    }
    throw TypeError("a stored record has no JSON form");
}

const char *StoreValue::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Nothing:
        return "nothing";
    case Kind::Text:
        return "a text";
    case Kind::Int:
        return "a whole number";
    case Kind::Double:
        return "a floating-point number";
    case Kind::Bool:
        return "a boolean";
    case Kind::List:
        return "a list";
    case Kind::Map:
        return "a map";
    case Kind::Record:
        return "a record";
    }
    // Reached only with a value outside the enumeration, since each named kind returns above.
    return "an unknown kind";
}

void StoreValue::throwKind(const char *expected) const
{
    // Calling asInt() on a text gives "expected a whole number, found a text". The function is
    // declared noreturn, which is why the accessors can end with this call and no return
    // statement.
    throw TypeError(std::string("expected ") + expected + ", found " + kindName(kind()));
}

// The reference points into this value's own variant, so it must not outlive the value or be used
// after another value is assigned to it.
const QString &StoreValue::asText() const
{
    if (const auto *v = std::get_if<QString>(&m_value))
        return *v;
    throwKind("a text");
}

qint64 StoreValue::asInt() const
{
    if (const auto *v = std::get_if<qint64>(&m_value))
        return *v;
    throwKind("a whole number");
}

// There is no conversion between number kinds: asDouble() on integer(5) raises TypeError, just as
// asInt() does on real(5.0).
double StoreValue::asDouble() const
{
    if (const auto *v = std::get_if<double>(&m_value))
        return *v;
    throwKind("a floating-point number");
}

bool StoreValue::asBool() const
{
    if (const auto *v = std::get_if<bool>(&m_value))
        return *v;
    throwKind("a boolean");
}

const std::shared_ptr<StoreList> &StoreValue::asList() const
{
    if (const auto *v = std::get_if<std::shared_ptr<StoreList>>(&m_value))
        return *v;
    throwKind("a list");
}

const std::shared_ptr<StoreMap> &StoreValue::asMap() const
{
    if (const auto *v = std::get_if<std::shared_ptr<StoreMap>>(&m_value))
        return *v;
    throwKind("a map");
}

std::type_index StoreValue::recordType() const
{
    if (const auto *v = std::get_if<RecordRef>(&m_value))
        return v->type;
    throwKind("a record");
}

std::shared_ptr<void> StoreValue::recordObject() const
{
    if (const auto *v = std::get_if<RecordRef>(&m_value))
        return v->object;
    throwKind("a record");
}

bool operator==(const StoreValue &a, const StoreValue &b)
{
    // Kinds are compared first, so integer(1) and real(1.0) are unequal. It also means that the
    // accessors below cannot throw for b.
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
    case StoreValue::Kind::Nothing:
        return true;
    case StoreValue::Kind::Text:
        return a.asText() == b.asText();
    case StoreValue::Kind::Int:
        return a.asInt() == b.asInt();
    case StoreValue::Kind::Double:
        return a.asDouble() == b.asDouble();
    case StoreValue::Kind::Bool:
        return a.asBool() == b.asBool();
    case StoreValue::Kind::List:
        // The lists themselves are compared, not the pointers, so two separate lists with equal
        // elements are equal.
        return *a.asList() == *b.asList();
    case StoreValue::Kind::Map:
        // Order counts, since the pairs are compared position by position: the same keys and
        // values put in another order make an unequal map.
        return *a.asMap() == *b.asMap();
    case StoreValue::Kind::Record:
        // Two record objects with equal fields are still different; both values must point to the
        // same object.
        return a.recordType() == b.recordType() && a.recordObject() == b.recordObject();
    }
    return false;
}

} // namespace balcor
