// Tests of AbsTime: 128-bit arithmetic and ordering on the two halves (carry,
// borrow, wrap-around, sign), the constants, the wall clock, the fraction as a
// double and the rounding modes of ToInt32.
#include "brx/osdep/AbsTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <ostream>
#include <vector>

namespace qo {
namespace brx {
namespace osdep {
// Readable failure messages.
void PrintTo(const AbsTime& t, std::ostream* out)
{
    *out << "{seconds " << t.seconds << ", fraction 0x" << std::hex << t.fraction << std::dec << "}";
}
} // namespace osdep
} // namespace brx
} // namespace qo

namespace {

using qo::brx::osdep::AbsTime;

constexpr uint64_t kHalf = uint64_t{1} << 63;
constexpr uint64_t kQuarter = uint64_t{1} << 62;
constexpr uint64_t kThreeQuarters = kHalf + kQuarter;

// whole + fraction / 2^64, with the fraction always counted upward.
constexpr AbsTime At(int64_t whole, uint64_t fraction = 0) { return AbsTime{fraction, whole}; }

TEST(AbsTimeArithmetic, CarriesAndBorrowsBetweenTheHalves)
{
    struct Case {
        AbsTime a, b, sum, difference;
    };
    const Case cases[] = {
        // the carry out of the fraction reaches the seconds
        {At(0, UINT64_MAX), At(0, 1), At(1), At(0, UINT64_MAX - 1)},
        {At(5, kHalf), At(7, kHalf), At(13), At(-2)},
        // a borrow from the seconds, also across zero
        {At(1), At(0, 1), At(1, 1), At(0, UINT64_MAX)},
        {At(0), At(0, 1), At(0, 1), At(-1, UINT64_MAX)},
        // -2.5 - (2.5 + 2^-64) = -5 - 2^-64
        {At(-3, kHalf), At(2, kHalf + 1), At(0, 1), At(-6, UINT64_MAX)},
        // -0.25 + -0.75 = -1 and -0.25 - -0.75 = 0.5
        {At(-1, kThreeQuarters), At(-1, kQuarter), At(-1), At(0, kHalf)},
        // two's-complement wrap-around at both ends
        {qo::brx::osdep::kAbsTimeMaximum, At(0, 1), qo::brx::osdep::kAbsTimeMinimum, At(INT64_MAX, UINT64_MAX - 1)},
        {qo::brx::osdep::kAbsTimeMinimum, At(0, 1), At(INT64_MIN, 1), qo::brx::osdep::kAbsTimeMaximum},
        {At(INT64_MAX), At(1), At(INT64_MIN), At(INT64_MAX - 1)},
        {At(INT64_MIN), At(-1), At(INT64_MAX), At(INT64_MIN + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a) + " and " + ::testing::PrintToString(c.b));
        EXPECT_EQ(c.a + c.b, c.sum);
        EXPECT_EQ(c.b + c.a, c.sum);
        EXPECT_EQ(c.a - c.b, c.difference);
        EXPECT_EQ(c.sum - c.b, c.a);
        EXPECT_EQ(c.difference + c.b, c.a);
        AbsTime accumulated = c.a;
        accumulated += c.b;
        EXPECT_EQ(accumulated, c.sum);
        accumulated -= c.b;
        EXPECT_EQ(accumulated, c.a);
    }
}

TEST(AbsTimeArithmetic, OrderIsThatOfTheSigned128BitValue)
{
    // Strictly ascending.
    const std::vector<AbsTime> ascending = {
        qo::brx::osdep::kAbsTimeMinimum,
        At(INT64_MIN, UINT64_MAX),
        At(-2, kHalf),
        At(-1),
        At(-1, UINT64_MAX), // -2^-64
        At(0),
        At(0, 1),
        At(0, kHalf),
        At(0, UINT64_MAX),
        At(1),
        qo::brx::osdep::kAbsTimeEpochOffset,
        At(INT64_MAX),
        qo::brx::osdep::kAbsTimeMaximum,
    };
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            const AbsTime& a = ascending[i];
            const AbsTime& b = ascending[j];
            SCOPED_TRACE(::testing::PrintToString(a) + " against " + ::testing::PrintToString(b));
            EXPECT_EQ(a < b, i < j);
            EXPECT_EQ(a > b, i > j);
            EXPECT_EQ(a <= b, i <= j);
            EXPECT_EQ(a >= b, i >= j);
            EXPECT_EQ(a == b, i == j);
            EXPECT_EQ(a != b, i != j);
        }
    }
}

