#include "brx/osdep/IntegerToString.h"

namespace qo {
namespace brx {
namespace osdep {

// The scratch array holds the 32 digits of a 32-bit value in base 2.
static_assert(sizeof(unsigned int) == 4 && sizeof(uint32_t) == 4, "the unsigned form is for 32-bit values");

namespace {
constexpr const char* kSource = "qo/brx/osdep/IntegerToString";
constexpr wchar_t kDigits[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
} // namespace

wchar_t DigitToChar(uint32_t digit, uint32_t base)
{
    if (base < 2 || base > 36 || digit >= base) {
        QO_THROW(kSource, exception::UnableToConvert());
    }
    return kDigits[digit];
}

template <typename Unsigned, typename>
WideString IntegerToString(Unsigned value, uint32_t base)
{
    if (base == 0) {
        QO_THROW(kSource, exception::UnableToConvert());
    }
    // Filled from the back; the last element stays the terminator, so 32
    // digits fit: a 32-bit value in base 2.
    wchar_t scratch[33] = {};
    wchar_t* position = scratch + 32;
    do {
        if (position == scratch) {
            QO_THROW(kSource, exception::UnableToConvert());
        }
        --position;
        *position = DigitToChar(static_cast<uint32_t>(value % base), base);
        value /= base;
    } while (value != 0);
    return WideString(static_cast<const wchar_t*>(position));
}

template WideString IntegerToString<unsigned int>(unsigned int, uint32_t);
template WideString IntegerToString<unsigned long>(unsigned long, uint32_t);
template WideString IntegerToString<unsigned long long>(unsigned long long, uint32_t);

WideString IntegerToString(int32_t value, uint32_t base)
{
    if (base == 10 && value < 0) {
        WideString text(L"-");
        text.Append(IntegerToString(0u - static_cast<uint32_t>(value), 10));
        return text;
    }
    return IntegerToString(static_cast<uint32_t>(value), base);
}

} // namespace osdep
} // namespace brx
} // namespace qo
