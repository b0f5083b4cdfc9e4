#include "models/date_time.h"

#include "models/errors.h"

#include <QTime>

#include <chrono>
#include <string>

namespace balcor {

namespace {

constexpr qint64 kMicrosPerSecond = 1'000'000;
constexpr qint64 kMicrosPerMinute = 60 * kMicrosPerSecond;
constexpr qint64 kMicrosPerHour = 60 * kMicrosPerMinute;
constexpr qint64 kMicrosPerDay = 24 * kMicrosPerHour;
constexpr qint64 kMillisPerDay = kMicrosPerDay / 1000;

bool fieldsValid(QDate date, int hour, int minute, int second, int microsecond)
{
    return date.isValid() && hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0
            && second < 60 && microsecond >= 0 && microsecond < kMicrosPerSecond;
}

qint64 floorDiv(qint64 a, qint64 b)
{
    const qint64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

qint64 epochJulianDay()
{
    static const qint64 day = QDate(1970, 1, 1).toJulianDay();
    return day;
}

/// Cursor over the text being parsed; every accessor fails soft so that the grammar below reads
/// as a sequence of expectations.
class Scanner
{
public:
    explicit Scanner(std::string_view text)
        : m_text(text)
    { }

    bool atEnd() const { return m_pos == m_text.size(); }

    bool accept(char c)
    {
        if (atEnd() || m_text[m_pos] != c) {
            return false;
        }
        ++m_pos;
        return true;
    }

    /// Exactly `count` ASCII digits as a number; -1 when they are not there.
    int digits(int count)
    {
        if (m_text.size() - m_pos < static_cast<size_t>(count)) {
            return -1;
        }
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = m_text[m_pos + static_cast<size_t>(i)];
            if (c < '0' || c > '9') {
                return -1;
            }
            value = value * 10 + (c - '0');
        }
        m_pos += static_cast<size_t>(count);
        return value;
    }

    /// A decimal fraction of any length as microseconds; digits past the sixth are dropped, not
    /// rounded, so that a value never moves into the next second. -1 when there is no digit.
    int fraction()
    {
        int micros = 0;
        int scale = 100'000;
        size_t count = 0;
        while (!atEnd() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            micros += (m_text[m_pos] - '0') * scale;
            scale /= 10;
            ++m_pos;
            ++count;
        }
        return count == 0 ? -1 : micros;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

[[noreturn]] void throwNotIso(std::string_view text)
{
    // Quote enough of the text to recognise it without flooding the diagnostic line.
    constexpr size_t kShown = 64;
    std::string shown(text.substr(0, kShown));
    if (text.size() > kShown) {
        shown += "...";
    }
    throw FormatError("not an ISO 8601 date-time: \"" + shown + "\"");
}

} // namespace

DateTime::DateTime(QDate date, qint64 microOfDay, bool utc)
    : m_date(date)
    , m_microOfDay(microOfDay)
    , m_utc(utc)
{ }

DateTime DateTime::local(QDate date, int hour, int minute, int second, int microsecond)
{
    if (!fieldsValid(date, hour, minute, second, microsecond)) {
        return {};
    }
    return {date,
            hour * kMicrosPerHour + minute * kMicrosPerMinute + second * kMicrosPerSecond
                    + microsecond,
            false};
}

DateTime DateTime::utc(QDate date, int hour, int minute, int second, int microsecond)
{
    DateTime value = local(date, hour, minute, second, microsecond);
    value.m_utc = value.isValid();
    return value;
}

DateTime DateTime::fromQDateTime(const QDateTime &value)
{
    if (!value.isValid()) {
        return {};
    }
    const bool isLocal = value.timeSpec() == Qt::LocalTime;
    const QDateTime normalized = isLocal ? value : value.toUTC();
    const QTime time = normalized.time();
    return isLocal
            ? local(normalized.date(), time.hour(), time.minute(), time.second(),
                    time.msec() * 1000)
            : utc(normalized.date(), time.hour(), time.minute(), time.second(), time.msec() * 1000);
}

DateTime DateTime::nowLocal()
{
    // QDateTime stops at milliseconds; take the clock in microseconds and let Qt do only the zone.
    using namespace std::chrono;
    const qint64 micros
            = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const qint64 millis = floorDiv(micros, 1000);
    const auto subMilli = static_cast<int>(micros - millis * 1000);
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime);
    const QTime time = now.time();
    return local(now.date(), time.hour(), time.minute(), time.second(),
                 time.msec() * 1000 + subMilli);
}

DateTime DateTime::parseIso8601(std::string_view text)
{
    Scanner in(text);
    const int year = in.digits(4);
    if (year < 0 || !in.accept('-')) {
        throwNotIso(text);
    }
    const int month = in.digits(2);
    if (month < 0 || !in.accept('-')) {
        throwNotIso(text);
    }
    const int day = in.digits(2);
    const QDate date(year, month, day);
    // QDate has no year 0, so "0000-..." is refused here along with impossible days.
    if (day < 0 || !date.isValid()) {
        throwNotIso(text);
    }
    if (in.atEnd()) {
        return local(date, 0, 0, 0);
    }

    if (!in.accept('T') && !in.accept(' ')) {
        throwNotIso(text);
    }
    int minute = 0;
    int second = 0;
    int micro = 0;
    const int hour = in.digits(2);
    if (hour < 0 || hour > 23) {
        throwNotIso(text);
    }
    if (in.accept(':')) {
        minute = in.digits(2);
        if (minute < 0 || minute > 59) {
            throwNotIso(text);
        }
        if (in.accept(':')) {
            second = in.digits(2);
            if (second < 0 || second > 59) {
                throwNotIso(text);
            }
            if (in.accept('.')) {
                micro = in.fraction();
                if (micro < 0) {
                    throwNotIso(text);
                }
            }
        }
    }
    if (in.atEnd()) {
        return local(date, hour, minute, second, micro);
    }

    qint64 offsetMicros = 0;
    if (in.accept('Z')) {
        // The instant as written.
    } else if (const bool west = in.accept('-'); west || in.accept('+')) {
        const qint64 sign = west ? -1 : 1;
        const int offsetHours = in.digits(2);
        if (offsetHours < 0 || offsetHours > 23) {
            throwNotIso(text);
        }
        int offsetMinutes = 0;
        if (!in.atEnd()) {
            in.accept(':');
            offsetMinutes = in.digits(2);
            if (offsetMinutes < 0 || offsetMinutes > 59) {
                throwNotIso(text);
            }
        }
        offsetMicros = sign * (offsetHours * kMicrosPerHour + offsetMinutes * kMicrosPerMinute);
    } else {
        throwNotIso(text);
    }
    if (!in.atEnd()) {
        throwNotIso(text);
    }

    // Local time minus its offset is UTC; the shift can move the value into a neighbouring day.
    const qint64 wallMicros = hour * kMicrosPerHour + minute * kMicrosPerMinute
            + second * kMicrosPerSecond + micro - offsetMicros;
    const qint64 dayShift = floorDiv(wallMicros, kMicrosPerDay);
    return {date.addDays(dayShift), wallMicros - dayShift * kMicrosPerDay, true};
}

int DateTime::hour() const
{
    return static_cast<int>(m_microOfDay / kMicrosPerHour);
}

int DateTime::minute() const
{
    return static_cast<int>(m_microOfDay % kMicrosPerHour / kMicrosPerMinute);
}

int DateTime::second() const
{
    return static_cast<int>(m_microOfDay % kMicrosPerMinute / kMicrosPerSecond);
}

int DateTime::microsecond() const
{
    return static_cast<int>(m_microOfDay % kMicrosPerSecond);
}

DateTime DateTime::toUtc() const
{
    if (!isValid() || m_utc) {
        return *this;
    }
    QDateTime converted = toQDateTime();
    if (converted.isValid()) {
        converted = converted.toUTC();
    } else {
        // A wall-clock time skipped by a daylight-saving jump does not exist (Qt calls it
        // invalid); read it with the offset in force before the jump, which puts it as far past
        // the jump as it was written past its start.
        const qint64 wallMillis
                = QDateTime(m_date, QTime(hour(), minute(), second(), microsecond() / 1000),
                            Qt::UTC)
                          .toMSecsSinceEpoch();
        const qint64 offsetBefore
                = QDateTime::fromMSecsSinceEpoch(wallMillis - kMillisPerDay, Qt::LocalTime)
                          .offsetFromUtc();
        converted = QDateTime::fromMSecsSinceEpoch(wallMillis - offsetBefore * 1000, Qt::UTC);
    }
    if (!converted.isValid()) {
        return {};
    }
    // Time zone offsets are whole seconds, so the sub-millisecond part QDateTime drops is carried
    // over unchanged.
    const QTime time = converted.time();
    return utc(converted.date(), time.hour(), time.minute(), time.second(),
               time.msec() * 1000 + microsecond() % 1000);
}

DateTime DateTime::toLocal() const
{
    if (!isValid() || !m_utc) {
        return *this;
    }
    const QDateTime converted = toQDateTime().toLocalTime();
    if (!converted.isValid()) {
        return {};
    }
    const QTime time = converted.time();
    return local(converted.date(), time.hour(), time.minute(), time.second(),
                 time.msec() * 1000 + microsecond() % 1000);
}

QDateTime DateTime::toQDateTime() const
{
    if (!isValid()) {
        return {};
    }
    return {m_date, QTime(hour(), minute(), second(), microsecond() / 1000),
            m_utc ? Qt::UTC : Qt::LocalTime};
}

qint64 DateTime::toMicrosecondsSinceEpoch() const
{
    if (!isValid()) {
        return 0;
    }
    const DateTime instant = toUtc();
    if (!instant.isValid()) {
        return 0;
    }
    return (instant.m_date.toJulianDay() - epochJulianDay()) * kMicrosPerDay + instant.m_microOfDay;
}

QString DateTime::toApiText() const
{
    if (!isValid()) {
        return {};
    }
    QString text
            = QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d.%03d", m_date.year(), m_date.month(),
                                m_date.day(), hour(), minute(), second(), microsecond() / 1000);
    if (microsecond() % 1000 != 0) {
        text += QString::asprintf("%03d", microsecond() % 1000);
    }
    if (m_utc) {
        text += QLatin1Char('Z');
    }
    return text;
}

QString DateTime::toIsoText() const
{
    if (!isValid()) {
        return {};
    }
    QString text
            = QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d.%06d", m_date.year(), m_date.month(),
                                m_date.day(), hour(), minute(), second(), microsecond());
    if (m_utc) {
        text += QLatin1Char('Z');
    }
    return text;
}

} // namespace balcor
