#include "widgets/sale_texts.h"

#include "services/currency_service.h"
#include "services/number_format.h"

#include <charconv>
#include <cmath>

namespace balcor::saletext {

bool isDone(const Sale &sale)
{
    // A sale cancelled here shows so at once, before the back office's status follows.
    return sale.status == QStringLiteral("DONE") && !sale.isCancelled();
}

QString statusText(const Sale &sale)
{
    return isDone(sale) ? QStringLiteral("Realizada") : QStringLiteral("Cancelada");
}

QString customerText(const Sale &sale)
{
    return sale.customerName ? *sale.customerName : QStringLiteral("Venda Balcão");
}

QString heldDateTimeText(const std::optional<DateTime> &value)
{
    if (!value || !value->isValid())
        return {};
    // The wall-clock fields as held; QDateTime would apply the local zone to a UTC value.
    const QDate day = value->date();
    return QStringLiteral("%1/%2/%3 %4:%5:%6")
            .arg(day.day(), 2, 10, QLatin1Char('0'))
            .arg(day.month(), 2, 10, QLatin1Char('0'))
            .arg(day.year(), 4, 10, QLatin1Char('0'))
            .arg(value->hour(), 2, 10, QLatin1Char('0'))
            .arg(value->minute(), 2, 10, QLatin1Char('0'))
            .arg(value->second(), 2, 10, QLatin1Char('0'));
}

QString tableMoneyText(double value)
{
    QString text = CurrencyService::toCurrency(value);
    text.replace(QLatin1Char('.'), QLatin1Char(','));
    return text;
}

QString detailsMoneyText(double value)
{
    QString digits = toFixedHalfAwayFromZero(value, 2);
    digits.replace(QLatin1Char('.'), QLatin1Char(','));
    return QStringLiteral("R$ ") + digits;
}

QString quantityText(double value)
{
    if (!std::isfinite(value))
        return QString::number(value);
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    QString text = QString::fromLatin1(buffer, result.ptr - buffer);
    if (!text.contains(QLatin1Char('.')) && !text.contains(QLatin1Char('e')))
        text += QStringLiteral(".0");
    return text;
}

QString paymentText(const SalePayment &payment)
{
    if (!payment.parcels || *payment.parcels == 1)
        return payment.paymentMethodName;
    return payment.paymentMethodName + QLatin1Char(' ') + QString::number(*payment.parcels)
            + QLatin1Char('x');
}

} // namespace balcor::saletext
