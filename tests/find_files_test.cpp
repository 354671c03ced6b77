// Tests of the listing: the descriptor listing of one directory (glob's order,
// hidden names, the one-pass first entry the lock lookup takes) and the
// pattern listing (empty results, "." and "..", unreadable directories strict
// and lenient, names in the locale encoding, escaping a literal directory name
// that holds pattern characters), held to glob(3) itself.
#include "brx/osdep/FindFiles.h"
#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/path.h"
#include "support/Emulation.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"
#include "support/ScopedLocale.h"

#include <gtest/gtest.h>

#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace halvane::test;
namespace osdep = qo::brx::osdep;
using osdep::FindFiles;
using osdep::PosixError;
using qo::brx::NarrowString;
using qo::brx::WideString;
using qo::brx::WideStringList;

WideString W(const std::string& text) { return WideString(text.c_str()); }

std::vector<std::string> Listed(const WideStringList& list)
{
    std::vector<std::string> names;
    for (const WideString* p = list.Begin(); p != list.End(); ++p) {
        names.push_back(NarrowString(*p).CStr());
    }
    return names;
}

std::vector<std::string> Find(const std::string& pattern, uint32_t flags = 0)
{
    WideStringList list;
    FindFiles().Find(list, W(pattern), flags);
    return Listed(list);
}

std::vector<std::string> FindLenient(const std::string& pattern)
{
    WideStringList list;
    FindFiles().FindLenient(list, W(pattern));
    return Listed(list);
}

