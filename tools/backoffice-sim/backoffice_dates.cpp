#include "backoffice_dates.h"

#include <QRegularExpression>
#include <QTimeZone>

#include <cstdlib>

namespace balcor::sim {

QString backofficeDateText(const QDateTime &value, DateStyle style)
{
    switch (style) {
    case DateStyle::Utc:
        return value.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + QLatin1Char('Z');
    case DateStyle::NoZone:
        return value.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    case DateStyle::LocalOffset:
        break;
    }
    const QDateTime local = value.toLocalTime();
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
            + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
            + QString::number(minutes / 60).rightJustified(2, QLatin1Char('0')) + QLatin1Char(':')
            + QString::number(minutes % 60).rightJustified(2, QLatin1Char('0'));
}

std::optional<QDateTime> parseClientDate(const QString &text)
{
    static const QRegularExpression form(QStringLiteral(
            "^(\\d{4})-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{3})(\\d{3})?(Z)?$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(),
                     match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(),
                     match.captured(6).toInt(), match.captured(7).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const bool utc = !match.captured(9).isEmpty();
    const QDateTime value = utc ? QDateTime(date, time, QTimeZone::utc()) : QDateTime(date, time);
    if (!value.isValid())
        return std::nullopt;
    return value;
}

std::optional<QDateTime> parseStoredDate(const QString &text)
{
    QString normalized = text;
    if (normalized.size() > 10 && normalized.at(10) == QLatin1Char(' '))
        normalized[10] = QLatin1Char('T');
    QDateTime value = QDateTime::fromString(normalized, Qt::ISODateWithMs);
    if (!value.isValid())
        value = QDateTime::fromString(normalized, Qt::ISODate);
    if (!value.isValid())
        return std::nullopt;
    return value;
}

} // namespace balcor::sim
