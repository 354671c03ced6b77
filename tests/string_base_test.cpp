// Tests of the string template and its list: the three-pointer layout and
// malloc contract shared with callers, capacities after construction, growth,
// assignment and trimming, Erase/SubString/Find bounds, self-append, the
// case-insensitive comparisons, and construction across the two widths.
#include "brx/WideStringList.h"
#include <halvane/brx/StringBase.h>

#include "support/ScopedLocale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

using halvane::test::ScopedLocale;
using qo::brx::LessNoCase;
using qo::brx::NarrowString;
using qo::brx::WideString;
using qo::brx::WideStringList;
using qo::brx::exception::OutOfRange;
using qo::brx::exception::OutOfRange2;

constexpr uint32_t npos = NarrowString::npos;


std::string Text(const NarrowString& s) { return std::string(s.CStr(), s.Length()); }
std::wstring Text(const WideString& s) { return std::wstring(s.CStr(), s.Length()); }

TEST(StringBaseTest, LayoutIsThreePointersOverATerminatedBuffer)
{
    // The exported functions receive these objects from C callers.
    struct CView {
        wchar_t* begin;
        wchar_t* end;
        wchar_t* capacityEnd;
    };
    WideString s(L"abc");
    s.Append(1, L'd');
    CView view;
    std::memcpy(&view, &s, sizeof view);
    EXPECT_EQ(s.Begin(), view.begin);
    EXPECT_EQ(s.End(), view.end);
    EXPECT_EQ(4, view.end - view.begin);
    EXPECT_EQ(8, view.capacityEnd - view.begin);
    EXPECT_EQ(L'\0', *view.end);
}

TEST(StringBaseTest, ACallerBuiltMallocBufferIsGrownAndFreedByTheLibrary)
{
    // A caller following the header builds the object itself with malloc;
    // growing (realloc) and destroying (free) must work on it, which the
    // sanitizer build checks for allocator mismatches.
    struct CView {
        char* begin;
        char* end;
        char* capacityEnd;
    };
    alignas(NarrowString) unsigned char storage[sizeof(NarrowString)];
    CView view;
    view.begin = static_cast<char*>(std::malloc(3));
    std::memcpy(view.begin, "ab", 3);
    view.end = view.begin + 2;
    view.capacityEnd = view.end;
    std::memcpy(storage, &view, sizeof view);
    NarrowString* s = reinterpret_cast<NarrowString*>(storage);
    s->Append("cdefgh");
    EXPECT_STREQ("abcdefgh", s->CStr());
    s->~NarrowString();
}

TEST(StringBaseTest, EmptyStringsOwnOneTerminator)
{
    const NarrowString narrowDefault;
    const WideString wideDefault;
    const NarrowString narrowNull(static_cast<const char*>(nullptr));
    const WideString wideNull(static_cast<const wchar_t*>(nullptr));
    const WideString wideFromNullNarrow(static_cast<const char*>(nullptr));
    const NarrowString narrowFromNullWide(static_cast<const wchar_t*>(nullptr));
    for (const NarrowString* s : {&narrowDefault, &narrowNull, &narrowFromNullWide}) {
        EXPECT_EQ(0u, s->Length());
        EXPECT_TRUE(s->IsEmpty());
        ASSERT_NE(nullptr, s->CStr());
        EXPECT_EQ('\0', *s->CStr());
        EXPECT_EQ(0u, s->Capacity());
    }
    for (const WideString* s : {&wideDefault, &wideNull, &wideFromNullNarrow}) {
        EXPECT_EQ(0u, s->Length());
        EXPECT_TRUE(s->IsEmpty());
        ASSERT_NE(nullptr, s->CStr());
        EXPECT_EQ(L'\0', *s->CStr());
        EXPECT_EQ(0u, s->Capacity());
    }
}

