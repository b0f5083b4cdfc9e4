#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace balcor::satemu {

/// Reads a plain decimal text ("12.50", "-1.0000", "3") as a whole count of 10^-scale units.
/// Grouping, exponents, a leading plus and more decimals than `scale` are refused, as the device
/// refuses them: a value it cannot read exactly is a content error, never a silent rounding.
std::optional<std::int64_t> parseFixed(std::string_view text, int scale);

/// Writes a count of cents the way the CF-e writes money: "1234.50", "-0.05".
std::string formatCents(std::int64_t cents);

/// Gross value of an item line in cents: quantity (10^-4 units) times unit price (10^-3 units),
/// rounded to the cent with ties away from zero. Empty when the result does not fit.
std::optional<std::int64_t> lineValueCents(std::int64_t quantityE4, std::int64_t priceE3);

} // namespace balcor::satemu
