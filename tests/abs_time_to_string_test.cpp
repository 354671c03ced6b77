// Tests of AbsTimeToString: formats and their defaults, fraction digits with
// rounding and carry, insertion after every seconds field, separators, part
// order and suffix, times before 1970 and beyond the 32-bit range, the
// minimum, and the failures.
#include "brx/osdep/AbsTimeToString.h"

#include <halvane/brx/Exception.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using qo::brx::WideString;
using qo::brx::osdep::AbsTime;
using qo::brx::osdep::AbsTimeToString;

constexpr uint64_t kHalf = uint64_t{1} << 63;
constexpr uint64_t kQuarter = uint64_t{1} << 62;

// Seconds since 1970 (any value of 64 bits) plus a fraction of 2^-64 units.
AbsTime Since1970(int64_t seconds, uint64_t fraction = 0)
{
    // In the braces the fraction comes before the seconds. The fraction counts upward from the
    // whole second also for negative times: Since1970(-1, 3 * kQuarter) is -1 + 0.75, that is a
    // quarter of a second before 1970.
    return AbsTime{fraction, seconds} + qo::brx::osdep::kAbsTimeEpochOffset;
}

// A UTC calendar time, through the platform's own timegm.
AbsTime Utc(int year, int month, int day, int hour, int minute, int second, uint64_t fraction = 0)
{
    // The empty braces zero the fields that are not set below, among them the daylight-saving
    // flag.
    struct tm fields {};
    // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC whatever TZ says, so LocalTimeTest can build its inputs with
    // this function while its own zone is in force. Dates before 1970 give negative seconds.
    return Since1970(static_cast<int64_t>(timegm(&fields)), fraction);
}

// The fraction nearest below x (0 <= x < 1).
uint64_t Fraction(double x) { return static_cast<uint64_t>(x * 18446744073709551616.0); }

// Turns the result into a plain string that can be compared with the literals of the tables. Each
// wide character is cut to one char, which keeps ASCII intact, so expected texts have to stay
// within ASCII.
std::string Narrow(const WideString& text)
{
    std::string result;
    for (const wchar_t* p = text.CStr(); *p != 0; ++p) {
        result.push_back(static_cast<char>(*p));
    }
    return result;
}

// Formats in UTC. By default the date comes first, there is no suffix, and separator 1 puts a
// point before the fraction; the cases below also use 2 for a comma, and 0 and 3 for the decimal
// point of the locale.
std::string Utf(AbsTime t, const wchar_t* date, const wchar_t* time, uint32_t digits, uint8_t timeFirst = 0,
                const wchar_t* suffix = nullptr, uint32_t separator = 1)
{
    return Narrow(AbsTimeToString(t, date, time, digits, /*local=*/0, timeFirst, suffix, separator));
}

