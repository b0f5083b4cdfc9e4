#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace balcor::satemu {

/// A wall-clock time as the device prints it (local time, no zone). Differences are taken as if
/// the wall clock were uniform, which is what the 30-minute cancellation window means to a shop.
struct CivilTime
{
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;

    /// Seconds since 1970-01-01 00:00:00 of the same wall clock.
    std::int64_t toSeconds() const;
    static CivilTime fromSeconds(std::int64_t seconds);

    /// AAAAMMDDHHMMSS, the timeStamp of the answers.
    std::string stamp() const;
    std::string date() const { return stamp().substr(0, 8); } ///< AAAAMMDD (dEmi)
    std::string time() const { return stamp().substr(8); } ///< HHMMSS (hEmi)
    std::string yearMonth() const { return stamp().substr(2, 4); } ///< AAMM of the access key

    /// Reads AAAAMMDDHHMMSS; empty for anything else or an impossible date.
    static std::optional<CivilTime> parseStamp(std::string_view text);
    /// The machine's local time now.
    static CivilTime localNow();
};

} // namespace balcor::satemu
