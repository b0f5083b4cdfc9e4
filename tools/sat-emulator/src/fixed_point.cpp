#include "fixed_point.h"

#include <limits>

namespace balcor::satemu {

namespace {
// The products of quantity and price need more than 64 bits before rounding.
__extension__ using Int128 = __int128;
constexpr int MaxDigits = 18; // keeps every parsed value far from the int64 limit
} // namespace

std::optional<std::int64_t> parseFixed(std::string_view text, int scale)
{
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    const std::string_view fraction
            = dot == std::string_view::npos ? std::string_view {} : text.substr(dot + 1);
    if (whole.empty() || (dot != std::string_view::npos && fraction.empty()))
        return std::nullopt;
    if (static_cast<int>(fraction.size()) > scale
        || static_cast<int>(whole.size()) + scale > MaxDigits)
        return std::nullopt;

    std::int64_t value = 0;
    for (const char c : whole) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    for (int i = 0; i < scale; ++i) {
        int digit = 0;
        if (i < static_cast<int>(fraction.size())) {
            const char c = fraction[static_cast<std::size_t>(i)];
            if (c < '0' || c > '9')
                return std::nullopt;
            digit = c - '0';
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::string formatCents(std::int64_t cents)
{
    const bool negative = cents < 0;
    // Work in unsigned space so that the most negative value still prints.
    const std::uint64_t magnitude
            = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
    std::string fraction = std::to_string(magnitude % 100);
    if (fraction.size() < 2)
        fraction.insert(0, 1, '0');
    return (negative ? "-" : "") + std::to_string(magnitude / 100) + '.' + fraction;
}

std::optional<std::int64_t> lineValueCents(std::int64_t quantityE4, std::int64_t priceE3)
{
    // quantity * price is in 10^-7 units; one cent is 10^5 of them.
    const Int128 product = static_cast<Int128>(quantityE4) * priceE3;
    const Int128 half = 50000;
    const Int128 rounded = product >= 0 ? (product + half) / 100000 : (product - half) / 100000;
    if (rounded > std::numeric_limits<std::int64_t>::max() / 4
        || rounded < std::numeric_limits<std::int64_t>::min() / 4)
        return std::nullopt;
    return static_cast<std::int64_t>(rounded);
}

} // namespace balcor::satemu