// Local time in a fixed zone whose abbreviations are known.
class LocalTimeTest : public ::testing::Test {
protected:
    // The zone is spelled out as a POSIX rule, so the tests don't depend on an installed zone
    // database. The sign counts westward: CET-1 is one hour east of UTC. CEST runs from the last
    // Sunday in March to the last Sunday in October, ending at 03:00.
    void SetUp() override
    {
        // The text behind getenv may change or go away with the setenv below, so it is copied into
        // oldZone first. hadZone keeps an unset TZ apart from an empty one, which TearDown has to
        // restore differently.
        const char* old = std::getenv("TZ");
        hadZone = old != nullptr;
        if (hadZone) {
            oldZone = old;
        }
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // Makes the C library take over the new TZ; local conversions are not all required to look
        // at the variable again themselves.
        tzset();
    }
    // Puts the zone back for the tests that run later in the same process, and calls tzset again
    // because changing the variable alone need not take effect.
    void TearDown() override
    {
        if (hadZone) {
            setenv("TZ", oldZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Formats in local time with the date first and no suffix. Separator 0 selects the locale's
    // decimal point, so an expected fraction such as ".123" relies on LC_NUMERIC being "C".
    static std::string Local(AbsTime t, const wchar_t* date, const wchar_t* time, uint32_t digits)
    {
        return Narrow(AbsTimeToString(t, date, time, digits, /*local=*/1, 0, nullptr, 0));
    }

private:
    bool hadZone = false;
    std::string oldZone;
};

// One row of the tables below. Rows are filled by position, so a change in the order of the fields
// has to be made in every row too.
struct FormatCase {
    // Printed when the row fails; it has no part in the call.
    const char* what;
    AbsTime t;
    const wchar_t* date;
    const wchar_t* time;
    uint32_t digits;
    // Any nonzero value puts the time part first; one row passes 7 to show that it is not compared
    // with 1.
    uint8_t timeFirst;
    const wchar_t* suffix;
    uint32_t separator;
    const char* expected;
};

TEST(AbsTimeToString, FormatsPartsFractionsAndSuffix)
{
    // The fraction 0.1234 rounds down at one, two and three digits (.1, .12, .123), so no row here
    // depends on a carry. The single-digit month, day, hour, minute and second show the zero
    // padding.
    const AbsTime t = Utc(2024, 3, 9, 7, 5, 9, Fraction(0.1234));
    const FormatCase cases[] = {
        {"date and time", t, L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1, "2024-03-09 07:05:09"},
        {"three digits", t, L"%Y-%m-%d", L"%H:%M:%S", 3, 0, nullptr, 1, "2024-03-09 07:05:09.123"},
        {"compact", t, L"%Y%m%d", L"%H%M%S", 3, 0, nullptr, 1, "20240309 070509.123"},
        {"one digit", t, L"", L"%H:%M:%S", 1, 0, nullptr, 1, "07:05:09.1"},
        {"two digits", t, L"", L"%H:%M:%S", 2, 0, nullptr, 1, "07:05:09.12"},
        {"every seconds field", t, L"", L"%S|%H:%M:%S", 3, 0, nullptr, 1, "09.123|07:05:09.123"},
        {"the # flag", t, L"", L"%H:%M:%#S", 2, 0, nullptr, 1, "07:05:09.12"},
        {"no fraction without a seconds field", t, L"", L"%H:%M", 3, 0, nullptr, 1, "07:05"},
        {"a plain S is text", t, L"", L"S%H%MS", 3, 0, nullptr, 1, "S0705S"},
        {"seconds in the date part get none", t, L"%Y %S", L"%H", 2, 0, nullptr, 1, "2024 09 07"},
        {"seconds in the suffix get it", t, L"", L"%H:%M", 1, 0, L"(%S)", 1, "07:05 (09.1)"},
        {"suffix after one blank", t, L"%d", L"%H", 0, 0, L"h", 1, "09 07 h"},
        {"no suffix without a time part", t, L"%Y", L"", 3, 0, L"(%S)", 1, "2024"},
        {"empty suffix adds no blank", t, L"", L"%H", 0, 0, L"", 1, "07"},
        {"time alone, no blank", t, L"", L"%H:%M:%S", 0, 0, nullptr, 1, "07:05:09"},
        {"date alone, no blank", t, L"%Y-%m-%d", L"", 0, 0, nullptr, 1, "2024-03-09"},
        {"time first", t, L"%Y-%m-%d", L"%H:%M:%S", 3, 1, nullptr, 1, "07:05:09.123 2024-03-09"},
        {"time first with suffix", t, L"%d", L"%H", 0, 7, L"h", 1, "07 h 09"},
        {"time first without time", t, L"%Y-%m-%d", L"", 0, 1, nullptr, 1, "2024-03-09"},
        {"both empty", t, L"", L"", 3, 1, L"x", 1, ""},
        {"comma", t, L"", L"%H:%M:%S", 3, 0, nullptr, 2, "07:05:09,123"},
        {"locale point (C)", t, L"", L"%H:%M:%S", 3, 0, nullptr, 0, "07:05:09.123"},
        {"locale point for other kinds", t, L"", L"%H:%M:%S", 3, 0, nullptr, 3, "07:05:09.123"},
        {"UTC has no daylight saving", t, L"", L"%H %Z", 0, 0, nullptr, 1, "07 GMT"},
    };
    // The rows with separators 0 and 3 expect a point, which holds only in a numeric locale that
    // uses one. With a null second argument setlocale merely reports the current locale.
    ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
    for (const FormatCase& c : cases) {
        EXPECT_EQ(Utf(c.t, c.date, c.time, c.digits, c.timeFirst, c.suffix, c.separator), c.expected) << c.what;
    }
}

TEST(AbsTimeToString, RoundsAndCarries)
{
    // Two rules are told apart here. Without digits a tie goes to the even second; minutes have 60
    // seconds, so the parity of the shown second is that of the count since 1970. With digits a
    // tie goes up: 0.125 to two digits is 12.5 hundredths and gives 13, and 0.0625 to three is
    // 62.5 thousandths and gives 63, where ties to even would give 12 and 62. With 0.9996 the
    // 999.6 thousandths become 1000, so the fraction restarts at .000 and the second goes up by
    // one.
    const FormatCase cases[] = {
        // no digits: to the nearest second, ties to the even count since 1970
        {"tie, even second stays", Utc(2024, 3, 9, 12, 0, 0, kHalf), L"", L"%H:%M:%S", 0, 0, nullptr, 1, "12:00:00"},
        {"tie, odd second goes up", Utc(2024, 3, 9, 12, 0, 1, kHalf), L"", L"%H:%M:%S", 0, 0, nullptr, 1, "12:00:02"},
        {"above half", Utc(2024, 3, 9, 12, 0, 0, kHalf + 1), L"", L"%H:%M:%S", 0, 0, nullptr, 1, "12:00:01"},
        {"no digits, 0.9996", Utc(2024, 3, 9, 7, 5, 9, Fraction(0.9996)), L"", L"%H:%M:%S", 0, 0, nullptr, 1,
         "07:05:10"},
        // digits: half up within the digits, a full second carries
        {"0.125 to 2 digits", Utc(2024, 3, 9, 7, 5, 9, uint64_t{1} << 61), L"", L"%S", 2, 0, nullptr, 1, "09.13"},
        {"0.125 to 1 digit", Utc(2024, 3, 9, 7, 5, 9, uint64_t{1} << 61), L"", L"%S", 1, 0, nullptr, 1, "09.1"},
        {"0.0625 to 3 digits", Utc(2024, 3, 9, 7, 5, 9, uint64_t{1} << 60), L"", L"%S", 3, 0, nullptr, 1, "09.063"},
        {"0.9994 keeps the second", Utc(2024, 3, 9, 7, 5, 9, Fraction(0.9994)), L"", L"%H:%M:%S", 3, 0, nullptr, 1,
         "07:05:09.999"},
        {"0.9996 carries", Utc(2024, 3, 9, 7, 5, 9, Fraction(0.9996)), L"", L"%H:%M:%S", 3, 0, nullptr, 1,
         "07:05:10.000"},
        {"0.96 to one digit carries", Utc(2024, 3, 9, 7, 5, 9, Fraction(0.96)), L"", L"%H:%M:%S", 1, 0, nullptr, 1,
         "07:05:10.0"},
        {"carry into the next year", Utc(2024, 12, 31, 23, 59, 59, Fraction(0.9996)), L"%Y-%m-%d", L"%H:%M:%S", 3, 0,
         nullptr, 1, "2025-01-01 00:00:00.000"},
        {"carry reaches the date part too", Utc(2024, 12, 31, 23, 59, 59, Fraction(0.9996)), L"%Y", L"%S", 3, 1,
         nullptr, 1, "00.000 2025"},
        // digits without a time part: no fraction, no carry, the second truncated
        {"truncated without time part", Utc(2024, 3, 9, 7, 5, 9, Fraction(0.9996)), L"%H:%M:%S", L"", 3, 0, nullptr, 1,
         "07:05:09"},
        {"rounded with no digits", Utc(2024, 3, 9, 7, 5, 9, Fraction(0.9996)), L"%H:%M:%S", L"", 0, 0, nullptr, 1,
         "07:05:10"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(Utf(c.t, c.date, c.time, c.digits, c.timeFirst, c.suffix, c.separator), c.expected) << c.what;
    }
}

TEST(AbsTimeToString, BeyondThe32BitSecondsAndBefore1970)
{
    // Negative times are stored as the second below plus a fraction, and rounding works from
    // there. For -1.5 s that is -2 and one half: a tie, and -2 is even, so the result is 23:59:58.
    // For -0.75 s it is -1 and a quarter, which stays at -1, or 23:59:59. INT32_MAX and one half
    // is a tie on an odd second, so it goes up to 2^31, past the 32-bit range.
    const FormatCase cases[] = {
        {"last 32-bit second", Since1970(INT32_MAX), L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1, "2038-01-19 03:14:07"},
        {"first second after it", Since1970(int64_t{1} << 31), L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1,
         "2038-01-19 03:14:08"},
        {"rounding up across it", Since1970(INT32_MAX, kHalf), L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1,
         "2038-01-19 03:14:08"},
        {"with digits across it", Since1970(int64_t{1} << 31, kQuarter), L"%Y-%m-%d", L"%H:%M:%S", 3, 0, nullptr, 1,
         "2038-01-19 03:14:08.250"},
        {"2^32 seconds", Since1970(int64_t{1} << 32), L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1,
         "2106-02-07 06:28:16"},
        {"year 9999", Utc(9999, 12, 31, 23, 59, 59), L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1, "9999-12-31 23:59:59"},
        {"first 32-bit second", Since1970(INT32_MIN), L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1,
         "1901-12-13 20:45:52"},
        {"before the 32-bit range", Since1970(INT32_MIN - int64_t{1}), L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1,
         "1901-12-13 20:45:51"},
        {"the 1904 epoch", AbsTime{0, 0}, L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1, "1904-01-01 00:00:00"},
        // before 1970 with digits: the second below the time and the fraction from it
        {"-0.25 s, 3 digits", Since1970(-1, 3 * kQuarter), L"%Y-%m-%d", L"%H:%M:%S", 3, 0, nullptr, 1,
         "1969-12-31 23:59:59.750"},
        {"-0.25 s, date only", Since1970(-1, 3 * kQuarter), L"%Y-%m-%d", L"", 3, 0, nullptr, 1, "1969-12-31"},
        {"-0.25 s, no digits", Since1970(-1, 3 * kQuarter), L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1,
         "1970-01-01 00:00:00"},
        {"-0.75 s, no digits", Since1970(-1, kQuarter), L"%Y-%m-%d", L"%H:%M:%S", 0, 0, nullptr, 1,
         "1969-12-31 23:59:59"},
        {"-1.5 s, no digits (even)", Since1970(-2, kHalf), L"", L"%H:%M:%S", 0, 0, nullptr, 1, "23:59:58"},
        {"-0.0002 s carries to 1970", Since1970(-1, Fraction(0.9998)), L"%Y-%m-%d", L"%H:%M:%S", 3, 0, nullptr, 1,
         "1970-01-01 00:00:00.000"},
        {"1900 with digits", Utc(1900, 1, 1, 0, 0, 0, kHalf), L"%Y-%m-%d", L"%H:%M:%S", 1, 0, nullptr, 1,
         "1900-01-01 00:00:00.5"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(Utf(c.t, c.date, c.time, c.digits, c.timeFirst, c.suffix, c.separator), c.expected) << c.what;
    }
}

TEST_F(LocalTimeTest, UsesTheZoneAndItsAbbreviation)
{
    // Winter time adds one hour to UTC and the July row below adds two, so the pair covers both
    // halves of the zone's rule and both abbreviations.
    EXPECT_EQ(Local(Utc(2024, 3, 9, 6, 5, 9), L"%Y-%m-%d", L"%H:%M:%S %Z", 0), "2024-03-09 07:05:09 CET");
    EXPECT_EQ(Local(Utc(2024, 7, 1, 10, 0, 0), L"%Y-%m-%d", L"%H:%M:%S %Z", 0), "2024-07-01 12:00:00 CEST");
    EXPECT_EQ(Local(Utc(2024, 3, 9, 6, 5, 9, Fraction(0.1234)), L"%Y%m%d", L"%H%M%S", 3), "20240309 070509.123");
    // ties to even also in local time (a whole number of minutes from UTC)
    EXPECT_EQ(Local(Utc(2024, 3, 9, 11, 0, 0, kHalf), L"", L"%H:%M:%S", 0), "12:00:00");
    EXPECT_EQ(Local(Utc(2024, 3, 9, 11, 0, 1, kHalf), L"", L"%H:%M:%S", 0), "12:00:02");
    // the 2038 boundary in local time
    EXPECT_EQ(Local(Since1970(int64_t{1} << 31), L"%Y-%m-%d", L"%H:%M:%S %Z", 0), "2038-01-19 04:14:08 CET");
    // 182 days after 2038-01-19 is 2038-07-20, which is in summer time: 03:14:08 UTC becomes
    // 05:14:08. The daylight-saving rule is thus tested beyond the 32-bit seconds as well.
    EXPECT_EQ(Local(Since1970((int64_t{1} << 31) + 182 * 86400), L"%Y-%m-%d", L"%H:%M:%S %Z", 0),
              "2038-07-20 05:14:08 CEST");
}

TEST(AbsTimeToString, MinimumIsEmptyWhateverTheFormats)
{
    // The minimum stands for no time at all: it gives an empty text instead of the OutOfRange that
    // its neighbour one unit of 2^-64 above raises.
    const AbsTime minimum = qo::brx::osdep::kAbsTimeMinimum;
    EXPECT_EQ(Utf(minimum, L"%Y-%m-%d", L"%H:%M:%S", 0), "");
    EXPECT_EQ(Utf(minimum, L"text", L"text", 3, 1, L"suffix", 2), "");
    // Null formats and local time don't change the result for the minimum either.
    EXPECT_EQ(Narrow(AbsTimeToString(minimum, nullptr, nullptr, 0, 1, 0, nullptr, 0)), "");
    // Just above it is a real time, far outside any calendar.
    EXPECT_THROW(Utf(minimum + AbsTime{1, 0}, L"%Y", L"", 0), qo::brx::exception::OutOfRange);
}

TEST(AbsTimeToString, RefusesTooManyDigitsAndTimesOutsideTheCalendar)
{
    const AbsTime t = Utc(2024, 3, 9, 7, 5, 9);
    // Three is the largest number of digits accepted; the table below starts at four.
    for (uint32_t digits = 0; digits <= 3; ++digits) {
        EXPECT_NO_THROW(Utf(t, L"%Y", L"%S", digits)) << digits;
    }
    // invalidArgument tells which exception a row expects: InvalidArgument for too many digits,
    // OutOfRange for a time no calendar year can hold. In the last row the seconds less the 1904
    // to 1970 offset are exactly INT64_MIN, the lowest count since 1970 that still fits in 64
    // bits.
    const struct {
        AbsTime t;
        uint32_t digits;
        bool invalidArgument;
    } failures[] = {
        {t, 4, true},
        {t, 0xFFFFFFFFu, true},
        // checked before anything else, also for the minimum
        {qo::brx::osdep::kAbsTimeMinimum, 4, true},
        {qo::brx::osdep::kAbsTimeMaximum, 0, false},
        {qo::brx::osdep::kAbsTimeMaximum, 3, false},
        {AbsTime{0, INT64_MIN + 2082844800}, 0, false},
    };
    for (const auto& f : failures) {
        try {
            // The returned text is of no interest, since the call has to throw. The line after it
            // is reached only when it did not, and records a failure without ending the loop.
            Utf(f.t, L"%Y", L"%S", f.digits);
            ADD_FAILURE() << "no error for digits " << f.digits << " seconds " << f.t.seconds;
        } catch (const qo::brx::exception::Exception& error) {
            // Catching the common base lets one handler check the source name for both kinds of
            // error.
            EXPECT_STREQ(error.SourceFile(), "qo/brx/osdep/AbsTimeToString");
            if (f.invalidArgument) {
                // The cast of a pointer gives null when the exception is of another type, so the
                // check fails with the error's own text instead of throwing.
                EXPECT_NE(dynamic_cast<const qo::brx::exception::InvalidArgument*>(&error), nullptr) << error.what();
            } else {
                EXPECT_NE(dynamic_cast<const qo::brx::exception::OutOfRange*>(&error), nullptr) << error.what();
            }
        }
    }
}

TEST(AbsTimeToString, ExpansionBeyond511BytesIsEmpty)
{
    const AbsTime t = Utc(2024, 3, 9, 7, 5, 9);
    // 511 bytes is the longest expansion returned. One byte more gives an empty text, not a
    // shortened one.
    const std::wstring fits(511, L'a');
    EXPECT_EQ(Utf(t, fits.c_str(), L"", 0), std::string(511, 'a'));
    const std::wstring date(300, L'd');
    // The blank between the parts counts towards the limit: 300 + 1 + 210 is 511 and still fits,
    // while 211 in the next check makes 512. The temporary strings live until the end of the whole
    // expression, so their c_str() stays valid during the call.
    EXPECT_EQ(Utf(t, date.c_str(), std::wstring(210, L't').c_str(), 0).size(), 511u);
    EXPECT_EQ(Utf(t, date.c_str(), std::wstring(211, L't').c_str(), 0), "");
    // the expansion counts, not the format: 170 x "%Y" is 680 bytes
    std::wstring years;
    for (int i = 0; i < 170; ++i) {
        years += L"%Y";
    }
    // The format has just 340 characters, but each "%Y" becomes the four digits of 2024.
    EXPECT_EQ(Utf(t, years.c_str(), L"", 0), "");
    // 254 characters are 127 whole "%Y" fields, or 508 bytes. The length has to be even, or the
    // last field would be cut in two.
    EXPECT_EQ(Utf(t, years.substr(0, 254).c_str(), L"", 0).size(), 508u);
}

// Restores LC_TIME and the locale variables of the environment.
class DefaultFormatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied at once, because a later setlocale call may overwrite the text that the returned
        // pointer refers to.
        oldLocale = std::setlocale(LC_TIME, nullptr);
        // An empty locale name is looked up in LC_ALL, then LC_TIME, then LANG. All three are
        // cleared so that an LC_ALL from outside can't override the LC_TIME a test sets.
        for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
            const char* value = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            saved.push_back({name, value != nullptr, value != nullptr ? value : ""});
            unsetenv(name);
        }
    }
    // Also runs when the test skips itself or fails an ASSERT, so a changed environment or locale
    // doesn't reach later tests.
    void TearDown() override
    {
        for (const Saved& s : saved) {
            if (s.set) {
                setenv(s.name, s.value.c_str(), 1);
            } else {
                unsetenv(s.name);
            }
        }
        // Restores by the saved name, not from the environment, so it doesn't matter that the
        // variables were put back first.
        std::setlocale(LC_TIME, oldLocale.c_str());
    }

private:
    // The name may stay a bare pointer because it refers to string literals. set keeps a variable
    // that was unset apart from one that was empty.
    struct Saved {
        const char* name;
        bool set;
        std::string value;
    };
    std::vector<Saved> saved;
    std::string oldLocale;
};

TEST_F(DefaultFormatTest, NullFormatsSetLcTimeFromTheEnvironment)
{
    const AbsTime t = Utc(2024, 3, 9, 7, 5, 9);
    setenv("LC_TIME", "C.UTF-8", 1);
    // The process starts from "C" while the environment names "C.UTF-8", so the name of the
    // current locale shows whether a call has switched it.
    ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
    // newlocale finds out whether the locale is installed without changing that of the process.
    // Its result is needed for nothing else and is freed again.
    locale_t probe = newlocale(LC_TIME_MASK, "C.UTF-8", nullptr);
    if (probe == nullptr) {
        GTEST_SKIP() << "no C.UTF-8 locale on this machine";
    }
    freelocale(probe);

    // Explicit formats leave the locale alone.
    EXPECT_EQ(Utf(t, L"%Y", L"%S", 0), "2024 09");
    // The environment already names another locale here, so a call that read it would show.
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C");

    // A null date format: "%x" and the environment's LC_TIME, which stays set.
    EXPECT_EQ(Utf(t, nullptr, L"", 0), "03/09/24");
    // The locale's name is the real evidence of the switch, as "C" would give the same
    // month/day/year text.
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C.UTF-8");

    // The call before left "C.UTF-8" set. Without going back to "C" the next check of the name
    // would pass even if the call did nothing to the locale.
    ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
    // "%X" is no seconds field: no fraction is inserted.
    EXPECT_EQ(Utf(t, L"", nullptr, 3), "07:05:09");
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C.UTF-8");

    ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr);
    // Both formats are null and the time comes first, so the defaults follow the part order like
    // explicit formats.
    EXPECT_EQ(Utf(t, nullptr, nullptr, 0, 1), "07:05:09 03/09/24");
    EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C.UTF-8");
}

} // namespace
