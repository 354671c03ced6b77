// Tests of the progress record reader on the real record path: the content
// kept as read, and the Id and ActionType values found in the bytes giving
// what a search in the converted text gives, under the C and a UTF-8 locale
// (bytes the locale cannot convert, characters of several bytes, NULs) and
// under a two-byte character set whose characters may end in a letter's byte.
#include "action/ProgressRecord.h"
#include "brx/osdep/TextFile.h"
#include "support/IsolatedView.h"
#include "support/ProgressRecordModel.h"
#include "support/ScopedLocale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

namespace {

using halvane::test::kRecord;
using halvane::test::ModelContent;
using halvane::test::ModelValue;
using halvane::test::ScopedLocale;
using qo::action::ProgressRecord;
using qo::action::ReadProgressRecord;
using qo::brx::NarrowString;
using qo::brx::WideString;
using qo::brx::osdep::TextFile;


std::string Text(const NarrowString& s) { return std::string(s.CStr(), s.Length()); }
std::wstring Text(const WideString& s) { return std::wstring(s.CStr(), s.Length()); }

// All the bytes of a literal, NULs included.
template <size_t N>
std::string Bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

struct Case {
    const char* what;
    std::string bytes;
    std::wstring id;
    std::wstring type;
};

class ProgressRecordTest : public halvane::test::IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        halvane::test::MakeDirectories("/etc/velmar/share", 0755);
    }

    ProgressRecord Read(const std::string& bytes)
    {
        halvane::test::WriteFile(kRecord, bytes);
        TextFile record;
        EXPECT_EQ(TextFile::Found::kRegular,
                  record.Open(NarrowString(kRecord.c_str()),
                              qo::brx::osdep::ResolveRequest::Open(qo::brx::osdep::FileAccess::kRead)));
        return ReadProgressRecord(record);
    }

    // The values expected, and those of the model; the content as read and
    // as the conversion traces it.
    void Check(const Case& c)
    {
        SCOPED_TRACE(c.what);
        const ProgressRecord values = Read(c.bytes);
        EXPECT_EQ(c.id, Text(values.id));
        EXPECT_EQ(c.type, Text(values.type));
        const std::wstring content = ModelContent(c.bytes);
        EXPECT_EQ(ModelValue(content, L"Id"), Text(values.id));
        EXPECT_EQ(ModelValue(content, L"ActionType"), Text(values.type));
        EXPECT_EQ(c.bytes + "\n", Text(values.content));
        const WideString wideContent(content.data(), static_cast<uint32_t>(content.size()));
        EXPECT_EQ(Text(NarrowString(wideContent)), Text(values.ConvertedContent()));
    }
};

TEST_F(ProgressRecordTest, ValuesInUtf8AreThoseOfTheConvertedText)
{
    ScopedLocale locale(LC_CTYPE, "C.UTF-8");
    const Case cases[] = {
        {"characters of several bytes", "<A Id=\"caf\xC3\xA9\" ActionType=\"\xE2\x82\xAC\"/>\n", L"caf\u00E9",
         L"\u20AC"},
        {"bad bytes just before the names", "<A \xC3Id=\"5\" \xE2\x82\x41\x63tionType=\"x\"/>\n", L"5", L"x"},
        {"a cut sequence before the closing quote", "<A Id=\"a\xE2\x82\" ActionType=\"\xF0\x9F\"/>", L"a??", L"??"},
        {"unterminated, a cut sequence before the end", "<A Id=\"1\" ActionType=\"T\xE2\x82", L"1", L"T??\n"},
        {"NUL bytes are text", Bytes("<A Id=\"a\0b\" \0ActionType=\"c\"/>"), std::wstring(L"a\0b", 3), L"c"},
        {"ParentId first", "<A ParentId=\"\xC3\xA9\" Id=\"17\" ActionType=\"Install\"/>\n", L"\u00E9", L"Install"},
        {"no attributes, bad bytes only", "\xFF\xFE\x80", L"", L""},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

TEST_F(ProgressRecordTest, UnderTheCLocaleEveryByteAbove0x7FIsAQuestionMark)
{
    ScopedLocale locale(LC_CTYPE, "C");
    const Case cases[] = {
        {"two bytes of one character", "<A Id=\"caf\xC3\xA9\" ActionType=\"x\"/>\n", L"caf??", L"x"},
        {"a bad byte before a name, unterminated", "\xC3Id=\"5\xC3", L"5?\n", L""},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

// In GBK the second byte of a two-byte character may be the byte of an ASCII
// letter: \x81\x49 is one character, not a byte 0x81 followed by "I", so it
// does not begin "Id=". The search must not take such bytes for the name.
TEST_F(ProgressRecordTest, ATwoByteCharacterSetIsSearchedInTheConvertedText)
{
    const std::string name = halvane::test::CompileTwoByteLocale("/tmp");
    if (name.empty()) {
        GTEST_SKIP() << "localedef cannot make a GBK locale here";
    }
    ScopedLocale locale(LC_CTYPE, name.c_str());
    const Case cases[] = {
        {"a character ending in the byte of I", "<A \x81Id=\"5\" Id=\"7\" ActionType=\"x\"/>\n", L"7", L"x"},
        {"a character ending in the byte of A", "<A \x81\x41\x63tionType=\"x\" Id=\"1\" ActionType=\"y\"/>\n", L"1",
         L"y"},
        {"two-byte characters in a value", "<A Id=\"\xC4\xE3\" ActionType=\"\x81\x49\"/>", L"\u4F60", L"\u4E21"},
        {"a lone lead byte before the closing quote", "<A Id=\"a\x81\"/>", L"a?", L""},
    };
    for (const Case& c : cases) {
        Check(c);
    }
}

} // namespace
