// Integers as digit text in a base from 2 to 36: the library's only
// number-to-text routine.
#pragma once

#include <halvane/brx/StringBase.h>

#include <cstdint>
#include <type_traits>

namespace qo {
namespace brx {
namespace osdep {

// The wide digit for d in base; raises UnableToConvert unless 2 <= base <= 36
// and d < base.
wchar_t DigitToChar(uint32_t digit, uint32_t base);

// Digits without leading zeros, sign, prefix or padding; upper-case letters.
// Raises UnableToConvert for base 0, 1 or above 36, and when the value needs
// more than 32 digits (a 64-bit value in a small base).
template <typename Unsigned, typename = std::enable_if_t<std::is_unsigned_v<Unsigned>>>
WideString IntegerToString(Unsigned value, uint32_t base);

// Negative values get a "-" in base 10 only; in other bases the 32 bits are
// written as the two's-complement pattern.
WideString IntegerToString(int32_t value, uint32_t base);

extern template WideString IntegerToString<unsigned int>(unsigned int, uint32_t);
extern template WideString IntegerToString<unsigned long>(unsigned long, uint32_t);
extern template WideString IntegerToString<unsigned long long>(unsigned long long, uint32_t);

} // namespace osdep
} // namespace brx
} // namespace qo