TEST(AbsTimeConstants, HaveTheirFixedValues)
{
    EXPECT_EQ(qo::brx::osdep::kAbsTimeEpochOffset.seconds, 2082844800);
    EXPECT_EQ(qo::brx::osdep::kAbsTimeEpochOffset.fraction, 0u);
    EXPECT_EQ(qo::brx::osdep::kAbsTimeMinimum.seconds, INT64_MIN);
    EXPECT_EQ(qo::brx::osdep::kAbsTimeMinimum.fraction, 0u);
    EXPECT_EQ(qo::brx::osdep::kAbsTimeMaximum.seconds, INT64_MAX);
    EXPECT_EQ(qo::brx::osdep::kAbsTimeMaximum.fraction, UINT64_MAX);
    EXPECT_EQ(AbsTime::FromSeconds(-7), At(-7));
    // 1904 to 1970: 66 years, 17 of them leap years.
    EXPECT_EQ(qo::brx::osdep::kAbsTimeEpochOffset.seconds, (66 * 365 + 17) * int64_t{86400});
}

TEST(AbsTimeNow, LiesBetweenTwoReadingsOfTheClock)
{
    struct timespec before {
    }, after{};
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &before), 0);
    const AbsTime now = AbsTime::Now();
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &after), 0);

    const int64_t offset = qo::brx::osdep::kAbsTimeEpochOffset.seconds;
    // Nanoseconds to 2^-64 units, rounded down by a margin for the double step.
    auto lower = At(static_cast<int64_t>(before.tv_sec) + offset,
                    static_cast<uint64_t>(before.tv_nsec / 1e9 * 18446744073709551616.0 * (1 - 1e-12)));
    auto upper = At(static_cast<int64_t>(after.tv_sec) + offset + 1);
    EXPECT_LE(lower, now);
    EXPECT_LT(now, upper);
    // Far beyond 2038 on no machine that runs these tests, but certainly after it began.
    EXPECT_GT(now.seconds, offset + 1700000000);
}

TEST(AbsTimeFraction, AsDoubleFromTheTwoWords)
{
    struct Case {
        uint64_t fraction;
        double expected;
    };
    const Case cases[] = {
        {0, 0.0},
        {kHalf, 0.5},
        {kQuarter, 0.25},
        {kThreeQuarters, 0.75},
        {1, 5.421010862427522e-20},                  // 2^-64, from the low word alone
        {uint64_t{1} << 32, 2.3283064365386963e-10}, // 2^-32
        {0x8000000080000000u, 0.5 + 1.1641532182693481e-10},
        // the largest fraction whose double is more than 2^-52 below one
        {0 - (uint64_t{1} << 13), 1.0 - 4.440892098500626e-16},
        // within 2^-52 of one, or rounding to one: 0
        {0 - (uint64_t{1} << 12), 0.0},
        {0 - (uint64_t{1} << 11), 0.0},
        {UINT64_MAX, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fraction);
        EXPECT_EQ(At(12, c.fraction).FractionAsDouble(), c.expected);
        // The seconds, also negative ones, play no part.
        EXPECT_EQ(At(-12, c.fraction).FractionAsDouble(), c.expected);
    }
}

