#pragma once

#include <QString>

namespace balcor {

/// Writes value with exactly `decimals` digits after a point (0..4), rounding the exact binary
/// value of the double to the nearest, ties away from zero: 0.125 gives 0.13, while 1.005 gives
/// 1.00 because the double nearest to 1.005 lies below it. NaN gives "NaN", infinities
/// "Infinity"/"-Infinity"; a negative value keeps its minus sign even when it rounds to zero.
QString toFixedHalfAwayFromZero(double value, int decimals);

} // namespace balcor