TEST(StringBaseTest, ConstructionAllocatesExactlyTheLength)
{
    const wchar_t text[] = L"abc\0def";
    const WideString fromArray(text);
    EXPECT_EQ(L"abc", Text(fromArray));
    EXPECT_EQ(3u, fromArray.Capacity());
    const WideString fromCount(text, 7); // the embedded zero is kept
    EXPECT_EQ(std::wstring(text, 7), Text(fromCount));
    EXPECT_EQ(7u, fromCount.Capacity());
    const WideString fromRange(text + 1, text + 3);
    EXPECT_EQ(L"bc", Text(fromRange));
    EXPECT_EQ(2u, fromRange.Capacity());
    const NarrowString fill(4, 'z');
    EXPECT_EQ("zzzz", Text(fill));
    EXPECT_EQ(4u, fill.Capacity());

    WideString grown(L"ab");
    grown.Append(L"cdef"); // spare capacity now
    const WideString copy(grown);
    EXPECT_EQ(L"abcdef", Text(copy));
    EXPECT_EQ(6u, copy.Capacity());
    EXPECT_NE(copy.CStr(), grown.CStr());

    const WideString sum = grown + WideString(L"xy");
    EXPECT_EQ(L"abcdefxy", Text(sum));
    EXPECT_EQ(8u, sum.Capacity());
    const WideString sub = grown.SubString(1, 2);
    EXPECT_EQ(2u, sub.Capacity());
}

TEST(StringBaseTest, AppendGrowsToTwiceTheNeededLength)
{
    struct Case {
        const char* start;
        uint32_t added;
        uint32_t capacity;
    };
    const Case cases[] = {
        {"abc", 1, 8},  // length 3, capacity 3: needs 4
        {"abc", 5, 16}, // needs 8
        {"", 1, 2},
        {"a", 0, 1}, // nothing to add: no growth
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " + " + std::to_string(c.added));
        NarrowString s(c.start);
        ASSERT_EQ(s.Length(), s.Capacity());
        s.Append(c.added, 'x');
        EXPECT_EQ(c.capacity, s.Capacity());
        EXPECT_EQ(std::strlen(c.start) + c.added, s.Length());
        EXPECT_EQ('\0', *s.End());
    }

    WideString wide(L"abc");
    wide.Append(L"d");
    EXPECT_EQ(8u, wide.Capacity());
    const wchar_t* buffer = wide.CStr();
    wide.Append(L"efgh"); // fits the spare capacity: same buffer
    EXPECT_EQ(buffer, wide.CStr());
    EXPECT_EQ(8u, wide.Capacity());
    wide.Append(1, L'i'); // needs 9: twice that, not twice 8
    EXPECT_EQ(18u, wide.Capacity());
    EXPECT_EQ(L"abcdefghi", Text(wide));
}

TEST(StringBaseTest, AppendFormsAndNullSources)
{
    NarrowString s("ab");
    s.Append(static_cast<const char*>(nullptr));
    s.Append(static_cast<const char*>(nullptr), 3);
    s.Append("cd", 0);
    EXPECT_EQ("ab", Text(s));
    s.Append("cdef", 2);
    s.Append(NarrowString("ef"));
    s.Append(2, '!');
    EXPECT_EQ("abcdef!!", Text(s));
}

TEST(StringBaseTest, AStringCanBeAppendedToItself)
{
    NarrowString full("abc"); // no spare capacity: the source moves
    full.Append(full);
    EXPECT_EQ("abcabc", Text(full));

    WideString spare(L"abc");
    spare.Append(1, L'd'); // capacity 8, length 4
    spare.Append(spare);
    EXPECT_EQ(L"abcdabcd", Text(spare));
    spare.Append(spare.CStr(), spare.Length()); // 16 > 8: grows while copying itself
    EXPECT_EQ(L"abcdabcdabcdabcd", Text(spare));

    NarrowString part("abc");
    part.Append(part.At(1), 2);
    EXPECT_EQ("abcbc", Text(part));
}

