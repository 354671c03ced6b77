// Tests of the conversion between locale narrow text and wide characters on
// raw buffers: substitution of what cannot be converted under the C and a
// UTF-8 locale, the counts and output ends, an output buffer that is too
// small, and a character set that cannot be opened.
#include "brx/osdep/IConv.h"

#include "support/ScopedLocale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

using halvane::test::ScopedLocale;
using qo::brx::exception::InvalidLocale;
using qo::brx::osdep::IConv;


constexpr wchar_t kUntouched = 0x5A5A5A5A;

// Converts `bytes` into a worst-case buffer with sentinels after it; checks
// the count, the output end and that nothing beyond the output was written.
std::wstring ToWide(const std::string& bytes, const char* charset = "")
{
    const uint32_t room = IConv::WorstCaseToWide(bytes.data(), bytes.data() + bytes.size(), charset);
    EXPECT_EQ(bytes.size(), room);
    std::vector<wchar_t> out(room + 2, kUntouched);
    wchar_t* outEnd = out.data() + room;
    const uint32_t count = IConv::ToWide(bytes.data(), bytes.data() + bytes.size(), charset, out.data(), outEnd);
    EXPECT_EQ(out.data() + count, outEnd);
    EXPECT_LE(count, room);
    for (size_t i = count; i < out.size(); ++i) {
        EXPECT_EQ(kUntouched, out[i]) << "written past the output at " << i;
    }
    return std::wstring(out.data(), count);
}

std::string FromWide(const std::wstring& wide, const char* charset = "")
{
    const uint32_t room = IConv::WorstCaseFromWide(wide.data(), wide.data() + wide.size(), charset);
    EXPECT_EQ(4 * wide.size(), room);
    std::vector<char> out(room + 2, 'Z');
    char* outEnd = out.data() + room;
    const uint32_t count = IConv::FromWide(wide.data(), wide.data() + wide.size(), charset, out.data(), outEnd);
    EXPECT_EQ(out.data() + count, outEnd);
    for (size_t i = count; i < out.size(); ++i) {
        EXPECT_EQ('Z', out[i]) << "written past the output at " << i;
    }
    return std::string(out.data(), count);
}

struct NarrowCase {
    const char* locale;
    std::string bytes;
    std::wstring wide;
};

TEST(IConvTest, NarrowToWideReplacesEachBadByte)
{
    const NarrowCase cases[] = {
        {"C.UTF-8", "A\xC3\x28", L"A?("},           // lone lead byte; the next one converts
        {"C.UTF-8", "ab\xE2\x82", L"ab??"},          // truncated three-byte sequence at the end
        {"C.UTF-8", "\xE2\x82\xAC", L"\u20AC"},
        {"C.UTF-8", "\xF0\x9F\x98\x80!", L"\U0001F600!"},
        {"C.UTF-8", "\xFF\xFE" "x", L"??x"},
        {"C.UTF-8", "\x80", L"?"},
        {"C", "plain ASCII", L"plain ASCII"},
        {"C", "\xC3\xA9", L"??"}, // every byte above 0x7F
        {"C", "a\x80" "b\xFF", L"a?b?"},
        {"C", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + ": " + c.bytes);
        ScopedLocale locale(LC_CTYPE, c.locale);
        EXPECT_EQ(c.wide, ToWide(c.bytes));
    }
}

struct WideCase {
    const char* locale;
    std::wstring wide;
    std::string bytes;
};

