// The wall clock as an AbsTime, and the conversions of an AbsTime to a
// fraction of a second and to rounded whole seconds.
#include "brx/osdep/AbsTime.h"

#include <ctime>

namespace qo {
namespace brx {
namespace osdep {

static_assert(sizeof(time_t) == 8, "the build uses 64-bit time_t on every target");

namespace {

constexpr double kTwoPow32 = 4294967296.0;
constexpr double kTwoPow64 = 18446744073709551616.0;
constexpr uint64_t kHalfSecond = uint64_t{1} << 63;

void Report(int32_t& status, int32_t problem)
{
    if (status >= 0) {
        status = problem;
    }
}

// Truncation toward zero that saturates instead of being undefined: not a
// number and anything below 1 give 0, anything from 2^64 up the largest value.
uint64_t SaturatingToUnsigned(double value)
{
    if (!(value >= 1.0)) {
        return 0;
    }
    if (value >= kTwoPow64) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(value);
}

} // namespace

AbsTime AbsTime::Now()
{
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) {
        now.tv_sec = 0;
        now.tv_nsec = 0;
    }
    // The quotient is the double nearest to the exact fraction; scaling by
    // 2^64 is exact, so only the final truncation drops bits.
    const double part = static_cast<double>(now.tv_nsec) / 1000000000.0;
    return AbsTime{SaturatingToUnsigned(part * kTwoPow64),
                   static_cast<int64_t>(now.tv_sec) + kAbsTimeEpochOffset.seconds};
}

double AbsTime::FractionAsDouble() const
{
    const uint32_t high = static_cast<uint32_t>(fraction >> 32);
    const uint32_t low = static_cast<uint32_t>(fraction);
    const double value = high / kTwoPow32 + low / kTwoPow64;
    // Fractions a hair below one second would print as a full second.
    if (value >= 1.0 || 1.0 - value <= 2.220446049250313e-16) {
        return 0.0;
    }
    return value;
}

int64_t AbsTime::ToInt64(int32_t mode, int32_t& status) const
{
    // w: the value truncated toward zero; rest: |value - w| in units of 2^-64.
    // A negative value with a fraction lies above its seconds field.
    const bool negative = seconds < 0;
    uint64_t w = static_cast<uint64_t>(seconds);
    uint64_t rest = fraction;
    if (negative && fraction != 0) {
        w += 1;
        rest = 0 - fraction;
    }
    const bool positive = !negative && (seconds != 0 || fraction != 0);
    bool awayFromZero = false;
    switch (mode) {
    case 1:
        awayFromZero = rest > kHalfSecond || (rest == kHalfSecond && (w & 1u) != 0);
        break;
    case 2:
        break;
    case 3:
        awayFromZero = positive && rest != 0;
        break;
    case 4:
        awayFromZero = negative && rest != 0;
        break;
    default:
        Report(status, kAbsTimeBadRoundingMode);
        break;
    }
    if (awayFromZero && negative) {
        w -= 1;
    } else if (awayFromZero) {
        if (w == static_cast<uint64_t>(INT64_MAX)) {
            Report(status, kAbsTimeOutOfRange);
        }
        w += 1;
    }
    return static_cast<int64_t>(w);
}

int32_t AbsTime::ToInt32(int32_t mode, int32_t& status) const
{
    int32_t wideStatus = 0;
    const int64_t w = ToInt64(mode, wideStatus);
    if (wideStatus < 0) {
        Report(status, wideStatus);
    }
    if (w < INT32_MIN || w > INT32_MAX) {
        Report(status, kAbsTimeOutOfRange);
    }
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(w)));
}

} // namespace osdep
} // namespace brx
} // namespace qo