TEST(StringBaseTest, AssignReservesExactlyAndShrinksOnlyBeyondTwice)
{
    struct Case {
        uint32_t assigned;
        uint32_t capacity;
    };
    const Case cases[] = {
        {3, 3},                 // more than twice too large: trimmed
        {60, 100},              // within [n, 2n]: kept
        {50, 100},              // exactly twice: kept
        {49, 49},               // just beyond twice: trimmed
        {100, 100}, {101, 101}, // grows to exactly the length
        {0, 0},
    };
    const std::string source(200, 'q');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.assigned);
        NarrowString s(100, 'x');
        s.Erase(0, npos, 0); // empty, capacity kept
        ASSERT_EQ(100u, s.Capacity());
        s.Assign(source.data(), c.assigned);
        EXPECT_EQ(c.capacity, s.Capacity());
        EXPECT_EQ(source.substr(0, c.assigned), Text(s));
        EXPECT_EQ('\0', *s.End());
    }
}

TEST(StringBaseTest, AssignFromOwnContentsOrNull)
{
    NarrowString s("abcdef");
    s.Append(1, 'g');   // capacity 14: more than twice the whole contents
    s.Assign(s.CStr()); // the whole contents: unchanged, capacity included
    EXPECT_EQ("abcdefg", Text(s));
    EXPECT_EQ(14u, s.Capacity());
    s.Assign(s.CStr(), 2); // a part of them: that part
    EXPECT_EQ("ab", Text(s));
    EXPECT_EQ(2u, s.Capacity());
    s.Assign(static_cast<const char*>(nullptr), 0);
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(0u, s.Capacity());
    s.Assign("xyz");
    s.Assign(static_cast<const char*>(nullptr));
    EXPECT_TRUE(s.IsEmpty());
    WideString w(L"abc");
    w = w;
    EXPECT_EQ(L"abc", Text(w));
    w = WideString(L"longer text");
    EXPECT_EQ(L"longer text", Text(w));
}

// Every operation that takes a pointer or range of elements must give, with
// an argument inside the string itself, the result it gives with a copy of
// that argument made first: contents, length and capacity. Each case runs on
// a string without spare capacity (a growth moves the buffer) and on one with
// spare capacity, narrow and wide; the AddressSanitizer build catches a read
// of the buffer after it moved or was freed.
template <typename String>
String FromAscii(const char* text)
{
    String s;
    for (const char* p = text; *p != 0; ++p) {
        s.Append(1, static_cast<typename String::ElementType>(*p));
    }
    return String(s); // exact capacity
}

template <typename String>
void CheckSelfReferences()
{
    using Element = typename String::ElementType;
    using Other = typename String::OtherElement;
    // `arg` supplies the argument: the string itself, or a copy of it.
    using Operation = void (*)(String & s, const String& arg);
    const struct {
        const char* what;
        Operation apply;
    } cases[] = {
        {"Assign a tail piece (the buffer is trimmed)", [](String& s, const String& a) { s.Assign(a.CStr() + 30, 4); }},
        {"Assign the first three", [](String& s, const String& a) { s.Assign(a.CStr(), 3); }},
        {"Assign all but the first (overlapping)",
         [](String& s, const String& a) { s.Assign(a.CStr() + 1, a.Length() - 1); }},
        {"Assign half from the middle (buffer kept)",
         [](String& s, const String& a) { s.Assign(a.CStr() + 10, a.Length() / 2); }},
        {"Assign just under half (buffer trimmed)",
         [](String& s, const String& a) { s.Assign(a.CStr() + 10, a.Length() / 2 - 1); }},
        {"Assign a zero-terminated tail", [](String& s, const String& a) { s.Assign(a.CStr() + 5); }},
        {"Assign nothing from the end", [](String& s, const String& a) { s.Assign(a.CStr() + a.Length(), 0); }},
        {"Assign the whole contents", [](String& s, const String& a) { s.Assign(a.CStr(), a.Length()); }},
        {"copy-assign itself", [](String& s, const String& a) { s = a; }},
        {"Append a piece", [](String& s, const String& a) { s.Append(a.CStr() + 3, 10); }},
        {"Append all of it", [](String& s, const String& a) { s.Append(a); }},
        {"Append a zero-terminated tail", [](String& s, const String& a) { s.Append(a.CStr() + 30); }},
        {"Append its own bytes as the other width",
         [](String& s, const String& a) {
             s.Append(reinterpret_cast<const Other*>(a.CStr()), 12 * sizeof(Element) / sizeof(Other));
         }},
        {"Append, then Assign from the moved buffer",
         [](String& s, const String& a) {
             const Element* first = a.CStr() + 2;
             const uint32_t count = a.Length() - 4;
             const String piece(first, count); // taken before anything moves
             s.Append(piece);
             s.Assign(s.CStr() + s.Length() - count, count);
         }},
    };
    const char* const text = "0123456789abcdefghijklmnopqrstuvwxyz"; // 36
    for (const bool spare : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (spare ? ", spare capacity" : ", no spare capacity"));
            String self = FromAscii<String>(text);
            String other = FromAscii<String>(text);
            if (spare) {
                self.Append(1, Element('!'));
                other.Append(1, Element('!'));
            }
            ASSERT_EQ(other.Capacity(), self.Capacity());
            const String argument(other);
            c.apply(self, self);
            c.apply(other, argument);
            EXPECT_EQ(Text(other), Text(self));
            EXPECT_EQ(other.Capacity(), self.Capacity());
            EXPECT_EQ(Element(0), *self.End());
        }
    }

    // The const operations read the string as a copy would.
    String s = FromAscii<String>(text);
    const String copy(s);
    EXPECT_EQ(0u, s.Find(s, 0));
    EXPECT_EQ(String::npos, s.Find(s, 1));
    EXPECT_EQ(0, s.CompareNoCase(s));
    EXPECT_TRUE(s.EqualsNoCase(s.CStr()));
    EXPECT_EQ(Text(copy + copy), Text(s + s));
}

