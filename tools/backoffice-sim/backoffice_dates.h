#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace balcor::sim {

/// How a date-time is written in the JSON that the back office sends. It is not consistent
/// about zones, and the demo data mixes the forms on purpose so that clients meet all of them.
enum class DateStyle {
    LocalOffset, // 2026-12-15T14:07:09.000-03:00
    Utc, // 2026-12-15T17:07:09.000Z
    NoZone, // 2026-12-15T14:07:09 (a local wall-clock time)
};

QString backofficeDateText(const QDateTime &value, DateStyle style = DateStyle::LocalOffset);

/// Reads the single form clients send (sales filter, emission_at, canceled_at):
/// "yyyy-MM-dd HH:mm:ss.zzz", optionally three more digits of microseconds, optionally a final Z
/// for UTC; otherwise it is a local time. Anything else gives nothing.
std::optional<QDateTime> parseClientDate(const QString &text);

/// Reads an ISO 8601 date-time as stored in a sale ("T" or a blank between date and time,
/// optional zone); nothing when it does not parse.
std::optional<QDateTime> parseStoredDate(const QString &text);

} // namespace balcor::sim
