#include "services/currency_service.h"

#include "services/number_format.h"

namespace balcor {

QString CurrencyService::toCurrency(double value)
{
    return QStringLiteral("R$") + toFixedHalfAwayFromZero(value, 2);
}

} // namespace balcor
