#pragma once

#include <QString>

#include <cstdlib>

namespace balcor::sim {

/// Money is kept in cents and quantities in thousandths so that totals add up exactly; these
/// write them as the decimal texts the back office and the SAT documents use.
/// decimalText(1250, 2) is "12.50"; decimalText(-5, 3) is "-0.005".
inline QString decimalText(qint64 scaled, int decimals)
{
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    const qint64 magnitude = std::llabs(scaled);
    QString text
            = (scaled < 0 ? QStringLiteral("-") : QString()) + QString::number(magnitude / scale);
    if (decimals > 0)
        text += QLatin1Char('.')
                + QString::number(magnitude % scale).rightJustified(decimals, QLatin1Char('0'));
    return text;
}

inline QString centsText(qint64 cents)
{
    return decimalText(cents, 2);
}

/// price × quantity (in thousandths), rounded half away from zero to the cent.
inline qint64 lineCents(qint64 unitPriceCents, qint64 qtyMilli)
{
    const qint64 product = unitPriceCents * qtyMilli;
    return product >= 0 ? (product + 500) / 1000 : -((-product + 500) / 1000);
}

} // namespace balcor::sim
