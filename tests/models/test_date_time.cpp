/*
 * Checks how DateTime reads, writes and converts moments held to the microsecond, either as local
 * wall-clock time or as UTC. The first tests go through tables of accepted and refused texts, then
 * the two output formats and the range checks of the factories. Equality covers the form as well
 * as the fields, so local and UTC values have to be converted before they can match. The
 * DateTimeZone tests need a known system zone: their fixture pins it once, then skips where the
 * zone cannot be had.
 */
#include "models/date_time.h"
#include "models/errors.h"
#include "support/process_control.h"

#include <gtest/gtest.h>

#include <QTimeZone>

#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>

namespace balcor {

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// DateTime. The suffix tells apart two values whose fields agree but whose form does not. A
// refused value prints as "<invalid> local", since it does not count as UTC.
void PrintTo(const DateTime &value, std::ostream *out)
{
    *out << (value.isValid() ? value.toIsoText().toStdString() : std::string("<invalid>"))
         << (value.isUtc() ? "" : " local");
}

} // namespace balcor

namespace {

using balcor::DateTime;
using balcor::FormatError;

// Leaves out-of-range fields alone: QDate(2024, 2, 30) is simply an invalid date, and the factory
// under test has to refuse it. The last argument is in microseconds, so half a second is 500000.
DateTime local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0)
{
    return DateTime::local(QDate(y, mo, d), h, mi, s, us);
}

DateTime utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int us = 0)
{
    return DateTime::utc(QDate(y, mo, d), h, mi, s, us);
}

// The expected value also fixes the form: a text without a zone has to give a local value, one
// with a zone a UTC value.
struct ParseCase
{
    const char *text;
    DateTime expected;
};

TEST(DateTimeParse, AcceptsEveryFormOfTheIsoSubset)
{
    // An offset is subtracted to reach UTC: 14:07:09+05:30 becomes 08:37:09, and 14:07+0545
    // becomes 08:22. Cutting the fraction means that .9999999 stays at 999999 microseconds and
    // does not carry into the next second.
    const ParseCase cases[] = {
            {"2024-03-05", local(2024, 3, 5)},
            {"2024-02-29", local(2024, 2, 29)},
            {"2024-03-05T14", local(2024, 3, 5, 14)},
            {"2024-03-05 14", local(2024, 3, 5, 14)},
            {"2024-03-05T14:07", local(2024, 3, 5, 14, 7)},
            {"2024-03-05 14:07:09", local(2024, 3, 5, 14, 7, 9)},
            {"2024-03-05T00:00:00", local(2024, 3, 5)},
            {"2024-03-05T23:59:59", local(2024, 3, 5, 23, 59, 59)},
            // Fractions of any length: kept to the microsecond, cut (not rounded) beyond it.
            {"2024-03-05T14:07:09.5", local(2024, 3, 5, 14, 7, 9, 500000)},
            {"2024-03-05T14:07:09.000", local(2024, 3, 5, 14, 7, 9)},
            {"2024-03-05T14:07:09.123", local(2024, 3, 5, 14, 7, 9, 123000)},
            {"2024-03-05T14:07:09.000001", local(2024, 3, 5, 14, 7, 9, 1)},
            {"2024-03-05T14:07:09.123456", local(2024, 3, 5, 14, 7, 9, 123456)},
            {"2024-03-05T14:07:09.9999999", local(2024, 3, 5, 14, 7, 9, 999999)},
            {"2024-03-05T14:07:09.12345678901234567890", local(2024, 3, 5, 14, 7, 9, 123456)},
            // A zone makes it a UTC instant.
            {"2024-03-05T14:07:09Z", utc(2024, 3, 5, 14, 7, 9)},
            {"2024-03-05 14:07:09.25Z", utc(2024, 3, 5, 14, 7, 9, 250000)},
            {"2024-03-05T14Z", utc(2024, 3, 5, 14)},
            {"2024-03-05T14:07:09.000-03:00", utc(2024, 3, 5, 17, 7, 9)},
            {"2024-03-05T14:07:09-0300", utc(2024, 3, 5, 17, 7, 9)},
            {"2024-03-05T14:07:09-03", utc(2024, 3, 5, 17, 7, 9)},
            {"2024-03-05T14:07:09+00:00", utc(2024, 3, 5, 14, 7, 9)},
            {"2024-03-05T14:07:09-00:00", utc(2024, 3, 5, 14, 7, 9)},
            {"2024-03-05T14:07:09+05:30", utc(2024, 3, 5, 8, 37, 9)},
            {"2024-03-05T14:07+0545", utc(2024, 3, 5, 8, 22)},
            {"2024-03-05T14:07:09.123456-03:00", utc(2024, 3, 5, 17, 7, 9, 123456)},
            // The offset can move the instant into another day, month or year.
            {"2024-03-05T01:00:00+03:00", utc(2024, 3, 4, 22)},
            {"2024-03-01T00:30:00+01:00", utc(2024, 2, 29, 23, 30)},
            {"2024-12-31T23:30:00-01:00", utc(2025, 1, 1, 0, 30)},
            {"2024-03-05T22:00:00.5-02:00", utc(2024, 3, 6, 0, 0, 0, 500000)},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        // Guards the table itself: a mistyped expected value would be invalid, and comparing
        // against it would say nothing about the parser.
        ASSERT_TRUE(c.expected.isValid());
        EXPECT_EQ(DateTime::parseIso8601(c.text), c.expected);
    }
}