TEST(AbsTimeToInt32, RoundsByMode)
{
    struct Case {
        AbsTime t;
        int32_t mode;
        int32_t expected;
    };
    const Case cases[] = {
        // 1: to nearest, ties to even, symmetric around zero
        {At(2, kHalf), 1, 2},
        {At(3, kHalf), 1, 4},
        {At(2, kHalf + 1), 1, 3},
        {At(3, kHalf - 1), 1, 3},
        {At(-3, kHalf), 1, -2}, // -2.5
        {At(-4, kHalf), 1, -4}, // -3.5
        {At(-3, kHalf - 1), 1, -3},
        {At(-3, kHalf + 1), 1, -2},
        {At(0, kHalf), 1, 0},
        {At(-1, kHalf), 1, 0},          // -0.5
        {At(-1, kQuarter), 1, -1},      // -0.75
        {At(-1, kThreeQuarters), 1, 0}, // -0.25
        {At(7), 1, 7},
        // 2: toward zero
        {At(2, kThreeQuarters), 2, 2},
        {At(-3, kQuarter), 2, -2}, // -2.75
        {At(-1, 1), 2, 0},
        {At(-5), 2, -5},
        // 3: toward +infinity
        {At(2, 1), 3, 3},
        {At(2), 3, 2},
        {At(-3, kQuarter), 3, -2},
        {At(-1, kHalf), 3, 0},
        {At(0, 1), 3, 1},
        // 4: toward -infinity
        {At(2, UINT64_MAX), 4, 2},
        {At(-3, kQuarter), 4, -3},
        {At(-1, UINT64_MAX), 4, -1},
        {At(-2), 4, -2},
        // the 32-bit limits themselves are in range
        {At(INT32_MAX), 1, INT32_MAX},
        {At(INT32_MAX, kHalf - 1), 1, INT32_MAX},
        {At(INT32_MIN), 4, INT32_MIN},
        {At(INT32_MIN - int64_t{1}, kHalf), 1, INT32_MIN}, // -2^31 - 0.5: ties to even
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.t) + " mode " + std::to_string(c.mode));
        int32_t status = 0;
        EXPECT_EQ(c.t.ToInt32(c.mode, status), c.expected);
        EXPECT_EQ(status, 0);
        int32_t wideStatus = 0;
        EXPECT_EQ(c.t.ToInt64(c.mode, wideStatus), c.expected);
        EXPECT_EQ(wideStatus, 0);
    }
}

TEST(AbsTimeToInt32, ReportsTheFirstProblemAndReturnsTheLowBits)
{
    struct Case {
        AbsTime t;
        int32_t mode;
        int32_t statusIn;
        int32_t expected;
        int32_t statusOut;
    };
    const Case cases[] = {
        // unknown modes truncate toward zero and say so
        {At(2, kThreeQuarters), 0, 0, 2, -50003},
        {At(-3, kQuarter), 5, 0, -2, -50003},
        {At(-3, kQuarter), -1, 0, -2, -50003},
        // outside the signed 32-bit range: the low 32 bits
        {At(INT32_MAX, kHalf), 1, 0, INT32_MIN, -50175},
        {At(INT32_MAX, 1), 3, 0, INT32_MIN, -50175},
        {At(INT32_MIN - int64_t{1}, kQuarter), 1, 0, INT32_MAX, -50175},
        {At(INT32_MIN), 4, 0, INT32_MIN, 0},
        {At(INT32_MIN, kHalf), 4, 0, INT32_MIN, 0},
        {At(INT32_MIN - int64_t{1}), 2, 0, INT32_MAX, -50175},
        {At((int64_t{1} << 32) + 5), 2, 0, 5, -50175},
        {At(-(int64_t{1} << 32) - 5), 2, 0, -5, -50175},
        {At(INT64_MAX, 1), 3, 0, 0, -50175},
        // the first problem is kept, also one the caller brought in
        {At(int64_t{1} << 32), 9, 0, 0, -50003},
        {At(int64_t{1} << 32), 1, -7, 0, -7},
        {At(3), 9, -7, 3, -7},
        // a non-negative status stays as it was when nothing is wrong
        {At(3), 1, 42, 3, 42},
        {At(int64_t{1} << 40), 1, 42, 0, -50175},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.t) + " mode " + std::to_string(c.mode));
        int32_t status = c.statusIn;
        EXPECT_EQ(c.t.ToInt32(c.mode, status), c.expected);
        EXPECT_EQ(status, c.statusOut);
    }
}

TEST(AbsTimeToInt64, KeepsSecondsBeyondThe32BitRange)
{
    int32_t status = 0;
    EXPECT_EQ(At(int64_t{1} << 40, kHalf).ToInt64(1, status), int64_t{1} << 40);
    EXPECT_EQ(At((int64_t{1} << 40) + 1, kHalf).ToInt64(1, status), (int64_t{1} << 40) + 2);
    EXPECT_EQ(At(-(int64_t{1} << 40), kQuarter).ToInt64(2, status), -(int64_t{1} << 40) + 1);
    EXPECT_EQ(At(INT64_MIN, 1).ToInt64(4, status), INT64_MIN);
    EXPECT_EQ(At(INT64_MAX, kHalf).ToInt64(2, status), INT64_MAX);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(At(INT64_MAX, kHalf + 1).ToInt64(1, status), INT64_MIN);
    EXPECT_EQ(status, -50175);
}

} // namespace