TEST(IConvTest, WideToNarrowReplacesWhatTheCharacterSetCannotHold)
{
    const WideCase cases[] = {
        {"C", L"\u00E9", "?"},
        {"C", L"caf\u00E9!", "caf?!"},
        {"C", L"\u20AC\U0001F600", "??"},
        {"C", L"ASCII", "ASCII"},
        {"C.UTF-8", L"\u00E9", "\xC3\xA9"},
        {"C.UTF-8", L"\u20AC", "\xE2\x82\xAC"},
        {"C.UTF-8", L"\U0001F600", "\xF0\x9F\x98\x80"}, // four bytes: the worst case is exact
        {"C.UTF-8", std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x", "?x"}, // a surrogate is no character
    };
    for (const WideCase& c : cases) {
        SCOPED_TRACE(c.locale);
        ScopedLocale locale(LC_CTYPE, c.locale);
        EXPECT_EQ(c.bytes, FromWide(c.wide));
    }
}

TEST(IConvTest, EmptyInputProducesNothing)
{
    ScopedLocale locale(LC_CTYPE, "C.UTF-8");
    EXPECT_EQ(L"", ToWide(""));
    EXPECT_EQ("", FromWide(L""));
    // Even with no room at all.
    const char* nothing = "";
    wchar_t wide[1] = {kUntouched};
    wchar_t* wideEnd = wide;
    EXPECT_EQ(0u, IConv::ToWide(nothing, nothing, "", wide, wideEnd));
    EXPECT_EQ(wide, wideEnd);
    EXPECT_EQ(kUntouched, wide[0]);
}

// A named character set wins over the locale (the platform's built-in ones
// only: the target's library may come without conversion modules).
TEST(IConvTest, ANamedCharacterSetIsUsedInsteadOfTheLocale)
{
    {
        ScopedLocale locale(LC_CTYPE, "C");
        EXPECT_EQ(L"\u00E9", ToWide("\xC3\xA9", "UTF-8"));
        EXPECT_EQ("\xC3\xA9", FromWide(L"\u00E9", "UTF-8"));
    }
    {
        ScopedLocale locale(LC_CTYPE, "C.UTF-8");
        EXPECT_EQ("?", FromWide(L"\u00E9", "ANSI_X3.4-1968"));
        EXPECT_EQ(L"??", ToWide("\xC3\xA9", "ANSI_X3.4-1968"));
    }
}

TEST(IConvTest, ASmallOutputStopsTheConversionEarly)
{
    ScopedLocale locale(LC_CTYPE, "C.UTF-8");
    const char input[] = "abcdef";
    wchar_t wide[3];
    wchar_t* wideEnd = wide + 2;
    EXPECT_EQ(2u, IConv::ToWide(input, input + 6, "", wide, wideEnd));
    EXPECT_EQ(wide + 2, wideEnd);
    EXPECT_EQ(L'a', wide[0]);
    EXPECT_EQ(L'b', wide[1]);

    // No room for the two bytes of U+00E9 is handled like any other failure:
    // one "?" for the character while a byte of room is left.
    const wchar_t text[] = L"\u00E9x";
    char narrow[4] = {'Z', 'Z', 'Z', 'Z'};
    char* narrowEnd = narrow + 1;
    EXPECT_EQ(1u, IConv::FromWide(text, text + 2, "", narrow, narrowEnd));
    EXPECT_EQ(narrow + 1, narrowEnd);
    EXPECT_EQ('?', narrow[0]);
    EXPECT_EQ('Z', narrow[1]);
}

TEST(IConvTest, AnUnknownCharacterSetIsAnInvalidLocale)
{
    const char input[] = "abc";
    const wchar_t wideInput[] = L"abc";
    wchar_t wide[4] = {kUntouched, kUntouched, kUntouched, kUntouched};
    char narrow[16] = {};
    for (int direction = 0; direction < 2; ++direction) {
        SCOPED_TRACE(direction == 0 ? "to wide" : "from wide");
        wchar_t* wideEnd = wide + 3;
        char* narrowEnd = narrow + 12;
        try {
            if (direction == 0) {
                IConv::ToWide(input, input + 3, "NO-SUCH-CHARSET-4711", wide, wideEnd);
            } else {
                IConv::FromWide(wideInput, wideInput + 3, "NO-SUCH-CHARSET-4711", narrow, narrowEnd);
            }
            ADD_FAILURE() << "no error";
        } catch (const InvalidLocale& error) {
            EXPECT_STREQ("Invalid locale", error.what());
            EXPECT_EQ(0x8ABC7024u, error.GetErrorCode());
            EXPECT_STREQ("qo/brx/osdep/IConv", error.SourceFile());
            EXPECT_GT(error.SourceLine(), 0);
        }
        EXPECT_EQ(wide + 3, wideEnd);
        EXPECT_EQ(narrow + 12, narrowEnd);
    }
    EXPECT_EQ(kUntouched, wide[0]);
    EXPECT_EQ('\0', narrow[0]);
}

} // namespace
