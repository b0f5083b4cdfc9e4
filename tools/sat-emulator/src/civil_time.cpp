#include "civil_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace balcor::satemu {

namespace chr = std::chrono;

std::int64_t CivilTime::toSeconds() const
{
    const chr::sys_days days {chr::year {year} / chr::month {static_cast<unsigned>(month)}
                              / chr::day {static_cast<unsigned>(day)}};
    const std::int64_t daySeconds = ((std::int64_t {hour} * 60) + minute) * 60 + second;
    return static_cast<std::int64_t>(days.time_since_epoch().count()) * 86400 + daySeconds;
}

CivilTime CivilTime::fromSeconds(std::int64_t seconds)
{
    const chr::sys_seconds point {chr::seconds {seconds}};
    const auto days = chr::floor<chr::days>(point);
    const chr::year_month_day date {days};
    const chr::hh_mm_ss clock {point - days};
    CivilTime result;
    result.year = static_cast<int>(date.year());
    result.month = static_cast<int>(static_cast<unsigned>(date.month()));
    result.day = static_cast<int>(static_cast<unsigned>(date.day()));
    result.hour = static_cast<int>(clock.hours().count());
    result.minute = static_cast<int>(clock.minutes().count());
    result.second = static_cast<int>(clock.seconds().count());
    return result;
}

std::string CivilTime::stamp() const
{
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute,
                  second);
    return text;
}

std::optional<CivilTime> CivilTime::parseStamp(std::string_view text)
{
    if (text.size() != 14)
        return std::nullopt;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    const auto number = [&](std::size_t pos, std::size_t len) {
        int value = 0;
        for (std::size_t i = pos; i < pos + len; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    CivilTime t;
    t.year = number(0, 4);
    t.month = number(4, 2);
    t.day = number(6, 2);
    t.hour = number(8, 2);
    t.minute = number(10, 2);
    t.second = number(12, 2);
    const chr::year_month_day date {chr::year {t.year} / chr::month {static_cast<unsigned>(t.month)}
                                    / chr::day {static_cast<unsigned>(t.day)}};
    if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59)
        return std::nullopt;
    return t;
}

CivilTime CivilTime::localNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local {};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    CivilTime t;
    t.year = local.tm_year + 1900;
    t.month = local.tm_mon + 1;
    t.day = local.tm_mday;
    t.hour = local.tm_hour;
    t.minute = local.tm_min;
    t.second = local.tm_sec;
    return t;
}

} // namespace balcor::satemu
