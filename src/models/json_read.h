#pragma once

#include "models/date_time.h"
#include "models/errors.h"
#include "models/json.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Strict field readers shared by the records' fromJson. The back office is loose about types in
/// places (money as text, ids sometimes as text); we accept exactly the kinds each field allows and
/// fail the whole read otherwise, naming the field, so that a changed API shows up as an error and
/// not as a silently wrong receipt.
///
/// Error messages have the form `field "<path>": <what was wrong>`, where the path grows as the
/// error leaves nested lists (`sale_items[2].qty`).
namespace balcor::jsonread {

/// How a missing money or quantity field reads.
enum class Absent { Zero, Fails };

/// Throws TypeError unless `json` is an object.
void requireObject(const Json &json);

std::optional<qint64> wholeNumber(const Json &object, std::string_view key);
std::optional<QString> text(const Json &object, std::string_view key);
/// Fails on null and absence as well.
QString requiredText(const Json &object, std::string_view key);
std::optional<bool> boolean(const Json &object, std::string_view key);
/// Money and quantities: a JSON string holding a decimal number.
double decimal(const Json &object, std::string_view key, Absent absent);
std::optional<DateTime> dateTime(const Json &object, std::string_view key);

/// The value under `key`, or nullptr when it is absent or null (the two read alike).
const Json *find(const Json &object, std::string_view key);

/// Parses a decimal floating-point text: optional sign, digits with an optional fraction, an
/// optional exponent, surrounding blanks. Independent of the C locale (the UI runs in pt_BR).
/// Throws FormatError.
double parseDecimal(std::string_view text);

/// What a JSON value is, for error messages ("string", "number", ...).
std::string kindOf(const Json &value);

[[noreturn]] void throwTypeError(std::string_view path, std::string_view detail);
[[noreturn]] void throwFormatError(std::string_view path, std::string_view detail);

/// Rewrites a message of a failure inside element `where` so that its path starts there.
std::string prefixedMessage(std::string_view where, std::string_view message);

/// Runs `read` and puts `where` in front of the path of any read error it throws.
template<class Read>
auto within(std::string_view where, Read &&read) -> decltype(read())
{
    try {
        return read();
    } catch (const TypeError &error) {
        throw TypeError(prefixedMessage(where, error.what()));
    } catch (const FormatError &error) {
        throw FormatError(prefixedMessage(where, error.what()));
    }
}

/// Reads each object of `array` with `read`, in order; the path of a failure starts at "[i]".
template<class T, class Read>
std::vector<T> elements(const Json &array, std::string_view name, Read &&read)
{
    std::vector<T> result;
    result.reserve(array.size());
    for (size_t i = 0; i < array.size(); ++i) {
        const std::string where = std::string(name) + '[' + std::to_string(i) + ']';
        const Json &element = array[i];
        if (!element.is_object()) {
            throwTypeError(where, "expected an object, got " + kindOf(element));
        }
        result.push_back(within(where, [&] { return read(element); }));
    }
    return result;
}

/// A whole JSON document that must be an array of objects (the list readers).
template<class T, class Read>
std::vector<T> arrayOf(const Json &array, Read &&read)
{
    if (!array.is_array()) {
        throw TypeError("expected a JSON array of objects, got " + kindOf(array));
    }
    return elements<T>(array, {}, read);
}

/// A list field: null or absent is empty, otherwise an array of objects.
template<class T, class Read>
std::vector<T> list(const Json &object, std::string_view key, Read &&read)
{
    const Json *value = find(object, key);
    if (value == nullptr) {
        return {};
    }
    if (!value->is_array()) {
        throwTypeError(key, "expected an array of objects, got " + kindOf(*value));
    }
    return elements<T>(*value, key, read);
}

} // namespace balcor::jsonread
