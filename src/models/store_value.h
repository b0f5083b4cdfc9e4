#pragma once

#include "models/json.h"

#include <QString>

#include <memory>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace balcor {

class StoreValue;
using StoreList = std::vector<StoreValue>;
/// A map of the store keeps the order in which its keys were put (JSON objects come back as sent).
using StoreMap = std::vector<std::pair<QString, StoreValue>>;

/// One value of the local store: nothing, a text, a whole number, a floating-point number, a
/// boolean, a list, a map, or a record of a registered type. Lists, maps and records are held by
/// shared pointer, so a value read back in the same run is the very object that was put.
class StoreValue
{
public:
    enum class Kind { Nothing, Text, Int, Double, Bool, List, Map, Record };

    StoreValue() = default;

    static StoreValue text(QString value);
    static StoreValue integer(qint64 value);
    static StoreValue real(double value);
    static StoreValue boolean(bool value);
    static StoreValue list(std::shared_ptr<StoreList> value);
    static StoreValue map(std::shared_ptr<StoreMap> value);
    template<class T>
    static StoreValue record(std::shared_ptr<T> value)
    {
        StoreValue v;
        v.m_value = RecordRef {std::type_index(typeid(T)), std::move(value)};
        return v;
    }
    /// A record whose type is known only at run time (the store's reader).
    static StoreValue fromRecord(std::type_index type, std::shared_ptr<void> object)
    {
        StoreValue v;
        v.m_value = RecordRef {type, std::move(object)};
        return v;
    }
    /// A list of records of one type, such as the product catalogue.
    template<class T>
    static StoreValue recordList(const std::vector<std::shared_ptr<T>> &records)
    {
        auto items = std::make_shared<StoreList>();
        items->reserve(records.size());
        for (const auto &r : records)
            items->push_back(r ? record(r) : StoreValue());
        return list(std::move(items));
    }

    /// JSON null → nothing, integer → whole number, float → floating-point, string → text,
    /// array → list, object → map (key order kept).
    static StoreValue fromJson(const Json &json);
    /// The inverse of fromJson; records cannot be written as JSON and raise TypeError.
    Json toJson() const;

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    bool isNothing() const { return kind() == Kind::Nothing; }
    static const char *kindName(Kind kind);

    // Typed access: each raises TypeError naming the kind found when the value is another kind.
    const QString &asText() const;
    qint64 asInt() const;
    double asDouble() const;
    bool asBool() const;
    const std::shared_ptr<StoreList> &asList() const;
    const std::shared_ptr<StoreMap> &asMap() const;
    std::type_index recordType() const;
    std::shared_ptr<void> recordObject() const;

    template<class T>
    std::shared_ptr<T> asRecord() const
    {
        if (kind() != Kind::Record || recordType() != std::type_index(typeid(T)))
            throwKind("a record of the expected type");
        return std::static_pointer_cast<T>(recordObject());
    }
    /// A list whose elements are all records of type T (nothing elements give null pointers).
    template<class T>
    std::vector<std::shared_ptr<T>> asRecordList() const
    {
        std::vector<std::shared_ptr<T>> out;
        const auto &items = asList();
        out.reserve(items->size());
        for (const auto &item : *items)
            out.push_back(item.isNothing() ? nullptr : item.asRecord<T>());
        return out;
    }

    /// Same kind and same content; lists, maps and records compared by content where possible,
    /// records by identity.
    friend bool operator==(const StoreValue &a, const StoreValue &b);

private:
    struct RecordRef
    {
        std::type_index type;
        std::shared_ptr<void> object;
    };
    [[noreturn]] void throwKind(const char *expected) const;

    std::variant<std::monostate, QString, qint64, double, bool, std::shared_ptr<StoreList>,
                 std::shared_ptr<StoreMap>, RecordRef>
            m_value;
};

} // namespace balcor