// The closing check passes an explicit length of 15, that is ten characters of date, the NUL and
// four of junk. Built from a plain C string, the view would end at the NUL and the text would pass
// as a good date.
TEST(DateTimeParse, RejectsEverythingElse)
{
    // Beyond plain nonsense, the rows mark the edges of the subset. A zone needs at least an hour
    // before it and a fraction needs seconds; fields have their full width, the letters T and Z
    // are upper case, and nothing may precede or follow the text. Impossible values such as 31
    // April, 24:00 or second 60 are refused and not rolled over.
    const char *const cases[] = {
            "",
            " ",
            "abc",
            "2024",
            "2024-03",
            "2024-3-5",
            "24-03-05",
            "20240305",
            "2024/03/05",
            "05/03/2024",
            " 2024-03-05",
            "2024-03-05 ",
            "2024-03-05x",
            "2024-03-05Z",
            "2024-03-05-03:00",
            "2024-00-10",
            "2024-13-01",
            "2024-04-31",
            "2023-02-29",
            "2024-03-00",
            "0000-01-01",
            "2024-03-05T",
            "2024-03-05t14:07",
            "2024-03-05_14:07",
            "2024-03-05T1",
            "2024-03-05T24:00",
            "2024-03-05T14:60",
            "2024-03-05T14:07:60",
            "2024-03-05T14:7",
            "2024-03-05T14:07:9",
            "2024-03-05T14:",
            "2024-03-05T14:07:",
            "2024-03-05T14.5",
            "2024-03-05T14:07.5",
            "2024-03-05T14:07:09.",
            "2024-03-05T14:07:09,5",
            "2024-03-05T14:07:09.5.",
            "2024-03-05T14:07:09z",
            "2024-03-05T14:07:09 Z",
            "2024-03-05T14:07:09ZZ",
            "2024-03-05T14:07:09Z ",
            "2024-03-05T14:07:09Zjunk",
            "2024-03-05T14:07:09+3",
            "2024-03-05T14:07:09+03:0",
            "2024-03-05T14:07:09+03:",
            "2024-03-05T14:07:09+030",
            "2024-03-05T14:07:09+03:00:00",
            "2024-03-05T14:07:09+24:00",
            "2024-03-05T14:07:09+03:60",
            "2024-03-05T14:07:09 -03:00",
            "2024-03-05T14:07:09-",
            "2024-03-05T14:07:09+-03",
            "+2024-03-05",
            "2024-03-05T14:07:09\n",
    };
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(DateTime::parseIso8601(text), FormatError);
    }
    // An embedded NUL must not end the text early.
    EXPECT_THROW(DateTime::parseIso8601(std::string_view("2024-03-05\0junk", 15)), FormatError);
}

TEST(DateTimeParse, ErrorQuotesTheText)
{
    // Caught by hand because the message is checked too. FAIL() leaves the test if nothing was
    // thrown, and an exception of another type is not caught here, so GoogleTest reports it.
    try {
        DateTime::parseIso8601("05/03/2024");
        FAIL() << "no error";
    } catch (const FormatError &error) {
        EXPECT_STREQ(error.what(), "not an ISO 8601 date-time: \"05/03/2024\"");
    }
}

// The two texts expected for one value. The API form puts a space between day and time; the ISO
// form has a T and six fraction digits throughout.
struct TextCase
{
    DateTime value;
    const char *apiText;
    const char *isoText;
};

