// Tests of integer text: digits in every base from 2 to 36, the signed form's
// minus sign (base 10 only) and two's-complement patterns, the single digit
// of DigitToChar, and the refused bases and overlong values.
#include "brx/osdep/IntegerToString.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using qo::brx::WideString;
using qo::brx::exception::UnableToConvert;
using qo::brx::osdep::DigitToChar;
using qo::brx::osdep::IntegerToString;

// The length is passed along, so a stray L'\0' or a wrong Length() in the result makes the
// comparison fail instead of being cut off at the terminator.
std::wstring Text(const WideString& s) { return std::wstring(s.CStr(), s.Length()); }

TEST(IntegerToStringTest, UnsignedValuesInEveryBase)
{
    struct Case {
        uint32_t value;
        uint32_t base;
        const wchar_t* text;
    };
    // Zero must still give one digit, not empty text. 1295 is 35 * 36 + 35, the largest two-digit
    // value in base 36. The base 2 rows with bit 31 set need 32 digits, the most a 32-bit value
    // can take.
    const Case cases[] = {
        {0, 2, L"0"},
        {0, 10, L"0"},
        {0, 36, L"0"},
        {255, 16, L"FF"},
        {10, 2, L"1010"},
        {35, 36, L"Z"},
        {36, 36, L"10"},
        {1295, 36, L"ZZ"},
        {7, 8, L"7"},
        {8, 8, L"10"},
        {4101, 10, L"4101"},
        {0xFFFFFFFFu, 2, L"11111111111111111111111111111111"},
        {0xFFFFFFFFu, 16, L"FFFFFFFF"},
        {0xFFFFFFFFu, 10, L"4294967295"},
        {0xFFFFFFFFu, 36, L"1Z141Z3"},
        {0x80000000u, 2, L"10000000000000000000000000000000"},
        {1000000, 10, L"1000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
        EXPECT_EQ(c.text, Text(IntegerToString(c.value, c.base)));
        // Every 32-bit unsigned type gives the same digits.
        EXPECT_EQ(c.text, Text(IntegerToString(static_cast<unsigned long>(c.value), c.base)));
        // Widening adds only zero high bits, which must not show up as leading digits.
        EXPECT_EQ(c.text, Text(IntegerToString(static_cast<unsigned long long>(c.value), c.base)));
    }
}

TEST(IntegerToStringTest, SignedValues)
{
    struct Case {
        int32_t value;
        uint32_t base;
        const wchar_t* text;
    };
    // INT32_MIN is the edge of the minus sign form: its magnitude 2147483648 does not fit int32_t.
    // In base 36, -10 is written as 4294967286, nine below the 1Z141Z3 of 0xFFFFFFFF, hence
    // 1Z141YU.
    const Case cases[] = {
        {-42, 10, L"-42"},
        {42, 10, L"42"},
        {0, 10, L"0"},
        {INT32_MIN, 10, L"-2147483648"},
        {INT32_MAX, 10, L"2147483647"},
        {-1, 10, L"-1"},
        {-1, 16, L"FFFFFFFF"}, // other bases write the bit pattern
        {-1, 2, L"11111111111111111111111111111111"},
        {INT32_MIN, 16, L"80000000"},
        {-10, 36, L"1Z141YU"},
        {255, 16, L"FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
        // The int32_t argument selects the signed form; the same bits passed as uint32_t would
        // give 4294967254 for -42 in base 10.
        EXPECT_EQ(c.text, Text(IntegerToString(c.value, c.base)));
    }
}

TEST(IntegerToStringTest, DigitToCharUsesTheUpperCaseTable)
{
    const wchar_t table[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (uint32_t digit = 0; digit < 36; ++digit) {
        EXPECT_EQ(table[digit], DigitToChar(digit, 36)) << digit;
    }
    EXPECT_EQ(L'1', DigitToChar(1, 2));
    EXPECT_EQ(L'F', DigitToChar(15, 16));
    struct Refused {
        uint32_t digit;
        uint32_t base;
    };
    // A digit must be below its base and the base within 2 to 36. {2, 2}, {16, 16} and {36, 36}
    // are the first digit too many; {0, 1}, {0, 0} and {0, 37} fail through the base, as digit 0
    // is otherwise valid.
    const Refused refused[] = {{2, 2}, {0, 1}, {0, 0}, {0, 37}, {36, 36}, {16, 16}, {0xFFFFFFFFu, 36}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(std::to_string(r.digit) + " base " + std::to_string(r.base));
        EXPECT_THROW(DigitToChar(r.digit, r.base), UnableToConvert);
    }
}

// Runs the call, checks the fixed parts of the error and returns the source line it was raised
// from, so that callers can tell one refusal from another without knowing line numbers. Any other
// exception type passes through.
int32_t FailureLineOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const UnableToConvert& error) {
        EXPECT_STREQ("Unable to convert.", error.what());
        EXPECT_EQ(0x8ABC7034u, error.GetErrorCode());
        EXPECT_STREQ("qo/brx/osdep/IntegerToString", error.SourceFile());
        EXPECT_GT(error.SourceLine(), 0);
        return error.SourceLine();
    }
    ADD_FAILURE() << "no UnableToConvert raised";
    // Real lines are checked to be above 0, so 0 stands for no refusal.
    return 0;
}

TEST(IntegerToStringTest, InvalidBasesAreRefused)
{
    // Base 0 is refused before any division; 1 and 37 by the digit lookup.
    const int32_t base0 = FailureLineOf([] { IntegerToString(5u, 0); });
    const int32_t base1 = FailureLineOf([] { IntegerToString(5u, 1); });
    const int32_t base37 = FailureLineOf([] { IntegerToString(5u, 37); });
    // Equal lines mean that both bases are refused at the same place, and the next check that base
    // 0 is refused elsewhere.
    EXPECT_EQ(base1, base37);
    EXPECT_NE(base0, base1);
    EXPECT_EQ(base1, FailureLineOf([] { DigitToChar(0, 1); }));
    // Also for zero, whose single digit is still looked up.
    EXPECT_EQ(base0, FailureLineOf([] { IntegerToString(0u, 0); }));
    EXPECT_EQ(base1, FailureLineOf([] { IntegerToString(0u, 1); }));
    // The signed form refuses the same way, also for negative values.
    EXPECT_EQ(base0, FailureLineOf([] { IntegerToString(int32_t{-5}, 0); }));
    EXPECT_EQ(base37, FailureLineOf([] { IntegerToString(int32_t{-5}, 37); }));
    EXPECT_EQ(base1, FailureLineOf([] { IntegerToString(int32_t{-5}, 1); }));
}

TEST(IntegerToStringTest, MoreThanThirtyTwoDigitsAreRefused)
{
    // 32 digits fit the scratch array; a 64-bit value in base 2 needs more.
    EXPECT_EQ(32u, IntegerToString(0xFFFFFFFFull, 2).Length());
    // 2^32 is a one followed by 32 zeros in base 2: 33 digits, one more than fit.
    const int32_t line = FailureLineOf([] { IntegerToString(0x100000000ull, 2); });
    EXPECT_NE(line, FailureLineOf([] { IntegerToString(5u, 0); }));
    EXPECT_NE(line, FailureLineOf([] { IntegerToString(5u, 1); }));
    // The limit counts digits, not the size of the value: the same number takes nine digits in
    // base 16.
    EXPECT_EQ(L"100000000", Text(IntegerToString(0x100000000ull, 16)));
}

} // namespace
