#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include <compare>
#include <string_view>

namespace balcor {

/// A calendar date and time of day with microsecond resolution, held either as a local wall-clock
/// time or as a UTC instant (the back office sends both forms, and the fiscal flows keep them
/// apart).
class DateTime
{
public:
    /// An invalid value; records use std::optional<DateTime> for absence, so this is only a
    /// placeholder.
    DateTime() = default;

    /// microsecond is 0..999999 within the second.
    static DateTime local(QDate date, int hour, int minute, int second, int microsecond = 0);
    static DateTime utc(QDate date, int hour, int minute, int second, int microsecond = 0);
    /// From a QDateTime (millisecond precision); a UTC or offset QDateTime gives a UTC value.
    static DateTime fromQDateTime(const QDateTime &value);
    /// The current local wall-clock time, with microseconds.
    static DateTime nowLocal();

    /// Reads ISO 8601: a date (YYYY-MM-DD), optionally T or a blank and a time (hh, hh:mm or
    /// hh:mm:ss with an optional decimal fraction), optionally Z or a numeric offset (±hh, ±hhmm,
    /// ±hh:mm). With Z or an offset the result is the UTC instant; without, a local time.
    /// Throws FormatError on anything else.
    static DateTime parseIso8601(std::string_view text);

    bool isValid() const { return m_date.isValid(); }
    bool isUtc() const { return m_utc; }
    QDate date() const { return m_date; }
    int hour() const;
    int minute() const;
    int second() const;
    /// 0..999999 within the second.
    int microsecond() const;

    /// The same instant as a UTC value (a local value is interpreted in the system's time zone;
    /// a wall-clock time skipped by a daylight-saving jump lands as far past the jump).
    DateTime toUtc() const;
    /// The same instant as a local wall-clock value.
    DateTime toLocal() const;
    /// Millisecond-precision QDateTime (Qt::UTC or Qt::LocalTime).
    QDateTime toQDateTime() const;
    /// Microseconds since 1970-01-01T00:00:00Z of the instant this value denotes (0 when invalid).
    qint64 toMicrosecondsSinceEpoch() const;

    /// The back office's text form: "YYYY-MM-DD hh:mm:ss.mmm", then three more digits when the
    /// sub-millisecond part is not zero, then "Z" for a UTC value. Empty when invalid.
    QString toApiText() const;
    /// ISO 8601 with "T", microseconds and "Z" for UTC values (for diagnostics and round trips).
    QString toIsoText() const;

    /// Field-wise equality: the same wall-clock fields and the same local/UTC form.
    friend bool operator==(const DateTime &, const DateTime &) = default;

private:
    DateTime(QDate date, qint64 microOfDay, bool utc);

    QDate m_date;
    qint64 m_microOfDay = 0;
    bool m_utc = false;
};

} // namespace balcor
