// Date and time text of an AbsTime: the library's format additions (fraction
// of a second, separator, part order, suffix) around one strftime call.
#include "brx/osdep/AbsTimeToString.h"

#include "brx/osdep/IntegerToString.h"
#include <halvane/brx/Exception.h>

#include <clocale>
#include <ctime>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/AbsTimeToString";
constexpr size_t kExpansionBufferBytes = 512;

WideString Separator(uint32_t separatorKind)
{
    if (separatorKind == 1) {
        return WideString(L".");
    }
    if (separatorKind == 2) {
        return WideString(L",");
    }
    const struct lconv* numeric = std::localeconv();
    return WideString(numeric->decimal_point);
}

// The time part with `fractionText` after every "S" that follows "%" or "%#".
WideString WithFractionAfterSeconds(const WideString& format, const WideString& fractionText)
{
    WideString result;
    const wchar_t* text = format.CStr();
    const uint32_t length = format.Length();
    for (uint32_t p = 0; p < length; ++p) {
        result.Append(1, text[p]);
        const bool afterPercent = p >= 1 && text[p - 1] == L'%';
        const bool afterPercentHash = p >= 2 && text[p - 2] == L'%' && text[p - 1] == L'#';
        const bool secondsField = text[p] == L'S' && (afterPercent || afterPercentHash);
        if (secondsField) {
            result.Append(fractionText);
        }
    }
    return result;
}

} // namespace

WideString AbsTimeToString(AbsTime t, const wchar_t* dateFormat, const wchar_t* timeFormat, uint32_t fractionDigits,
                           int32_t local, uint8_t timeFirst, const wchar_t* timeSuffix, uint32_t separatorKind)
{
    if (fractionDigits > 3) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    if (t == kAbsTimeMinimum) {
        return WideString();
    }

    if (dateFormat == nullptr || timeFormat == nullptr) {
        std::setlocale(LC_TIME, "");
    }
    const WideString datePart(dateFormat != nullptr ? dateFormat : L"%x");
    WideString timePart(timeFormat != nullptr ? timeFormat : L"%X");
    if (timeSuffix != nullptr && *timeSuffix != 0 && !timePart.IsEmpty()) {
        timePart.Append(1, L' ');
        timePart.Append(timeSuffix);
    }

    if (fractionDigits >= 1 && !timePart.IsEmpty()) {
        static const uint32_t kScale[] = {1, 10, 100, 1000};
        const uint32_t scale = kScale[fractionDigits];
        double value = 0.5 + t.FractionAsDouble() * scale;
        if (value >= scale) {
            t += AbsTime::FromSeconds(1);
            value = 0.0;
        }
        const WideString digits = IntegerToString(static_cast<uint32_t>(value), 10);
        WideString fractionText = Separator(separatorKind);
        fractionText.Append(fractionDigits - digits.Length(), L'0');
        fractionText.Append(digits);
        timePart = WithFractionAfterSeconds(timePart, fractionText);
    }

    const WideString& first = timeFirst != 0 ? timePart : datePart;
    const WideString& second = timeFirst != 0 ? datePart : timePart;
    WideString combined(first);
    if (!first.IsEmpty() && !second.IsEmpty()) {
        combined.Append(1, L' ');
    }
    combined.Append(second);

    // Seconds since 1970 from the full 64-bit count; a difference that leaves
    // 64 bits is far outside any calendar.
    if (t.seconds < INT64_MIN + kAbsTimeEpochOffset.seconds) {
        QO_THROW(kSource, exception::OutOfRange());
    }
    const AbsTime since1970 = t - kAbsTimeEpochOffset;
    int32_t status = 0;
    // With fraction digits the seconds field is the floor of the value: the
    // whole second from which those digits are measured.
    const int64_t whole = fractionDigits == 0 ? since1970.ToInt64(1, status) : since1970.seconds;
    const time_t clock = static_cast<time_t>(whole);
    struct tm fields {};
    if (local != 0) {
        if (::localtime_r(&clock, &fields) == nullptr) {
            QO_THROW(kSource, exception::OutOfRange());
        }
    } else {
        if (::gmtime_r(&clock, &fields) == nullptr) {
            QO_THROW(kSource, exception::OutOfRange());
        }
        fields.tm_isdst = -1;
    }

    const NarrowString narrowFormat(combined);
    char expansion[kExpansionBufferBytes];
    const size_t produced = ::strftime(expansion, sizeof expansion, narrowFormat.CStr(), &fields);
    // 0 is both "empty" and "did not fit"; either way there is no text.
    if (produced == 0) {
        return WideString();
    }
    return WideString(expansion, expansion + produced);
}

} // namespace osdep
} // namespace brx
} // namespace qo