TEST(DateTimeText, ApiTextHasMillisecondsAndMicrosecondsOnlyWhenPresent)
{
    // The API text grows from three to six fraction digits only when something below the
    // millisecond is left: 120000 microseconds give .120, but 123 give .000123. The year is padded
    // to four digits, so 987 reads 0987.
    const TextCase cases[] = {
            {local(2024, 3, 5), "2024-03-05 00:00:00.000", "2024-03-05T00:00:00.000000"},
            {local(2024, 3, 5, 14, 7, 9, 120000), "2024-03-05 14:07:09.120",
             "2024-03-05T14:07:09.120000"},
            {local(2024, 3, 5, 14, 7, 9, 123), "2024-03-05 14:07:09.000123",
             "2024-03-05T14:07:09.000123"},
            {local(2024, 3, 5, 14, 7, 9, 123456), "2024-03-05 14:07:09.123456",
             "2024-03-05T14:07:09.123456"},
            {utc(2024, 3, 5, 17, 7, 9), "2024-03-05 17:07:09.000Z", "2024-03-05T17:07:09.000000Z"},
            {utc(2024, 3, 5, 17, 7, 9, 1), "2024-03-05 17:07:09.000001Z",
             "2024-03-05T17:07:09.000001Z"},
            {utc(987, 12, 31, 23, 59, 59, 999999), "0987-12-31 23:59:59.999999Z",
             "0987-12-31T23:59:59.999999Z"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.apiText);
        EXPECT_EQ(c.value.toApiText(), QString::fromLatin1(c.apiText));
        EXPECT_EQ(c.value.toIsoText(), QString::fromLatin1(c.isoText));
        // The ISO text reads back to the very same value, zone form included.
        EXPECT_EQ(DateTime::parseIso8601(c.value.toIsoText().toStdString()), c.value);
    }
    // An invalid value has no API text: the result is empty, with no placeholder in it.
    EXPECT_TRUE(DateTime().toApiText().isEmpty());
}

TEST(DateTimeValue, FactoriesRefuseOutOfRangeFields)
{
    EXPECT_FALSE(DateTime().isValid());
    // The invalid QDate has to be noticed by the factory, since the time fields are all in range
    // here.
    EXPECT_FALSE(local(2024, 2, 30).isValid());
    EXPECT_FALSE(local(2024, 3, 5, 24).isValid());
    EXPECT_FALSE(local(2024, 3, 5, -1).isValid());
    EXPECT_FALSE(local(2024, 3, 5, 0, 60).isValid());
    EXPECT_FALSE(local(2024, 3, 5, 0, 0, 60).isValid());
    // One past the largest value, 999999. It is refused and not carried over into the next second.
    EXPECT_FALSE(utc(2024, 3, 5, 0, 0, 0, 1000000).isValid());
    EXPECT_FALSE(utc(2024, 3, 5, 0, 0, 0, -1).isValid());
    // A refused value does not keep the UTC form it was asked for.
    EXPECT_FALSE(utc(2024, 3, 5, 0, 0, 0, -1).isUtc());

    const DateTime value = utc(2024, 3, 5, 14, 7, 9, 123456);
    EXPECT_EQ(value.date(), QDate(2024, 3, 5));
    EXPECT_EQ(value.hour(), 14);
    EXPECT_EQ(value.minute(), 7);
    EXPECT_EQ(value.second(), 9);
    EXPECT_EQ(value.microsecond(), 123456);
    // The same wall-clock fields are not the same value in the other form.
    EXPECT_NE(value, local(2024, 3, 5, 14, 7, 9, 123456));
}

TEST(DateTimeValue, MicrosecondsSinceEpochOfUtcValues)
{
    EXPECT_EQ(utc(1970, 1, 1).toMicrosecondsSinceEpoch(), 0);
    EXPECT_EQ(utc(1970, 1, 1, 0, 0, 0, 1).toMicrosecondsSinceEpoch(), 1);
    // One microsecond before the epoch is -1: the count runs on below zero without a jump or a
    // rounding towards it.
    EXPECT_EQ(utc(1969, 12, 31, 23, 59, 59, 999999).toMicrosecondsSinceEpoch(), -1);
    // 5 March 2024 is day 19787 after the epoch, or 1709596800 seconds; 17:07:09 adds 61629,
    // giving 1709658429. The last six digits are the microseconds.
    EXPECT_EQ(utc(2024, 3, 5, 17, 7, 9, 123456).toMicrosecondsSinceEpoch(),
              Q_INT64_C(1709658429123456));
}

