// Tests of the conversion between locale narrow text and wide characters on
// raw buffers: substitution of what cannot be converted under the C and a
// UTF-8 locale, the counts and output ends, an output buffer that is too
// small, and a character set that cannot be opened; then the converters kept
// per thread: locale switches by setlocale and uselocale, threads converting
// at once, a fork between calls, stateful character sets and character sets
// whose 7-bit bytes are not ASCII, the names under which 7-bit text is
// copied as it is, and conversions while a thread ends.
#include <halvane/brx/osdep/IConv.h>

#include "support/ProcessHelpers.h"
#include "support/ScopedLocale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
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
        {"C.UTF-8", "A\xC3\x28", L"A?("},   // lone lead byte; the next one converts
        {"C.UTF-8", "ab\xE2\x82", L"ab??"}, // truncated three-byte sequence at the end
        {"C.UTF-8", "\xE2\x82\xAC", L"\u20AC"},
        {"C.UTF-8", "\xF0\x9F\x98\x80!", L"\U0001F600!"},
        {"C.UTF-8",
         "\xFF\xFE"
         "x",
         L"??x"},
        {"C.UTF-8", "\x80", L"?"},
        {"C", "plain ASCII", L"plain ASCII"},
        {"C", "\xC3\xA9", L"??"}, // every byte above 0x7F
        {"C",
         "a\x80"
         "b\xFF",
         L"a?b?"},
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
        {"C.UTF-8", L"\U0001F600", "\xF0\x9F\x98\x80"},                          // four bytes: the worst case is exact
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

// --- Converters kept per thread ------------------------------------------

// Mixed text: an ASCII run, then characters that only UTF-8 holds.
const std::string kMixedUtf8 = "Install-\xC3\x84\xE2\x82\xAC-42";
const std::wstring kMixedWide = L"Install-\u00C4\u20AC-42";
// The same under the "C" locale (split so that no trigraph is formed).
const std::wstring kMixedWideInC = L"Install-?????"
                                   L"-42";
const std::string kMixedNarrowInC = "Install-??"
                                    "-42";

TEST(IConvTest, ASetlocaleBetweenCallsIsFollowedAtOnce)
{
    for (int round = 0; round < 3; ++round) {
        {
            ScopedLocale locale(LC_CTYPE, "C.UTF-8");
            EXPECT_EQ(kMixedWide, ToWide(kMixedUtf8));
            EXPECT_EQ(kMixedUtf8, FromWide(kMixedWide));
            EXPECT_EQ(L"abc?(", ToWide("abc\xC3("));
        }
        {
            ScopedLocale locale(LC_CTYPE, "C");
            EXPECT_EQ(kMixedWideInC, ToWide(kMixedUtf8));
            EXPECT_EQ(kMixedNarrowInC, FromWide(kMixedWide));
        }
    }
}

// A locale that one thread selects with uselocale is that thread's alone:
// the two threads convert in turn, each with its own codeset, and each sees
// its switch back to the global locale at the next call.
TEST(IConvTest, AThreadLocaleIsFollowedWithoutAffectingOtherThreads)
{
    ScopedLocale global(LC_CTYPE, "C");
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(nullptr, utf8);
    std::atomic<int> turn{0};
    std::wstring seenByThread[4];
    std::wstring seenByMain[4];
    std::thread other([&] {
        for (int step = 0; step < 4; ++step) {
            while (turn.load() != 2 * step) {
                std::this_thread::yield();
            }
            uselocale(step % 2 == 0 ? utf8 : LC_GLOBAL_LOCALE);
            seenByThread[step] = ToWide(kMixedUtf8);
            turn.store(2 * step + 1);
        }
        uselocale(LC_GLOBAL_LOCALE);
    });
    for (int step = 0; step < 4; ++step) {
        while (turn.load() != 2 * step + 1) {
            std::this_thread::yield();
        }
        seenByMain[step] = ToWide(kMixedUtf8);
        turn.store(2 * step + 2);
    }
    other.join();
    freelocale(utf8);
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(step % 2 == 0 ? kMixedWide : kMixedWideInC, seenByThread[step]);
        EXPECT_EQ(kMixedWideInC, seenByMain[step]);
    }
}

