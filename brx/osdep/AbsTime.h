// AbsTime: a point in time as a signed 128-bit fixed-point count of seconds
// since 1904-01-01 00:00:00 UTC, with its arithmetic, the reading of the wall
// clock and the conversions to a fraction and to whole seconds.
#pragma once

#include <cstdint>

namespace qo {
namespace brx {
namespace osdep {

// The value is seconds + fraction / 2^64: `fraction` is the low and `seconds`
// the high half of one signed 128-bit two's-complement number. Comparison,
// addition and subtraction are those of that number and wrap around like it;
// they are done on the two 64-bit halves with a hand-made carry, because the
// 32-bit ARM compiler has no 128-bit integer type.
//
// A time before the epoch keeps a non-negative fraction: -0.25 s is
// {fraction 0.75 x 2^64, seconds -1}.
struct AbsTime {
    uint64_t fraction; // units of 2^-64 s
    int64_t seconds;   // whole seconds since 1904-01-01 00:00:00 UTC (the floor of the value)

    // n whole seconds.
    static constexpr AbsTime FromSeconds(int64_t n) { return AbsTime{0, n}; }

    // The current wall-clock time (CLOCK_REALTIME). The clock's seconds are
    // 64-bit on every target (the build uses 64-bit time_t), so the result
    // stays right after 2038. Raises nothing; a failing clock_gettime (which
    // the platform does not produce for CLOCK_REALTIME) reads as 1970.
    static AbsTime Now();

    // The fraction as a double in [0, 1): h x 2^-32 + l x 2^-64 of its two
    // 32-bit words; a result of 1.0 or more, or within 2^-52 of 1.0
    // (inclusive), gives 0.0.
    double FractionAsDouble() const;

    // Whole seconds rounded by mode: 1 to nearest with ties to even, 2 toward
    // zero, 3 toward +infinity, 4 toward -infinity. Another mode adds nothing
    // and reports -50003; a result outside the signed 32-bit range reports
    // -50175 and the low 32 bits are returned. status is written only with a
    // negative value and only while it is not already negative, so it keeps
    // the first problem.
    int32_t ToInt32(int32_t mode, int32_t& status) const;

    // The same rounding without the 32-bit limit: -50003 for an unknown mode,
    // -50175 when rounding up from the largest seconds value wraps.
    int64_t ToInt64(int32_t mode, int32_t& status) const;
};

static_assert(sizeof(AbsTime) == 16, "AbsTime is one 128-bit value");

constexpr int32_t kAbsTimeBadRoundingMode = -50003;
constexpr int32_t kAbsTimeOutOfRange = -50175;

// Seconds from 1904-01-01 to 1970-01-01: converts between this count and the
// system's count since 1970.
constexpr AbsTime kAbsTimeEpochOffset{0, 2082844800};
// Stands for no time at all (AbsTimeToString gives the empty string).
constexpr AbsTime kAbsTimeMinimum{0, INT64_MIN};
constexpr AbsTime kAbsTimeMaximum{UINT64_MAX, INT64_MAX};

constexpr bool operator==(const AbsTime& a, const AbsTime& b)
{
    return a.seconds == b.seconds && a.fraction == b.fraction;
}
constexpr bool operator!=(const AbsTime& a, const AbsTime& b) { return !(a == b); }
constexpr bool operator<(const AbsTime& a, const AbsTime& b)
{
    return a.seconds < b.seconds || (a.seconds == b.seconds && a.fraction < b.fraction);
}
constexpr bool operator>(const AbsTime& a, const AbsTime& b) { return b < a; }
constexpr bool operator<=(const AbsTime& a, const AbsTime& b) { return !(b < a); }
constexpr bool operator>=(const AbsTime& a, const AbsTime& b) { return !(a < b); }

// Two's-complement wrap-around: the high halves are added as unsigned words.
constexpr AbsTime operator+(const AbsTime& a, const AbsTime& b)
{
    const uint64_t fraction = a.fraction + b.fraction;
    const uint64_t carry = fraction < a.fraction ? 1u : 0u;
    const uint64_t high = static_cast<uint64_t>(a.seconds) + static_cast<uint64_t>(b.seconds) + carry;
    return AbsTime{fraction, static_cast<int64_t>(high)};
}
constexpr AbsTime operator-(const AbsTime& a, const AbsTime& b)
{
    const uint64_t fraction = a.fraction - b.fraction;
    const uint64_t borrow = a.fraction < b.fraction ? 1u : 0u;
    const uint64_t high = static_cast<uint64_t>(a.seconds) - static_cast<uint64_t>(b.seconds) - borrow;
    return AbsTime{fraction, static_cast<int64_t>(high)};
}
inline AbsTime& operator+=(AbsTime& a, const AbsTime& b) { return a = a + b; }
inline AbsTime& operator-=(AbsTime& a, const AbsTime& b) { return a = a - b; }

} // namespace osdep
} // namespace brx
} // namespace qo