TEST(DateTimeValue, FromQDateTime)
{
    // QTime counts milliseconds, so its 250 has to come back as 250000 microseconds.
    const QDate day(2024, 3, 5);
    const QTime time(14, 7, 9, 250);
    EXPECT_EQ(DateTime::fromQDateTime(QDateTime(day, time, Qt::LocalTime)),
              local(2024, 3, 5, 14, 7, 9, 250000));
    EXPECT_EQ(DateTime::fromQDateTime(QDateTime(day, time, Qt::UTC)),
              utc(2024, 3, 5, 14, 7, 9, 250000));
    // DateTime knows two forms only, so a fixed offset is turned into UTC: 14:07:09 at -03:00
    // becomes 17:07:09.
    EXPECT_EQ(DateTime::fromQDateTime(QDateTime(day, time, Qt::OffsetFromUTC, -3 * 3600)),
              utc(2024, 3, 5, 17, 7, 9, 250000));
    EXPECT_FALSE(DateTime::fromQDateTime(QDateTime()).isValid());

    // QDateTime holds milliseconds, so the way back loses the rest: 250999 microseconds are cut to
    // 250 ms and not rounded to 251.
    const QDateTime back = utc(2024, 3, 5, 14, 7, 9, 250999).toQDateTime();
    // Checked separately because QDateTime compares instants: the equality on the next line would
    // also hold for the same moment in another zone.
    EXPECT_EQ(back.timeSpec(), Qt::UTC);
    EXPECT_EQ(back, QDateTime(day, time, Qt::UTC));
    EXPECT_EQ(local(2024, 3, 5).toQDateTime().timeSpec(), Qt::LocalTime);
}

/// Conversions through the system time zone, pinned to one with a known history: São Paulo kept
/// daylight saving (-02:00 in summer) until 2019 and has been -03:00 all year since.
class DateTimeZone : public ::testing::Test
{
protected:
    // Runs once, before the first test of this fixture. The zone belongs to the whole process and
    // is not put back afterwards.
    static void SetUpTestSuite()
    {
#ifdef Q_OS_WIN
        // The C runtime of Windows reads TZ only in its own "BRT3" form, with the rules of the
        // United States for summer time: it cannot name São Paulo. A TZ left in the environment
        // (Wine hands the Unix one on) would make local time UTC; without it the runtime and Qt
        // ask the system, whose zone the runner sets for the whole process.
        qunsetenv("TZ");
        _tzset();
#else
        qputenv("TZ", "America/Sao_Paulo");
        // Makes the C runtime read TZ again; changing the environment alone does not promise that
        // a zone already in use is replaced.
        tzset();
#endif
    }

    // A skip here also keeps the test body from running. Without the zone's data, the expected
    // offsets would fail for reasons that have nothing to do with DateTime.
    void SetUp() override
    {
        if (!QTimeZone(QByteArrayLiteral("America/Sao_Paulo")).isValid()) {
            GTEST_SKIP() << "no time zone database";
        }
#ifdef Q_OS_WIN
        // The offset is in seconds, so -03:00 is -10800. This looks at the present offset only;
        // whether past summer times are known is asked separately, by the tests that need them.
        if (QDateTime::currentDateTime().offsetFromUtc() != -3 * 3600) {
            GTEST_SKIP() << "the system's time zone is not São Paulo's: on Windows only the "
                            "system's zone can be pinned (under Wine: TZ=America/Sao_Paulo)";
        }
#endif
    }

    /// Under Wine the Unix zone becomes the Windows zone of today's rules (-03:00, no summer
    /// time: Qt names it America/Buenos_Aires), so São Paulo's past summer times are not there.
    static bool pastSummerTimesUnknown()
    {
        return balcor::test::runningUnderWine();
    }
};

TEST_F(DateTimeZone, LocalToUtcAndBackKeepMicroseconds)
{
    struct Case
    {
        DateTime local;
        DateTime utc;
    };
    // All at -03:00, so UTC is three hours ahead: 22:30 on 5 March is 01:30 on 6 March, and the
    // last row moves into the next year. The odd microseconds show a conversion that passes
    // through milliseconds and loses them.
    const Case cases[] = {
            {local(2024, 3, 5, 14, 7, 9, 123456), utc(2024, 3, 5, 17, 7, 9, 123456)},
            {local(2024, 3, 5, 22, 30, 0, 999), utc(2024, 3, 6, 1, 30, 0, 999)},
            {local(2024, 12, 31, 23, 59, 59, 999999), utc(2025, 1, 1, 2, 59, 59, 999999)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.local.toIsoText().toStdString());
        EXPECT_EQ(c.local.toUtc(), c.utc);
        EXPECT_EQ(c.utc.toLocal(), c.local);
        // The two forms differ as values but denote one instant, so their counts since the epoch
        // have to agree.
        EXPECT_EQ(c.local.toMicrosecondsSinceEpoch(), c.utc.toMicrosecondsSinceEpoch());
        // Converting to the form a value already has changes nothing.
        EXPECT_EQ(c.utc.toUtc(), c.utc);
        EXPECT_EQ(c.local.toLocal(), c.local);
    }
    // Invalid stays invalid in both directions, so a caller can check once after converting.
    EXPECT_FALSE(DateTime().toUtc().isValid());
    EXPECT_FALSE(DateTime().toLocal().isValid());
}

