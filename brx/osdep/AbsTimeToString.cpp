// Date and time text of an AbsTime: the library's format additions (fraction
// of a second, separator, part order, suffix) around one strftime call.
#include "brx/osdep/AbsTimeToString.h"

#include "brx/osdep/IntegerToString.h"
#include <halvane/brx/Exception.h>

#include <clocale>
#include <cstddef>
#include <ctime>
#include <cwchar>
#include <string>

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

// Appends the time part (its format, then the suffix after one blank) to
// `out`, with `fractionText` after every "S" that follows "%" or "%#".
void AppendTimePart(std::wstring& out, const wchar_t* format, const wchar_t* suffix, const std::wstring& fractionText)
{
    const std::size_t start = out.size();
    out.append(format);
    if (suffix != nullptr && *suffix != 0) {
        out.push_back(L' ');
        out.append(suffix);
    }
    if (fractionText.empty()) {
        return;
    }
    for (std::size_t p = start; p < out.size(); ++p) {
        const bool afterPercent = p >= start + 1 && out[p - 1] == L'%';
        const bool afterPercentHash = p >= start + 2 && out[p - 2] == L'%' && out[p - 1] == L'#';
        if (out[p] == L'S' && (afterPercent || afterPercentHash)) {
            out.insert(p + 1, fractionText);
            p += fractionText.size();
        }
    }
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
    const wchar_t* const datePart = dateFormat != nullptr ? dateFormat : L"%x";
    const wchar_t* const timePart = timeFormat != nullptr ? timeFormat : L"%X";
    const bool hasDate = *datePart != 0;
    const bool hasTime = *timePart != 0;

    // The fraction: the separator and the digits, inserted after each
    // seconds field of the time part.
    std::wstring fractionText;
    if (fractionDigits >= 1 && hasTime) {
        static const uint32_t kScale[] = {1, 10, 100, 1000};
        const uint32_t scale = kScale[fractionDigits];
        double value = 0.5 + t.FractionAsDouble() * scale;
        if (value >= scale) {
            t += AbsTime::FromSeconds(1);
            value = 0.0;
        }
        const WideString digits = IntegerToString(static_cast<uint32_t>(value), 10);
        const WideString separator = Separator(separatorKind);
        fractionText.assign(separator.CStr(), separator.Length());
        fractionText.append(fractionDigits - digits.Length(), L'0');
        fractionText.append(digits.CStr(), digits.Length());
    }

    // Both parts in one string, built in place: one allocation.
    std::wstring combined;
    combined.reserve(std::wcslen(datePart) + std::wcslen(timePart) +
                     (timeSuffix != nullptr ? std::wcslen(timeSuffix) + 1 : 0) + 1);
    if (timeFirst != 0 && hasTime) {
        AppendTimePart(combined, timePart, timeSuffix, fractionText);
    }
    if (timeFirst == 0 && hasDate) {
        combined.append(datePart);
    }
    if (hasDate && hasTime) {
        combined.push_back(L' ');
    }
    if (timeFirst == 0 && hasTime) {
        AppendTimePart(combined, timePart, timeSuffix, fractionText);
    }
    if (timeFirst != 0 && hasDate) {
        combined.append(datePart);
    }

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

    const NarrowString narrowFormat(combined.data(), combined.data() + combined.size());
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
