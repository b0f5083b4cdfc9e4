#pragma once

#include <QString>

#include <cstddef>

namespace balcor {

/// Writes value with exactly `decimals` digits after a point (0..4), rounding the exact binary
/// value of the double to the nearest, ties away from zero: 0.125 gives 0.13, while 1.005 gives
/// 1.00 because the double nearest to 1.005 lies below it. NaN gives "NaN", infinities
/// "Infinity"/"-Infinity"; a negative value keeps its minus sign even when it rounds to zero.
QString toFixedHalfAwayFromZero(double value, int decimals);

/// Room that writeFixedHalfAwayFromZero() may need: the digits of the largest double, a sign, a
/// point and four decimals.
constexpr std::size_t kFixedTextCapacity = 416;
/// The same text as toFixedHalfAwayFromZero(), as Latin-1 into `text` (kFixedTextCapacity
/// bytes), without allocating; returns its length.
std::size_t writeFixedHalfAwayFromZero(double value, int decimals, char *text);

} // namespace balcor
