#include "services/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace balcor {

std::size_t writeFixedHalfAwayFromZero(double value, int decimals, char *text)
{
    if (decimals < 0 || decimals > 4)
        throw std::invalid_argument("toFixedHalfAwayFromZero: decimals out of range");
    const auto literal = [text](std::string_view word) {
        std::copy(word.begin(), word.end(), text);
        return word.size();
    };
    if (std::isnan(value))
        return literal("NaN");
    if (std::isinf(value))
        return literal(value < 0 ? "-Infinity" : "Infinity");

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

    char digits[400];
    int length = 0;
    if (n < 9007199254740992.0) {
        // Below 2^53 the whole number converts exactly; printf's float path is many times slower.
        const auto result = std::to_chars(digits, digits + sizeof digits, static_cast<qint64>(n));
        length = int(result.ptr - digits);
    } else {
        length = std::snprintf(digits, sizeof digits, "%.0f", n);
    }
    char *out = text;
    if (negative)
        *out++ = '-';
    if (decimals > 0) {
        // At least one integer digit: 0.05 is "0" "05", not "" "05".
        const int integerDigits = length > decimals ? length - decimals : 0;
        if (integerDigits == 0)
            *out++ = '0';
        out = std::copy(digits, digits + integerDigits, out);
        *out++ = '.';
        for (int pad = length; pad < decimals; ++pad)
            *out++ = '0';
        out = std::copy(digits + integerDigits, digits + length, out);
    } else {
        out = std::copy(digits, digits + length, out);
    }
    return std::size_t(out - text);
}

QString toFixedHalfAwayFromZero(double value, int decimals)
{
    // Written on the stack and converted once: a document formats thousands of these.
    char text[kFixedTextCapacity];
    return QString::fromLatin1(text, qsizetype(writeFixedHalfAwayFromZero(value, decimals, text)));
}

} // namespace balcor