TEST(StringBaseTest, ArgumentsInsideTheStringActAsCopies)
{
    ScopedLocale locale(LC_CTYPE, "C");
    CheckSelfReferences<NarrowString>();
    CheckSelfReferences<WideString>();
}

TEST(StringBaseTest, AListTakesACopyOfItsOwnElement)
{
    WideStringList list;
    list.Append(WideString(L"first"));
    for (int i = 0; i < 6; ++i) { // through the growths 1, 3, 7
        list.Append(list[0]);
    }
    ASSERT_EQ(7u, list.Size());
    for (uint32_t i = 0; i < list.Size(); ++i) {
        EXPECT_EQ(L"first", Text(list[i]));
    }
}

TEST(StringBaseTest, EraseRemovesWithinBoundsAndTrimsOnRequest)
{
    struct Case {
        uint32_t offset;
        uint32_t count;
        int shrink;
        const char* result;
        uint32_t capacity;
    };
    const Case cases[] = {
        {1, npos, 0, "a", 3}, {1, npos, 1, "a", 1}, {0, npos, 1, "", 0}, // how outputs are cleared
        {0, npos, 0, "", 3},  {1, 1, 0, "ac", 3},   {1, 1, 1, "ac", 3},  // 2 <= 3 <= 4: kept
        {0, 2, 0, "c", 3},    {2, 5, 0, "ab", 3},   {3, 5, 0, "abc", 3}, // at the end: nothing removed, nothing raised
        {3, 0, 1, "abc", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.count) + "," + std::to_string(c.shrink));
        NarrowString s("abc");
        s.Erase(c.offset, c.count, c.shrink);
        EXPECT_EQ(c.result, Text(s));
        EXPECT_EQ(c.capacity, s.Capacity());
        EXPECT_EQ('\0', *s.End());
    }
}

TEST(StringBaseTest, EraseBeyondTheEndRaisesOutOfRange2)
{
    WideString s(L"abc");
    try {
        s.Erase(4, 1, 1);
        FAIL() << "no error";
    } catch (const OutOfRange2& error) {
        EXPECT_STREQ("Out of range: String offset out of range", error.what());
        EXPECT_EQ(0x8ABC7007u, error.GetErrorCode());
        EXPECT_STREQ("qo/brx/StringBase", error.SourceFile());
        EXPECT_GT(error.SourceLine(), 0);
    }
    EXPECT_EQ(L"abc", Text(s));
    NarrowString empty;
    EXPECT_THROW(empty.Erase(1, 0, 0), OutOfRange2);
    EXPECT_NO_THROW(empty.Erase(0, npos, 1));
}