// Threads that convert at the same moment, half of them under a UTF-8 thread
// locale and half under the global "C", never see each other's converter.
TEST(IConvTest, ThreadsConvertingAtOnceKeepTheirOwnResults)
{
    ScopedLocale global(LC_CTYPE, "C");
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(nullptr, utf8);
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const bool useUtf8 = t % 2 == 0;
            if (useUtf8) {
                uselocale(utf8);
            }
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 2000; ++i) {
                const std::wstring wide(kMixedWide + std::to_wstring(i));
                const std::string narrow(kMixedUtf8 + std::to_string(i));
                const std::wstring expectedWide = useUtf8 ? wide : kMixedWideInC + std::to_wstring(i);
                const std::string expectedNarrow = useUtf8 ? narrow : kMixedNarrowInC + std::to_string(i);
                if (ToWide(narrow) != expectedWide || FromWide(wide) != expectedNarrow) {
                    ++wrong;
                }
            }
            uselocale(LC_GLOBAL_LOCALE);
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    freelocale(utf8);
    EXPECT_EQ(0, wrong.load());
}

// The child of a fork converts with the copies of its parent's converters,
// follows a locale switch of its own, and exits normally.
TEST(IConvTest, AForkedChildConvertsCorrectly)
{
    ScopedLocale locale(LC_CTYPE, "C.UTF-8");
    ASSERT_EQ(kMixedWide, ToWide(kMixedUtf8));
    ASSERT_EQ(kMixedUtf8, FromWide(kMixedWide));
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        int failures = 0;
        failures += ToWide(kMixedUtf8) != kMixedWide;
        failures += FromWide(kMixedWide) != kMixedUtf8;
        failures += ToWide("x\xE2\x82") != L"x??";
        std::setlocale(LC_CTYPE, "C");
        failures += FromWide(kMixedWide) != kMixedNarrowInC;
        std::setlocale(LC_CTYPE, "C.UTF-8");
        failures += ToWide(kMixedUtf8) != kMixedWide;
        // A normal exit: the thread's converters are closed or left without
        // waiting for any lock (and the sanitizer build's leak check runs).
        std::exit(failures);
    }
    EXPECT_EQ(0, halvane::test::WaitFor(child));
    EXPECT_EQ(kMixedWide, ToWide(kMixedUtf8));
}

