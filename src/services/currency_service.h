#pragma once

#include <QString>

namespace balcor {

/// Money for display.
class CurrencyService
{
public:
    CurrencyService() = delete;
    /// "R$" and the value with two decimals and a point, no grouping: 1234.5 gives "R$1234.50".
    static QString toCurrency(double value);
};

} // namespace balcor
