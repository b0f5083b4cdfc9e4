#include "models/json_read.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace balcor::jsonread {

namespace {

constexpr std::string_view kFieldPrefix = "field \"";

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// The offending text, quoted and cut short enough for one diagnostic line.
std::string quoted(std::string_view text)
{
    constexpr size_t kShown = 64;
    std::string result = "\"";
    result += text.substr(0, kShown);
    if (text.size() > kShown) {
        result += "...";
    }
    result += '"';
    return result;
}

/// Whether `text` is exactly [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits].
/// from_chars alone would also take "inf", "nan" and hex forms, and stop early on trailing junk.
bool isDecimalSyntax(std::string_view text)
{
    size_t i = 0;
    const size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    size_t mantissaDigits = 0;
    while (i < n && isDigit(text[i])) {
        ++i;
        ++mantissaDigits;
    }
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && isDigit(text[i])) {
            ++i;
            ++mantissaDigits;
        }
    }
    if (mantissaDigits == 0) {
        return false;
    }
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        size_t exponentDigits = 0;
        while (i < n && isDigit(text[i])) {
            ++i;
            ++exponentDigits;
        }
        if (exponentDigits == 0) {
            return false;
        }
    }
    return i == n;
}

} // namespace

void requireObject(const Json &json)
{
    if (!json.is_object()) {
        throw TypeError("expected a JSON object, got " + kindOf(json));
    }
}

const Json *find(const Json &object, std::string_view key)
{
    const auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

std::string kindOf(const Json &value)
{
    return value.type_name();
}

void throwTypeError(std::string_view path, std::string_view detail)
{
    throw TypeError(std::string(kFieldPrefix) + std::string(path) + "\": " + std::string(detail));
}

void throwFormatError(std::string_view path, std::string_view detail)
{
    throw FormatError(std::string(kFieldPrefix) + std::string(path) + "\": " + std::string(detail));
}

std::string prefixedMessage(std::string_view where, std::string_view message)
{
    if (message.substr(0, kFieldPrefix.size()) != kFieldPrefix) {
        return std::string(kFieldPrefix) + std::string(where) + "\": " + std::string(message);
    }
    const std::string_view inner = message.substr(kFieldPrefix.size());
    std::string result(kFieldPrefix);
    result += where;
    if (!inner.empty() && inner.front() != '[') {
        result += '.';
    }
    result += inner;
    return result;
}

std::optional<qint64> wholeNumber(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            throwTypeError(key, "whole number beyond the signed 64-bit range");
        }
        return static_cast<qint64>(number);
    }
    if (value->is_number_integer()) {
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        throwTypeError(key, "expected a whole number, got a number with a fraction or exponent");
    }
    throwTypeError(key, "expected a whole number, got " + kindOf(*value));
}

std::optional<QString> text(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throwTypeError(key, "expected a text, got " + kindOf(*value));
    }
    const auto &utf8 = value->get_ref<const std::string &>();
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString requiredText(const Json &object, std::string_view key)
{
    std::optional<QString> value = text(object, key);
    if (!value) {
        throwTypeError(key, "required text is null or absent");
    }
    return std::move(*value);
}

std::optional<bool> boolean(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        throwTypeError(key, "expected true, false or null, got " + kindOf(*value));
    }
    return value->get<bool>();
}

double decimal(const Json &object, std::string_view key, Absent absent)
{
    const Json *value = find(object, key);
    if (value == nullptr) {
        if (absent == Absent::Zero) {
            return 0.0;
        }
        throwTypeError(key, "required decimal text is null or absent");
    }
    if (!value->is_string()) {
        throwTypeError(key, "expected a decimal text, got " + kindOf(*value));
    }
    try {
        return parseDecimal(value->get_ref<const std::string &>());
    } catch (const FormatError &error) {
        throwFormatError(key, error.what());
    }
}

std::optional<DateTime> dateTime(const Json &object, std::string_view key)
{
    const Json *value = find(object, key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throwTypeError(key, "expected an ISO 8601 date-time text, got " + kindOf(*value));
    }
    try {
        return DateTime::parseIso8601(value->get_ref<const std::string &>());
    } catch (const FormatError &error) {
        throwFormatError(key, error.what());
    }
}

double parseDecimal(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && isBlank(text[end - 1])) {
        --end;
    }
    std::string_view number = text.substr(begin, end - begin);
    if (!isDecimalSyntax(number)) {
        throw FormatError("not a decimal number: " + quoted(text));
    }
    // from_chars takes a minus sign but not a plus sign.
    if (number.front() == '+') {
        number.remove_prefix(1);
    }
    double value = 0.0;
    const auto [next, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range) {
        throw FormatError("decimal number out of the range of a double: " + quoted(text));
    }
    if (error != std::errc() || next != number.data() + number.size()) {
        throw FormatError("not a decimal number: " + quoted(text));
    }
    return value;
}

} // namespace balcor::jsonread