bool CanOpen(const char* charset)
{
    const iconv_t handle = iconv_open("wchar_t", charset);
    if (handle == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    iconv_close(handle);
    return true;
}

// In these character sets a 7-bit byte is not the ASCII character of its
// value, or starts a shifted run: the converter must see every byte, and each
// call starts from the initial shift state even though a converter is reused.
TEST(IConvTest, CharacterSetsWhose7BitBytesAreNotAsciiAreConvertedInFull)
{
    struct Case {
        const char* charset;
        std::string bytes;
        std::wstring wide;
    };
    const Case cases[] = {
        {"BS_4730", "#1", L"\u00A31"}, // the British national variant: 0x23 is the pound sign
        {"UTF-7", "+AOk-x", L"\u00E9x"},
        {"UTF-7", "a+-b", L"a+b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        if (!CanOpen(c.charset)) {
            std::printf("(%s not available here: case skipped)\n", c.charset);
            continue;
        }
        for (int call = 0; call < 2; ++call) {
            EXPECT_EQ(c.wide, ToWide(c.bytes, c.charset));
        }
    }
    if (CanOpen("UTF-7")) {
        // No final flush: the first call may end inside a shifted run. The
        // second call must not continue that run.
        const std::string first = FromWide(L"\u00E9", "UTF-7");
        EXPECT_EQ(0u, first.find("+AO")) << first;
        EXPECT_EQ(first, FromWide(L"\u00E9", "UTF-7"));
        EXPECT_EQ("x", FromWide(L"x", "UTF-7"));
        EXPECT_EQ(L"\u00E9", ToWide("+AOk", "UTF-7"));
        EXPECT_EQ(L"AOk", ToWide("AOk", "UTF-7"));
    }
}

// Only the canonical names of the sets that spell ASCII byte for byte let
// 7-bit text be copied: a name that only begins or ends like one does not.
// Each name is held in a heap block of exactly its size, so that a compare
// that reads past its '\0' shows under the address sanitizer.
TEST(IConvTest, OnlyTheCanonicalAsciiCompatibleNamesCopySevenBitText)
{
    struct Case {
        const char* name;
        bool copies;
    };
    const Case cases[] = {
        {"UTF-8", true},      {"ANSI_X3.4-1968", true}, {"ISO-8859-1", true},     {"ISO-8859-15", true},
        {"UTF-8X", false},    {"UTF-", false},          {"UTF-16", false},        {"U", false},
        {"utf-8", false},     {"UTF8", false},          {"ANSI_X3.4-196", false}, {"ANSI_X3.4-19680", false},
        {"ISO-8859-", false}, {"ISO-8859-123", false},  {"ISO-8859-1X", false},
    };
    const char seven[] = "Install-42";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t size = std::strlen(c.name) + 1;
        const std::unique_ptr<char[]> exact(new char[size]);
        std::memcpy(exact.get(), c.name, size);
        EXPECT_EQ(c.copies, qo::brx::osdep::CharacterSet::SpellsAsciiByteForByte(exact.get()));
        EXPECT_EQ(c.copies, IConv::CopiesSevenBitText(seven, seven + sizeof seven - 1, exact.get()));
    }
}

// The same named character set from two directions and between locale
// calls: a kept converter serves only its own name and direction.
TEST(IConvTest, NamedAndLocaleCharacterSetsAlternate)
{
    ScopedLocale locale(LC_CTYPE, "C");
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(kMixedWide, ToWide(kMixedUtf8, "UTF-8"));
        EXPECT_EQ(kMixedWideInC, ToWide(kMixedUtf8));
        EXPECT_EQ(kMixedUtf8, FromWide(kMixedWide, "UTF-8"));
        EXPECT_EQ(kMixedNarrowInC, FromWide(kMixedWide));
        EXPECT_EQ(kMixedWideInC, ToWide(kMixedUtf8, "ANSI_X3.4-1968"));
        // Loadable modules, which the target's C library may lack.
        if (CanOpen("ISO-8859-1") && CanOpen("ISO-8859-15")) {
            EXPECT_EQ("Install-\xC4?-42", FromWide(kMixedWide, "ISO-8859-1"));
            EXPECT_EQ("\xC4\xA4", FromWide(L"\u00C4\u20AC", "ISO-8859-15"));
        }
    }
}

// Conversions in a thread that is ending, from the destructor of an object
// made before the thread's first conversion (so destroyed after its kept
// converters are closed), still convert, with a converter of their own.
struct ConvertsWhenDestroyed {
    std::wstring* result = nullptr;
    ~ConvertsWhenDestroyed()
    {
        if (result != nullptr) {
            *result = ToWide(kMixedUtf8);
        }
    }
};

TEST(IConvTest, AThreadThatEndsStillConvertsAndLeavesNothingOpen)
{
    const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    ASSERT_NE(nullptr, utf8);
    std::wstring late;
    std::wstring early;
    std::thread([&] {
        uselocale(utf8);
        static thread_local ConvertsWhenDestroyed last;
        last.result = &late;
        early = ToWide(kMixedUtf8);
    }).join();
    EXPECT_EQ(kMixedWide, early);
    EXPECT_EQ(kMixedWide, late);
    // Many short-lived threads: each closes what it kept (the leak checker of
    // the sanitizer build reports a converter that is not).
    for (int i = 0; i < 50; ++i) {
        std::thread([&] {
            uselocale(utf8);
            EXPECT_EQ(kMixedUtf8, FromWide(kMixedWide));
        }).join();
    }
    freelocale(utf8);
}

} // namespace