TEST(StringBaseTest, SubStringBounds)
{
    const WideString s(L"abc");
    struct Case {
        uint32_t offset;
        uint32_t count;
        const wchar_t* result;
    };
    const Case cases[] = {
        {0, npos, L"abc"}, {3, npos, L""}, {1, 5, L"bc"}, {1, 1, L"b"}, {0, 0, L""}, {3, 0, L""}, {2, npos, L"c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "," + std::to_string(c.count));
        EXPECT_EQ(c.result, Text(s.SubString(c.offset, c.count)));
    }
    try {
        s.SubString(4, 0);
        FAIL() << "no error";
    } catch (const OutOfRange2&) {
        FAIL() << "SubString raises the plain class";
    } catch (const OutOfRange& error) {
        EXPECT_STREQ("Out of range", error.what());
        EXPECT_STREQ("qo/brx/StringBase", error.SourceFile());
    }
}

TEST(StringBaseTest, FindElementAndNeedle)
{
    const WideString s(L"abcabc");
    const WideString empty;
    struct ElementCase {
        wchar_t element;
        uint32_t from;
        uint32_t found;
    };
    const ElementCase elements[] = {
        {L'a', 0, 0}, {L'a', 1, 3}, {L'c', 5, 5}, {L'a', 4, npos}, {L'x', 0, npos}, {L'a', 6, npos}, {L'a', npos, npos},
    };
    for (const ElementCase& c : elements) {
        SCOPED_TRACE(std::to_string(c.element) + " from " + std::to_string(c.from));
        EXPECT_EQ(c.found, s.Find(c.element, c.from));
    }
    EXPECT_EQ(npos, empty.Find(L'a', 0));

    struct NeedleCase {
        const wchar_t* needle;
        uint32_t from;
        uint32_t found;
    };
    const NeedleCase needles[] = {
        {L"bc", 0, 1},     {L"bc", 2, 4},     {L"bca", 0, 1},        {L"abc", 1, 3}, {L"abcd", 0, npos},
        {L"c", 3, 5},      {L"", 2, 2},       {L"", 5, 5},           {L"", 6, npos}, {L"bc", 5, npos},
        {L"abc", 4, npos}, {L"abcabc", 0, 0}, {L"abcabcx", 0, npos},
    };
    for (const NeedleCase& c : needles) {
        SCOPED_TRACE(std::wstring(c.needle) + L" from " + std::to_wstring(c.from));
        EXPECT_EQ(c.found, s.Find(WideString(c.needle), c.from));
    }
    for (uint32_t from : {0u, 1u, npos}) {
        EXPECT_EQ(npos, empty.Find(WideString(), from));
        EXPECT_EQ(npos, empty.Find(WideString(L"a"), from));
    }
    EXPECT_EQ(2u, WideString(L"xyz").Find(WideString(), 2));

    // Narrow: false starts on the needle's first element, zeros inside.
    const NarrowString text("aab\0aaab\0b", 10);
    const struct {
        NarrowString needle;
        uint32_t from;
        uint32_t found;
    } narrow[] = {
        {NarrowString("aab"), 0, 0},     {NarrowString("aab"), 1, 5},    {NarrowString("aaab"), 0, 4},
        {NarrowString("b\0b", 3), 0, 7}, {NarrowString("\0a", 2), 0, 3}, {NarrowString("ab\0c", 4), 0, npos},
    };
    for (const auto& c : narrow) {
        SCOPED_TRACE(Text(c.needle) + " from " + std::to_string(c.from));
        EXPECT_EQ(c.found, text.Find(c.needle, c.from));
    }
}

TEST(StringBaseTest, CaseInsensitiveComparison)
{
    EXPECT_EQ(0, NarrowString("abc").CompareNoCase(NarrowString("ABC")));
    EXPECT_EQ(0, WideString(L"abc").CompareNoCase(WideString(L"AbC")));
    EXPECT_LT(NarrowString("ab").CompareNoCase(NarrowString("abc")), 0);
    EXPECT_GT(NarrowString("abc").CompareNoCase(NarrowString("AB")), 0);
    EXPECT_LT(WideString(L"ab").CompareNoCase(WideString(L"abc")), 0);
    EXPECT_GT(WideString(L"b").CompareNoCase(WideString(L"ABC")), 0);
    // Narrow strings answer the difference of the mapped bytes and of the
    // remaining lengths.
    EXPECT_EQ('A' - 'C', NarrowString("xa").CompareNoCase(NarrowString("XC")));
    EXPECT_EQ(-2, NarrowString("a").CompareNoCase(NarrowString("Abc")));
    EXPECT_EQ(0, NarrowString().CompareNoCase(NarrowString()));

    EXPECT_FALSE(LessNoCase(NarrowString("Zeta"), NarrowString("alpha")));
    EXPECT_TRUE(LessNoCase(NarrowString("alpha"), NarrowString("Zeta")));
    EXPECT_FALSE(LessNoCase(WideString(L"Zeta"), WideString(L"alpha")));
    EXPECT_FALSE(LessNoCase(WideString(L"abc"), WideString(L"ABC")));

    EXPECT_TRUE(WideString(L"Install-42").EqualsNoCase(WideString(L"INSTALL-42")));
    EXPECT_FALSE(WideString(L"Install-42").EqualsNoCase(WideString(L"Install-4")));
    EXPECT_TRUE(WideString(L"abc").EqualsNoCase(L"ABC"));
    EXPECT_FALSE(WideString(L"abc").EqualsNoCase(L"ABCD"));
    EXPECT_FALSE(WideString(L"abcd").EqualsNoCase(L"ABC"));
    EXPECT_TRUE(WideString().EqualsNoCase(static_cast<const wchar_t*>(nullptr)));
    EXPECT_FALSE(WideString(L"a").EqualsNoCase(static_cast<const wchar_t*>(nullptr)));
}

TEST(StringBaseTest, CaseMappingFollowsTheCtypeLocale)
{
    const WideString lower(L"\u00E9t\u00E9");
    const WideString upper(L"\u00C9T\u00C9");
    {
        ScopedLocale locale(LC_CTYPE, "C");
        EXPECT_FALSE(lower.EqualsNoCase(upper));
        EXPECT_FALSE(lower.EqualsNoCase(upper.CStr()));
    }
    {
        ScopedLocale locale(LC_CTYPE, "C.UTF-8");
        EXPECT_TRUE(lower.EqualsNoCase(upper));
        EXPECT_TRUE(lower.EqualsNoCase(upper.CStr()));
        EXPECT_FALSE(LessNoCase(lower, upper));
    }
}

TEST(StringBaseTest, ConversionBetweenWidthsKeepsTheWorstCaseCapacity)
{
    ScopedLocale locale(LC_CTYPE, "C.UTF-8");
    const WideString wide("A\xC3\xA9"
                          "b"); // 4 bytes, 3 characters
    EXPECT_EQ(L"A\u00E9b", Text(wide));
    EXPECT_EQ(4u, wide.Capacity());
    EXPECT_EQ(L'\0', *wide.End());
    const NarrowString narrow(wide);
    EXPECT_EQ("A\xC3\xA9"
              "b",
              Text(narrow));
    EXPECT_EQ(12u, narrow.Capacity());
    const char bytes[] = "xyz";
    const WideString range(bytes, bytes + 2);
    EXPECT_EQ(L"xy", Text(range));
    // Invalid input never fails; it becomes "?".
    EXPECT_EQ(L"A?(", Text(WideString("A\xC3\x28")));
}

TEST(StringBaseTest, AssignAndAppendAcrossWidths)
{
    ScopedLocale locale(LC_CTYPE, "C.UTF-8");
    WideString wide(L"old");
    wide.Assign("\xE2\x82\xAC"
                "1");
    EXPECT_EQ(L"\u20AC1", Text(wide));
    EXPECT_EQ(4u, wide.Capacity());
    wide.Assign("abc", 2);
    EXPECT_EQ(L"ab", Text(wide));
    wide.Append("\xC3\xA9", 2);
    wide.Append(static_cast<const char*>(nullptr));
    wide.Append("zz", 0);
    wide.Append(NarrowString("!"));
    EXPECT_EQ(L"ab\u00E9!", Text(wide));
    EXPECT_EQ(L'\0', *wide.End());

    NarrowString narrow("x");
    narrow.Append(L"\u00E9");
    narrow.Append(WideString(L"y"));
    narrow.Append(static_cast<const wchar_t*>(nullptr), 3);
    EXPECT_EQ("x\xC3\xA9y", Text(narrow));
    narrow.Assign(L"\u20AC");
    EXPECT_EQ("\xE2\x82\xAC", Text(narrow));
    EXPECT_EQ(4u, narrow.Capacity());
    narrow.Assign(static_cast<const wchar_t*>(nullptr));
    EXPECT_TRUE(narrow.IsEmpty());
}

TEST(StringBaseTest, CharactersOutsideTheCLocaleBecomeQuestionMarks)
{
    ScopedLocale locale(LC_CTYPE, "C");
    EXPECT_EQ("a?b", Text(NarrowString(L"a\u00E9b")));
    EXPECT_EQ("??", Text(NarrowString(L"\u20AC\U0001F600")));
    EXPECT_EQ(L"??x", Text(WideString("\xC3\xA9x")));
}

// Converters are kept between calls and 7-bit text is copied directly: the
// capacities stay the worst case, and each operation follows the locale of
// the moment, also for text whose ASCII start is followed by more.
TEST(StringBaseTest, ConversionsFollowTheLocaleOfEachCallAndKeepTheirCapacities)
{
    for (int round = 0; round < 2; ++round) {
        for (const char* name : {"C.UTF-8", "C"}) {
            SCOPED_TRACE(name);
            ScopedLocale locale(LC_CTYPE, name);
            const bool utf8 = std::strcmp(name, "C.UTF-8") == 0;
            const NarrowString ascii(WideString(L"Install-42"));
            EXPECT_EQ("Install-42", Text(ascii));
            EXPECT_EQ(40u, ascii.Capacity());
            const WideString wide("Install-\xC3\x84");
            EXPECT_EQ(utf8 ? L"Install-\u00C4" : L"Install-??", Text(wide));
            EXPECT_EQ(10u, wide.Capacity());
            NarrowString narrow("id: ");
            narrow.Append(L"Install-\u00C4");
            EXPECT_EQ(utf8 ? "id: Install-\xC3\x84" : "id: Install-?", Text(narrow));
            WideString appended(L"/");
            appended.Append("ab\xC3(\xC3\xA9", 6);
            EXPECT_EQ(utf8 ? L"/ab?(\u00E9" : L"/ab?(??", Text(appended));
        }
    }
}

TEST(StringBaseTest, ListGrowsAsTwicePlusOneAndOwnsCopies)
{
    WideStringList list;
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(nullptr, list.Begin());
    const uint32_t capacities[] = {1, 3, 3, 7, 7};
    WideString value(L"v");
    for (uint32_t i = 0; i < 5; ++i) {
        value.Append(1, static_cast<wchar_t>(L'0' + i));
        list.Append(value);
        EXPECT_EQ(i + 1, list.Size());
        EXPECT_EQ(capacities[i], list.Capacity());
    }
    value.Assign(L"changed");
    EXPECT_EQ(L"v0", Text(list[0]));
    EXPECT_EQ(L"v01234", Text(list[4]));
    uint32_t walked = 0;
    for (const WideString* p = list.Begin(); p != list.End(); ++p, ++walked) {
        EXPECT_EQ(walked + 2, p->Length());
    }
    EXPECT_EQ(5u, walked);
}

} // namespace
