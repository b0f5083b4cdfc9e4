#include "services/number_format.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace balcor {

QString toFixedHalfAwayFromZero(double value, int decimals)
{
    if (decimals < 0 || decimals > 4)
        throw std::invalid_argument("toFixedHalfAwayFromZero: decimals out of range");
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");

    const bool negative = value < 0;
    const double x = std::fabs(value);
    static constexpr double kScale[] = {1, 10, 100, 1000, 10000};
    const double m = kScale[decimals];

    // x*m as the exact sum p + e (fma gives the rounding error of the product exactly), so the
    // tie test below looks at the true scaled value, not at a rounded one.
    const double p = x * m;
    const double e = std::fma(x, m, -p);
    double n = std::floor(p);
    // p - n and (p - n) - 0.5 are exact for every p below 2^52; above, p is an integer already.
    if (p < 4503599627370496.0 && (p - n) - 0.5 >= -e)
        n += 1;

    QString text;
    if (n < 9007199254740992.0) {
        // Below 2^53 the whole number converts exactly; printf's float path is many times slower.
        text = QString::number(static_cast<qint64>(n));
    } else {
        char digits[400];
        std::snprintf(digits, sizeof digits, "%.0f", n);
        text = QString::fromLatin1(digits);
    }
    if (decimals > 0) {
        if (text.size() <= decimals)
            text = QString(decimals + 1 - text.size(), QLatin1Char('0')) + text;
        text.insert(text.size() - decimals, QLatin1Char('.'));
    }
    if (negative)
        text.prepend(QLatin1Char('-'));
    return text;
}

} // namespace balcor