TEST_F(DateTimeZone, OffsetOfTheDateNotOfToday)
{
    if (pastSummerTimesUnknown())
        GTEST_SKIP() << "Wine's zone for TZ=America/Sao_Paulo has no summer time of 2018";
    // Summer time of 2018: the offset of that date applies, not today's.
    EXPECT_EQ(local(2018, 1, 15, 12).toUtc(), utc(2018, 1, 15, 14));
    EXPECT_EQ(utc(2018, 1, 15, 14).toLocal(), local(2018, 1, 15, 12));
    // July of the same year is outside summer time: 12:00 is 15:00 UTC, where in January it was
    // 14:00. One fixed offset could not satisfy both halves.
    EXPECT_EQ(local(2018, 7, 15, 12).toUtc(), utc(2018, 7, 15, 15));
    EXPECT_EQ(utc(2018, 7, 15, 15).toLocal(), local(2018, 7, 15, 12));
}

TEST_F(DateTimeZone, WallClockTimesAroundDaylightSavingJumps)
{
    if (pastSummerTimesUnknown())
        GTEST_SKIP() << "Wine's zone for TZ=America/Sao_Paulo has no summer time of 2018-2019";
    // 2018-11-04 00:00 jumped to 01:00: 00:30 never happened on the wall clock. It is read with
    // the offset before the jump (-03:00), as the same distance past the jump.
    const DateTime skipped = local(2018, 11, 4, 0, 30, 0, 250);
    // 00:30 read at -03:00 is 03:30 UTC.
    EXPECT_EQ(skipped.toUtc(), utc(2018, 11, 4, 3, 30, 0, 250));
    // After the jump the offset is -02:00, so 03:30 UTC shows as 01:30. A skipped time therefore
    // does not return to itself, and code must not count on the round trip there.
    EXPECT_EQ(skipped.toUtc().toLocal(), local(2018, 11, 4, 1, 30, 0, 250));
    EXPECT_EQ(skipped.toMicrosecondsSinceEpoch(), skipped.toUtc().toMicrosecondsSinceEpoch());

    // 2019-02-17 00:00 went back to 2019-02-16 23:00: 23:30 happened twice; either is right.
    const DateTime twice = local(2019, 2, 16, 23, 30).toUtc();
    // The first 23:30 was still at -02:00, which is 01:30 UTC; the second was at -03:00, which is
    // 02:30 UTC.
    EXPECT_TRUE(twice == utc(2019, 2, 17, 1, 30) || twice == utc(2019, 2, 17, 2, 30))
            << twice.toIsoText().toStdString();
    // Whichever of the two was chosen, the way back has to show 23:30 again.
    EXPECT_EQ(twice.toLocal(), local(2019, 2, 16, 23, 30));
}

TEST_F(DateTimeZone, ParsedOffsetAndLocalTextDenoteTheSameInstant)
{
    // The written offset equals the pinned zone's, so both texts mean 17:07:09 UTC. One becomes a
    // UTC value and the other a local one, hence the conversion on one side before each
    // comparison.
    const DateTime withOffset = DateTime::parseIso8601("2024-03-05T14:07:09.000-03:00");
    const DateTime wallClock = DateTime::parseIso8601("2024-03-05 14:07:09");
    EXPECT_TRUE(withOffset.isUtc());
    EXPECT_FALSE(wallClock.isUtc());
    EXPECT_EQ(wallClock.toUtc(), withOffset);
    EXPECT_EQ(withOffset.toLocal(), wallClock);
}

TEST_F(DateTimeZone, NowIsLocalWithMicroseconds)
{
    // The two readings enclose the one under test, so no tolerance has to be guessed and a slow
    // machine does not make the test fail.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    const DateTime now = DateTime::nowLocal();
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(now.isValid());
    EXPECT_FALSE(now.isUtc());
    // Integer division drops the microseconds, bringing the value to the same whole milliseconds
    // as the readings around it; otherwise a reading in the same millisecond could look later than
    // the second one.
    const qint64 millis = now.toMicrosecondsSinceEpoch() / 1000;
    EXPECT_GE(millis, before);
    EXPECT_LE(millis, after);
}

} // namespace