// `literal` with every pattern metacharacter ('*', '?', '[', '\\') escaped by
// a backslash, so that it matches only itself.
std::string Escaped(const std::string& literal)
{
    std::string escaped;
    for (const char c : literal) {
        if (c == '*' || c == '?' || c == '[' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

// Find on the patterns' own bytes (7-bit text here, which every locale
// converts back unchanged).
std::vector<std::string> FindBytes(const std::string& pattern, bool hidden)
{
    return Find(pattern, hidden ? FindFiles::IncludeHidden : 0);
}

// The directory at `path`, held by descriptor for a listing; a case whose
// directory cannot be opened fails here.
osdep::OpenDirectory Held(const NarrowString& path)
{
    osdep::OpenDirectory held = osdep::OpenDirectory::TryOpen(path);
    EXPECT_TRUE(held.IsOpen()) << path.CStr() << ": errno " << held.OpenError();
    return held;
}

// The first visible entry of `directory` as the lock lookup takes it: the
// directory opened by the link rule and its listing searched in one pass, the
// name in the system's own bytes. Empty when the directory cannot be opened
// or has no visible entry.
// FindFiles' List and First, failing the case when they answer an error.
FindFiles::Listing ListOf(const osdep::OpenDirectory& held, const NarrowString& path, FindFiles::Names which)
{
    FindFiles::Listing entries;
    EXPECT_EQ(0, FindFiles().List(held, path, which, entries)) << path.CStr();
    return entries;
}

osdep::OpenDirectory::EntryKind FirstOf(const osdep::OpenDirectory& held, const NarrowString& path,
                                        FindFiles::Names which, FindFiles::EntryPath& first)
{
    osdep::OpenDirectory::EntryKind kind = osdep::OpenDirectory::EntryKind::kOther;
    EXPECT_EQ(0, FindFiles().First(held, path, which, first, kind)) << path.CStr();
    return kind;
}

std::string FirstListed(const std::string& directory)
{
    const NarrowString path(directory.c_str());
    const osdep::OpenDirectory held = osdep::OpenDirectory::TryOpen(path);
    if (!held.IsOpen()) {
        return std::string();
    }
    FindFiles::EntryPath first;
    FirstOf(held, path, FindFiles::Names::Visible, first);
    return std::string(first.text, first.length);
}

using Names = std::vector<std::string>;

// The collation locales the listings are held to glob in: C and C.UTF-8
// (byte order, under glibc) and en_US.UTF-8, whose rules order letters
// across case and weigh punctuation last. The latter is compiled once per
// program from the machine's locale sources (Debian package locales) into
// the view's /tmp and loaded through LOCPATH, wherever the sources are there
// and the program runs natively (under an emulator the compiled form may not
// suit the emulated C library; the 32-bit guest has no sources).
constexpr const char* kRuledLocale = "en_US.UTF-8";
constexpr const char* kRuledLocaleSource = "/usr/share/i18n/locales/en_US";
constexpr const char* kRuledLocaleDirectory = "/tmp/find-files-locales";

std::vector<const char*> CollationLocales()
{
    static const bool wanted = Exists(kRuledLocaleSource) && !halvane::test::RunsUnderEmulator();
    static const bool compiled = wanted && (MakeDirectories(kRuledLocaleDirectory), true) &&
                                 RunProgram({"localedef", "-i", "en_US", "-c", "-f", "UTF-8",
                                             std::string(kRuledLocaleDirectory) + "/" + kRuledLocale}) == 0;
    std::vector<const char*> locales = {"C", "C.UTF-8"};
    if (compiled) {
        locales.push_back(kRuledLocale);
    } else if (wanted) {
        ADD_FAILURE() << "localedef could not compile " << kRuledLocale << " from " << kRuledLocaleSource;
    }
    return locales;
}

// LC_ALL set to one of CollationLocales() for the life of the object.
class CollationLocale {
public:
    explicit CollationLocale(const char* name)
    {
        const bool compiled = std::strcmp(name, kRuledLocale) == 0;
        if (compiled) {
            setenv("LOCPATH", kRuledLocaleDirectory, 1);
        }
        scope = std::make_unique<ScopedLocale>(LC_ALL, name);
        if (compiled) {
            unsetenv("LOCPATH");
        }
    }

private:
    std::unique_ptr<ScopedLocale> scope;
};

// glob(3) itself, the reference the listings are held to: its matches for
// `pattern` (with GLOB_PERIOD for hidden names), "." and ".." left out.
Names Globbed(const std::string& pattern, bool hidden)
{
    glob_t matches{};
    Names names;
    if (glob(pattern.c_str(), hidden ? GLOB_PERIOD : 0, nullptr, &matches) == 0) {
        for (size_t i = 0; i < matches.gl_pathc; ++i) {
            const std::string path = matches.gl_pathv[i];
            const std::string last = path.substr(path.rfind('/') + 1);
            if (last != "." && last != "..") {
                names.push_back(path);
            }
        }
    }
    globfree(&matches);
    return names;
}


class FindFilesTest : public IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        RemoveTree("/tmp/t");
        MakeDirectories("/tmp/t", 0755);
    }
};

TEST_F(FindFilesTest, NoMatchIsAnEmptyList)
{
    MakeDirectories("/tmp/t/empty");
    EXPECT_EQ(Names{}, Find("/tmp/t/empty/*"));
    EXPECT_EQ(Names{}, Find("/tmp/t/empty/*", FindFiles::IncludeHidden));
    EXPECT_EQ(Names{}, FindLenient("/tmp/t/empty/*"));
    EXPECT_EQ(Names{}, FindLenient("/tmp/t/missing/*"));
    // Strictly, a directory of the pattern that cannot be opened is an
    // error, also when it is missing.
    try {
        Find("/tmp/t/missing/*");
        ADD_FAILURE() << "no error";
    } catch (const PosixError& error) {
        EXPECT_EQ(ENOENT, error.GetOSError());
        EXPECT_EQ(7u, error.GetErrorCode());
    }
    EXPECT_EQ(Names{}, Find("/tmp/t/*.none"));
    EXPECT_EQ("", FirstListed("/tmp/t/empty"));
}

TEST_F(FindFilesTest, HiddenNamesOnlyWithIncludeHiddenAndNeverDotOrDotDot)
{
    MakeDirectories("/tmp/t/d/.hidden-dir");
    WriteFile("/tmp/t/d/.h", "");
    WriteFile("/tmp/t/d/..y", "");
    WriteFile("/tmp/t/d/v", "");
    ScopedLocale collation(LC_COLLATE, "C");
    EXPECT_EQ(Names{"/tmp/t/d/v"}, Find("/tmp/t/d/*"));
    EXPECT_EQ(Names{"/tmp/t/d/v"}, FindLenient("/tmp/t/d/*"));
    EXPECT_EQ((Names{"/tmp/t/d/..y", "/tmp/t/d/.h", "/tmp/t/d/.hidden-dir", "/tmp/t/d/v"}),
              Find("/tmp/t/d/*", FindFiles::IncludeHidden));
    // A pattern that names "." and ".." explicitly still never lists them.
    EXPECT_EQ((Names{"/tmp/t/d/..y", "/tmp/t/d/.h", "/tmp/t/d/.hidden-dir"}), Find("/tmp/t/d/.*"));
    EXPECT_EQ((Names{"/tmp/t/d/..y"}), Find("/tmp/t/d/..*"));
    EXPECT_EQ(Names{}, Find("/tmp/t/d/."));
}

TEST_F(FindFilesTest, ResultsComeInGlobOrderAsFullPaths)
{
    for (const char* name : {"b", "a", "C", "_x", "B-action", "a-action", "10", "9"}) {
        MakeDirectories(std::string("/tmp/t/o/") + name);
    }
    ScopedLocale collation(LC_COLLATE, "C");
    EXPECT_EQ((Names{"/tmp/t/o/10", "/tmp/t/o/9", "/tmp/t/o/B-action", "/tmp/t/o/C", "/tmp/t/o/_x", "/tmp/t/o/a",
                     "/tmp/t/o/a-action", "/tmp/t/o/b"}),
              Find("/tmp/t/o/*"));
    EXPECT_EQ((Names{"/tmp/t/o/a", "/tmp/t/o/a-action"}), Find("/tmp/t/o/a*"));
    EXPECT_EQ((Names{"/tmp/t/o/B-action", "/tmp/t/o/C"}), Find("/tmp/t/o/[A-Z]*"));
    EXPECT_EQ((Names{"/tmp/t/o/9", "/tmp/t/o/C", "/tmp/t/o/a", "/tmp/t/o/b"}), Find("/tmp/t/o/?"));
    // Patterns in directory parts are matched too.
    MakeDirectories("/tmp/t/o/a/in-a");
    MakeDirectories("/tmp/t/o/b/in-b");
    EXPECT_EQ((Names{"/tmp/t/o/a/in-a", "/tmp/t/o/b/in-b"}), Find("/tmp/t/o/?/*"));
    EXPECT_EQ("/tmp/t/o/10", FirstListed("/tmp/t/o"));
}

TEST_F(FindFilesTest, UnreadableDirectoriesFailStrictlyAndAreSkippedLeniently)
{
    MakeDirectories("/tmp/t/locked", 0700);
    WriteFile("/tmp/t/locked/secret", "");
    MakeDirectories("/tmp/t/open/x");
    WriteFile("/tmp/t/open/x/seen", "");
    const int rc = RunAsTestUser([] {
        try {
            WideStringList list;
            FindFiles().Find(list, W("/tmp/t/locked/*"), 0);
            return 1;
        } catch (const PosixError& error) {
            if (error.GetOSError() != EACCES || std::strcmp(error.SourceFile(), "qo/brx/osdep/FindFiles") != 0 ||
                std::strcmp(error.Path().CStr(), "/tmp/t/locked/*") != 0) {
                std::fprintf(stderr, "unexpected: %s %s\n", error.what(), error.SourceFile());
                return 2;
            }
        }
        if (!FindLenient("/tmp/t/locked/*").empty()) {
            return 3;
        }
        // Leniently, the readable directories of a pattern still count.
        if (FindLenient("/tmp/t/*/*") != Names{"/tmp/t/open/x"}) {
            return 4;
        }
        try {
            WideStringList list;
            FindFiles().Find(list, W("/tmp/t/*/*"), 0);
            return 5;
        } catch (const PosixError&) {
        }
        return FirstListed("/tmp/t/locked").empty() ? 0 : 6;
    });
    EXPECT_EQ(0, rc);
}

TEST_F(FindFilesTest, NamesAreConvertedWithTheLocale)
{
    MakeDirectories("/tmp/t/u");
    WriteFile("/tmp/t/u/caf\xC3\xA9", "");
    {
        ScopedLocale ctype(LC_CTYPE, "C.UTF-8");
        WideStringList list;
        FindFiles().Find(list, W("/tmp/t/u/*"), 0);
        ASSERT_EQ(1u, list.Size());
        EXPECT_EQ(std::wstring(L"/tmp/t/u/caf\u00E9"), std::wstring(list[0].CStr()));
    }
    {
        // The C locale cannot express the name: the wide form holds "?"s and
        // names nothing, the first-entry form keeps the system's bytes.
        ScopedLocale ctype(LC_CTYPE, "C");
        EXPECT_EQ(Names{"/tmp/t/u/caf??"}, Find("/tmp/t/u/*"));
        const std::string first = FirstListed("/tmp/t/u");
        EXPECT_EQ("/tmp/t/u/caf\xC3\xA9", first);
        EXPECT_TRUE(Exists(first));
    }
}

TEST_F(FindFilesTest, AnEscapedDirectoryListsOnlyItsOwnEntries)
{
    struct Case {
        const char* directory;
        const char* neighbour;
    };
    const Case cases[] = {
        {"a*", "ab"}, {"q?", "qz"}, {"[b]", "b"}, {"c\\d", "cd"}, {"x[", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        const std::string directory = std::string("/tmp/t/e/") + c.directory;
        MakeDirectories(directory);
        WriteFile(directory + "/.own-hidden", "");
        WriteFile(directory + "/own", "");
        MakeDirectories(std::string("/tmp/t/e/") + c.neighbour + "/theirs");
        const WideString pattern = W(Escaped(directory) + "/*");
        EXPECT_EQ((Names{directory + "/.own-hidden", directory + "/own"}), Find(NarrowString(pattern).CStr(), 1));
        EXPECT_EQ(Names{directory + "/own"}, FindLenient(NarrowString(pattern).CStr()));
        EXPECT_EQ(directory + "/own", FirstListed(directory));
        RemoveTree("/tmp/t/e");
    }
}

// The patterns the listing takes, against glob itself, in both collation
// locales: wildcards in every component, brackets, escapes, hidden names,
// literal names, and names that are no directory on the way.
TEST_F(FindFilesTest, PatternsMatchAsGlobMatches)
{
    for (const char* dir : {"/tmp/t/g/a/x", "/tmp/t/g/B/y", "/tmp/t/g/.h/z", "/tmp/t/g/a b/w", "/tmp/t/g/[q]/v"}) {
        MakeDirectories(dir);
    }
    for (const char* file : {"/tmp/t/g/file", "/tmp/t/g/a/x/f1", "/tmp/t/g/a/.f2", "/tmp/t/g/B/y/F3", "/tmp/t/g/q"}) {
        WriteFile(file, "");
    }
    const char* patterns[] = {
        "/tmp/t/g/*",    "/tmp/t/g/*/*",    "/tmp/t/g/*/*/*",  "/tmp/t/g/[a-z]*", "/tmp/t/g/?",
        "/tmp/t/g/.*",   "/tmp/t/g/a/.*",   "/tmp/t/g/\\[q]",  "/tmp/t/g/[[]q]",  "/tmp/t/g/a\\ b/*",
        "/tmp/t/g/file", "/tmp/t/g/file/*", "/tmp/t/g/a/x/f1", "/tmp/t/g/none",   "/tmp/t/g/*/x/*",
    };
    for (const char* locale : CollationLocales()) {
        const CollationLocale collation(locale);
        for (const char* pattern : patterns) {
            SCOPED_TRACE(std::string(locale) + " " + pattern);
            for (const bool hidden : {false, true}) {
                EXPECT_EQ(Globbed(pattern, hidden), FindBytes(pattern, hidden)) << (hidden ? "with hidden names" : "");
            }
        }
    }
}

TEST_F(FindFilesTest, ResultsAreAppendedToTheList)
{
    MakeDirectories("/tmp/t/d");
    WriteFile("/tmp/t/d/one", "");
    WideStringList list;
    list.Append(W("earlier"));
    FindFiles().Find(list, W("/tmp/t/d/*"), 0);
    FindFiles().FindLenient(list, W("/tmp/t/d/none*"));
    EXPECT_EQ((Names{"earlier", "/tmp/t/d/one"}), Listed(list));
}

// The listing by descriptor (the lookup and the tree walk) must give glob's
// order and glob's choice of names, in every collation locale the machine has.
TEST_F(FindFilesTest, TheDescriptorListingKeepsGlobsOrderAndHiddenRules)
{
    MakeDirectories("/tmp/t/order");
    const char* names[] = {"b",        "B",       "a",        "A-1",  "a-1",    "_x",  "10",
                           "9",        ".hidden", "..double", ".Z",   "~tilde", "a b", "\xC3\xA9t\xC3\xA9",
                           "\xFF\xFE", "Zeta",    "zeta",     "-dash"};
    for (const char* name : names) {
        WriteFile(std::string("/tmp/t/order/") + name, "");
    }
    MakeDirectories("/tmp/t/order/dir");
    for (const char* locale : CollationLocales()) {
        SCOPED_TRACE(locale);
        const CollationLocale collation(locale);
        const NarrowString directory("/tmp/t/order");
        for (const bool hidden : {false, true}) {
            const osdep::OpenDirectory held = Held(directory); // a descriptor is listed once
            const Names expected = Globbed("/tmp/t/order/*", hidden);
            if (!hidden) {
                ASSERT_EQ(expected.size(), sizeof names / sizeof *names - 3 + 1);
            }
            std::vector<std::string> listed;
            const FindFiles::Listing entries =
                ListOf(held, directory, hidden ? FindFiles::Names::WithHidden : FindFiles::Names::Visible);
            for (size_t i = 0; i < entries.Count(); ++i) {
                listed.push_back(std::string("/tmp/t/order/") + entries.Name(i));
                EXPECT_EQ(std::strcmp(entries.Name(i), "dir") == 0 ? osdep::OpenDirectory::EntryKind::kDirectory
                                                                   : osdep::OpenDirectory::EntryKind::kOther,
                          entries.Kind(i))
                    << entries.Name(i);
            }
            EXPECT_EQ(expected, listed);
        }
    }
}

// A directory of thousands of entries, read in several blocks, is listed
// whole and in glob's order: names that all share a prefix, that end before,
// at or past the 8 bytes after it that are compared first, that agree in
// those 8 bytes and differ only later, the shared prefix alone, and bytes
// above 0x7F; with hidden names the shared prefix is empty.
TEST_F(FindFilesTest, ALargeDirectoryIsListedWholeInGlobsOrder)
{
    MakeDirectories("/tmp/t/large");
    std::vector<std::string> names = {
        "pfx",         "pfxAAAAAAA", "pfxAAAAAAAA", "pfx\xFF", "pfx\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFFz",
        "pfx\xC3\xA9", ".pfx",       ".hidden"};
    for (int i = 0; i < 1500; ++i) {
        const std::string number = std::to_string(i);
        names.push_back("pfx" + number);
        names.push_back("pfxAAAAAAAA" + number);
        names.push_back((i % 2 ? "pfx-B" : "pfx_b") + number);
    }
    for (const std::string& name : names) {
        WriteFile("/tmp/t/large/" + name, "");
    }
    for (const char* locale : CollationLocales()) {
        SCOPED_TRACE(locale);
        const CollationLocale collation(locale);
        for (const bool hidden : {false, true}) {
            const osdep::OpenDirectory held = Held(NarrowString("/tmp/t/large"));
            const FindFiles::Listing entries = ListOf(
                held, NarrowString("/tmp/t/large"), hidden ? FindFiles::Names::WithHidden : FindFiles::Names::Visible);
            Names listed;
            for (size_t i = 0; i < entries.Count(); ++i) {
                listed.push_back(std::string("/tmp/t/large/") + entries.Name(i));
            }
            const Names globbed = Globbed("/tmp/t/large/*", hidden);
            ASSERT_EQ(names.size() - (hidden ? 0 : 2), globbed.size());
            EXPECT_TRUE(globbed == listed) << (hidden ? "with hidden names" : "");
        }
    }
}

// The one-pass search for the first entry gives what the sorted listing gives
// first (glob's first match), as each name joins the directory, in every
// collation locale; across several reads of a large directory; and nothing
// for a directory with no visible entry.
TEST_F(FindFilesTest, TheFirstEntryIsGlobsFirstMatch)
{
    const char* names[] = {"b",      "B",   ".hidden",           "a-1",      "A-1",  "_x",   "10",    "9",
                           "~tilde", "a b", "\xC3\xA9t\xC3\xA9", "\xFF\xFE", "Zeta", "zeta", "-dash", "A",
                           "a"};
    for (const char* locale : CollationLocales()) {
        SCOPED_TRACE(locale);
        const CollationLocale collation(locale);
        RemoveTree("/tmp/t/first");
        MakeDirectories("/tmp/t/first");
        for (const std::string directory : {"/tmp/t/first", "/tmp/t/first/"}) {
            const osdep::OpenDirectory held = Held(NarrowString(directory.c_str()));
            FindFiles::EntryPath first;
            first.length = 7;
            EXPECT_EQ(osdep::OpenDirectory::EntryKind::kMissing,
                      FirstOf(held, NarrowString(directory.c_str()), FindFiles::Names::Visible, first));
            EXPECT_EQ(0u, first.length);
            EXPECT_STREQ("", first.text);
        }
        for (const char* name : names) {
            WriteFile(std::string("/tmp/t/first/") + name, "");
            SCOPED_TRACE(name);
            for (const bool hidden : {false, true}) {
                const Names globbed = Globbed("/tmp/t/first/*", hidden);
                const osdep::OpenDirectory held = Held(NarrowString("/tmp/t/first"));
                FindFiles::EntryPath first;
                const auto kind = FirstOf(held, NarrowString("/tmp/t/first"),
                                          hidden ? FindFiles::Names::WithHidden : FindFiles::Names::Visible, first);
                ASSERT_FALSE(globbed.empty());
                EXPECT_STREQ(globbed.front().c_str(), first.text);
                EXPECT_EQ(globbed.front().size(), first.length);
                EXPECT_EQ(osdep::OpenDirectory::EntryKind::kOther, kind);
            }
        }
    }
    // More entries than one read returns: the first may come in any read.
    RemoveTree("/tmp/t/many");
    for (int i = 100; i <= 399; ++i) {
        MakeDirectories("/tmp/t/many/n" + std::to_string(i) + "-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    }
    MakeDirectories("/tmp/t/many/m-first");
    const osdep::OpenDirectory held = Held(NarrowString("/tmp/t/many/"));
    FindFiles::EntryPath first;
    EXPECT_EQ(osdep::OpenDirectory::EntryKind::kDirectory,
              FirstOf(held, NarrowString("/tmp/t/many/"), FindFiles::Names::Visible, first));
    EXPECT_STREQ("/tmp/t/many/m-first", first.text);

    // A directory path beyond the room the result is built in is refused,
    // never cut short.
    std::string deep = "/tmp/t";
    while (deep.size() <= FindFiles::EntryPath::kPrefixRoom) {
        deep += "/directory-of-a-deep-tree";
    }
    MakeDirectories(deep + "/entry");
    const osdep::OpenDirectory deepHeld = Held(NarrowString(deep.c_str()));
    osdep::OpenDirectory::EntryKind kind = osdep::OpenDirectory::EntryKind::kOther;
    EXPECT_EQ(ENAMETOOLONG,
              FindFiles().First(deepHeld, NarrowString(deep.c_str()), FindFiles::Names::Visible, first, kind));
    EXPECT_EQ(osdep::OpenDirectory::EntryKind::kMissing, kind);
    EXPECT_EQ(0u, first.length);
}

} // namespace
