// Tests of the overflow guards behind every string size: each guard's
// boundary, the error it raises (class, source, its own line), and the string
// operations that reach each guard with 32-bit counts on every host.
#include "brx/WideStringList.h"
#include <halvane/brx/SafeInteger.h>
#include <halvane/brx/StringBase.h>

#include <gtest/gtest.h>

// The guards are driven here with counts beyond every bound, constants that
// the compiler propagates into the allocation and fill code behind them,
// which the guards never let such a count reach.
#pragma GCC diagnostic ignored "-Walloc-size-larger-than="
#pragma GCC diagnostic ignored "-Waggressive-loop-optimizations"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace {

using qo::brx::NarrowString;
using qo::brx::SafeInteger;
using qo::brx::WideString;
using qo::brx::exception::OutOfRange;

// Runs `call`, which must raise OutOfRange from the guards' source, and
// returns the line it recorded (0 when it did not raise as expected).
int32_t GuardLineOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const OutOfRange& error) {
        EXPECT_STREQ("qo/brx/SafeInteger", error.SourceFile());
        EXPECT_STREQ("Out of range", error.what());
        EXPECT_EQ(0x8ABC7007u, error.GetErrorCode());
        EXPECT_GT(error.SourceLine(), 0);
        return error.SourceLine();
    }
    ADD_FAILURE() << "no OutOfRange raised";
    return 0;
}

struct SumCase {
    uint32_t a;
    uint32_t b;
    bool fits;
};

TEST(SafeIntegerTest, SumFailsExactlyWhenTheTrueSumExceeds32Bits)
{
    const SumCase cases[] = {
        {0, 0, true},
        {0xFFFFFFFEu, 1, true},
        {0xFFFFFFFFu, 0, true},
        {0, 0xFFFFFFFFu, true},
        {0x7FFFFFFFu, 0x80000000u, true},
        {0xFFFFFFFFu, 1, false},
        {1, 0xFFFFFFFFu, false},
        {0x80000000u, 0x80000000u, false},
        {0xFFFFFFFFu, 0xFFFFFFFFu, false},
    };
    for (const SumCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
        uint32_t sum = 0;
        EXPECT_EQ(c.fits, SafeInteger::TryAdd(c.a, c.b, sum));
        if (c.fits) {
            EXPECT_EQ(static_cast<uint64_t>(c.a) + c.b, sum);
            EXPECT_EQ(sum, SafeInteger::Add(c.a, c.b));
        } else {
            GuardLineOf([&] { SafeInteger::Add(c.a, c.b); });
        }
    }
}

TEST(SafeIntegerTest, WideByteSizeFailsFrom0x40000000Elements)
{
    uint32_t bytes = 0;
    EXPECT_TRUE(SafeInteger::TryWideBytes(0x3FFFFFFFu, bytes));
    EXPECT_EQ(0xFFFFFFFCu, bytes);
    EXPECT_EQ(0xFFFFFFFCu, SafeInteger::WideBytes(0x3FFFFFFFu));
    EXPECT_EQ(0u, SafeInteger::WideBytes(0));
    EXPECT_FALSE(SafeInteger::TryWideBytes(0x40000000u, bytes));
    EXPECT_FALSE(SafeInteger::TryWideBytes(0xFFFFFFFFu, bytes));
    GuardLineOf([] { SafeInteger::WideBytes(0x40000000u); });
}

TEST(SafeIntegerTest, DoublingFailsFrom0x80000000)
{
    uint32_t doubled = 0;
    EXPECT_TRUE(SafeInteger::TryDouble(0x7FFFFFFFu, doubled));
    EXPECT_EQ(0xFFFFFFFEu, doubled);
    EXPECT_EQ(0xFFFFFFFEu, SafeInteger::Double(0x7FFFFFFFu));
    EXPECT_FALSE(SafeInteger::TryDouble(0x80000000u, doubled));
    GuardLineOf([] { SafeInteger::Double(0x80000000u); });
}

TEST(SafeIntegerTest, CountsWiderThan32BitsAreRefused)
{
    EXPECT_EQ(0xFFFFFFFFu, SafeInteger::Count(0xFFFFFFFFull));
    GuardLineOf([] { SafeInteger::Count(0x100000000ull); });
}

TEST(SafeIntegerTest, EachGuardRecordsItsOwnLine)
{
    const int32_t sum = GuardLineOf([] { SafeInteger::Add(0xFFFFFFFFu, 1); });
    const int32_t bytes = GuardLineOf([] { SafeInteger::WideBytes(0x40000000u); });
    const int32_t doubling = GuardLineOf([] { SafeInteger::Double(0x80000000u); });
    EXPECT_NE(sum, bytes);
    EXPECT_NE(sum, doubling);
    EXPECT_NE(bytes, doubling);
}

// The string operations reach the guards before they allocate anything, so
// these sizes are refused on a 32-bit target and a 64-bit host alike.
TEST(SafeIntegerTest, StringSizesGoThroughTheGuards)
{
    const int32_t sumLine = GuardLineOf([] { SafeInteger::Add(0xFFFFFFFFu, 1); });
    const int32_t bytesLine = GuardLineOf([] { SafeInteger::WideBytes(0x40000000u); });

    // (0x3FFFFFFF + 1) x 4 bytes does not fit: the longest wide string has
    // 0x3FFFFFFE elements.
    EXPECT_EQ(bytesLine, GuardLineOf([] { WideString tooLong(0x3FFFFFFFu, L'x'); }));
    // n + 1 overflows for the all-ones count.
    EXPECT_EQ(sumLine, GuardLineOf([] { NarrowString tooLong(0xFFFFFFFFu, 'x'); }));
    EXPECT_EQ(sumLine, GuardLineOf([] { WideString tooLong(0xFFFFFFFFu, L'x'); }));

    // Growth: length + count is summed first; the string stays as it was.
    NarrowString narrow("abc");
    EXPECT_EQ(sumLine, GuardLineOf([&] { narrow.Append(0xFFFFFFFEu, 'x'); }));
    EXPECT_STREQ("abc", narrow.CStr());
    EXPECT_EQ(3u, narrow.Length());
    WideString wide(L"abc");
    EXPECT_EQ(sumLine, GuardLineOf([&] { wide.Append(0xFFFFFFFDu, L'x'); }));
    EXPECT_EQ(0, std::wcscmp(L"abc", wide.CStr()));
    // A needed length that fits but whose buffer does not: the exact
    // second attempt raises the byte-size guard.
    EXPECT_EQ(bytesLine, GuardLineOf([&] { wide.Append(0x3FFFFFFDu, L'x'); }));
    EXPECT_EQ(3u, wide.Length());

    // Assignment reserves through the same guards.
    const WideString source(L"xyz");
    EXPECT_EQ(bytesLine, GuardLineOf([&] { wide.Assign(source.CStr(), 0x3FFFFFFFu); }));
    EXPECT_EQ(0, std::wcscmp(L"abc", wide.CStr()));

    // SubString sums offset and count.
    EXPECT_EQ(sumLine, GuardLineOf([&] { narrow.SubString(2, 0xFFFFFFFEu); }));
    // 1 + 0xFFFFFFFE fits, so it is a count past the end, not an overflow.
    EXPECT_STREQ("bc", narrow.SubString(1, 0xFFFFFFFEu).CStr());
}

} // namespace
