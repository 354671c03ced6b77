// AbsTimeToString: an AbsTime as date and time text through strftime, with a
// fraction of a second after every seconds field, a choice of decimal
// separator, either part optional or first, and a suffix for the time part.
#pragma once

#include "brx/osdep/AbsTime.h"
#include <halvane/brx/StringBase.h>

#include <cstdint>

namespace qo {
namespace brx {
namespace osdep {

// Arguments:
// - dateFormat, timeFormat: strftime formats of the two parts. Null selects
//   the locale's "%x" / "%X" and first sets the process's LC_TIME locale from
//   the environment (setlocale(LC_TIME, "")), which stays set for the whole
//   process. An empty format leaves its part out.
// - fractionDigits 0 to 3: with 1 to 3 and a non-empty time part, the
//   separator and that many digits of the second's fraction (rounded half up;
//   a fraction that rounds to a full second moves the time to the next second
//   and prints zeros) follow every "%S" and "%#S" of the time part, suffix
//   included. Above 3: InvalidArgument.
// - local: non-zero for local time (localtime_r), 0 for UTC (gmtime_r, with
//   tm_isdst -1).
// - timeFirst: non-zero puts the time part before the date part. One blank
//   stands between the two parts when both are non-empty.
// - timeSuffix: appended to a non-empty time part after one blank.
// - separatorKind: 1 ".", 2 ",", otherwise the decimal point of the current
//   LC_NUMERIC locale.
//
// Results:
// - kAbsTimeMinimum ("no time") gives the empty string whatever the formats.
// - With fractionDigits 0 the time is rounded to the nearest second, ties to
//   the even count of seconds since 1970; with fraction digits it is taken to
//   the whole second at or below it (toward -infinity), the second from which
//   the fraction digits are measured. The two therefore always add up to the
//   time truncated to the digits shown, also before 1970: -0.25 s prints as
//   1969-12-31 23:59:59.750 UTC. (For times from 1970 on, this is truncation
//   toward zero.)
// - The calendar fields come from the full 64-bit count of seconds since 1970
//   (time_t is 64-bit on every target), so times before 1901-12-13 and after
//   2038-01-19 03:14:07 UTC print as the true date and time, on the 32-bit
//   controller too. A time whose year the calendar conversion cannot hold
//   (beyond the range of int, for instance kAbsTimeMaximum) raises
//   OutOfRange.
// - An expansion that does not fit the 512-byte strftime buffer (more than
//   511 bytes) gives the empty string, as does one that is empty.
// Errors carry the source "qo/brx/osdep/AbsTimeToString". Text that the
// locale's character set cannot express becomes "?" in the conversions.
WideString AbsTimeToString(AbsTime t, const wchar_t* dateFormat, const wchar_t* timeFormat, uint32_t fractionDigits,
                           int32_t local, uint8_t timeFirst, const wchar_t* timeSuffix, uint32_t separatorKind);

} // namespace osdep
} // namespace brx
} // namespace qo
