// Tests of where the action lock lives and how the current action is found,
// on the real fixed paths: the safe-mode marker, the two roots, the quirks of
// the first-entry lookup in glob order, failures that read as no action, and
// the id of a directory path.
#include "action/ActionLocations.h"
#include "brx/osdep/PosixError.h"
#include "support/IsolatedView.h"
#include "support/ScopedLocale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace halvane::test;
namespace action = qo::action;
using qo::brx::NarrowString;
using qo::brx::WideString;

// The std::string is built while the temporary NarrowString still exists, so the result does not
// depend on that object's buffer. The conversion follows the current LC_CTYPE: the locale test
// below expects question marks from it in the C locale.
std::string Narrow(const WideString& text) { return NarrowString(text).CStr(); }


using ActionLocationsTest = IsolatedTest;

TEST_F(ActionLocationsTest, SafeModeIsARegularMarkerFileReadAtEveryCall)
{
    EXPECT_FALSE(action::IsSafeMode());
    // Outside safe mode the root is the empty string, not "/", so that putting the lock's name
    // after it gives "/.trevix-action" and not a double slash.
    EXPECT_EQ("", Narrow(action::GetActionRoot()));
    EXPECT_EQ("/.trevix-action", Narrow(action::GetActionLockDirectory()));

    MakeDirectories("/etc/velmar");
    WriteFile("/etc/velmar/safemode", ""); // contents are never read
    EXPECT_TRUE(action::IsSafeMode());
    EXPECT_EQ("/mnt/userfs", Narrow(action::GetActionRoot()));
    EXPECT_EQ("/mnt/userfs/.trevix-action", Narrow(action::GetActionLockDirectory()));

    ASSERT_EQ(0, unlink("/etc/velmar/safemode"));
    // The name exists again, but as a directory, so a check for mere existence would wrongly
    // report safe mode. The file has to be unlinked first, because the two need the same path.
    MakeDirectories("/etc/velmar/safemode");
    EXPECT_FALSE(action::IsSafeMode());
    EXPECT_EQ("/.trevix-action", Narrow(action::GetActionLockDirectory()));

    // A link to a regular file counts: the test follows links.
    ASSERT_EQ(0, rmdir("/etc/velmar/safemode"));
    WriteFile("/etc/velmar/marker", "");
    MakeSymlink("/etc/velmar/marker", "/etc/velmar/safemode");
    EXPECT_TRUE(action::IsSafeMode());
}

TEST_F(ActionLocationsTest, AMarkerThatCannotBeExaminedRaisesButTheLookupAbsorbsIt)
{
    WriteFile("/etc/velmar", ""); // a file where the directory should be: ENOTDIR
    // An action is present on purpose: the empty result at the end then comes from the failed
    // marker check and not from an empty lock directory.
    MakeDirectories("/.trevix-action/N");
    try {
        action::IsSafeMode();
        // FAIL returns from the test body, so the expectations after the handler run only when the
        // error was raised.
        FAIL() << "no error";
    } catch (const qo::brx::osdep::PosixError& error) {
        EXPECT_EQ(ENOTDIR, error.GetOSError());
    }
    EXPECT_THROW(action::GetActionLockDirectory(), qo::brx::exception::Exception);
    EXPECT_EQ("", Narrow(action::FindCurrentActionDirectory()));
}

// One layout of the file system and the lookup's answer for it: the path with a closing '/', or ""
// for no action.
struct LookupCase {
    const char* name;
    std::function<void()> layout;
    const char* current;
};

TEST_F(ActionLocationsTest, TheFirstEntryInGlobOrderDecides)
{
    // Only the first visible entry is examined. Where it is not a directory the answer is "", even
    // if a later entry would do.
    const LookupCase cases[] = {
        {"no lock directory", [] {}, ""},
        {"empty lock directory", [] { MakeDirectories("/.trevix-action"); }, ""},
        {"only hidden entries",
         [] {
             MakeDirectories("/.trevix-action/.x");
             // "..y" is an ordinary name, not the parent entry, yet its leading dot hides it from
             // the glob too.
             MakeDirectories("/.trevix-action/..y");
         },
         ""},
        {"one action", [] { MakeDirectories("/.trevix-action/Install-42"); }, "/.trevix-action/Install-42/"},
        {"a file sorts first",
         [] {
             MakeDirectories("/.trevix-action/b");
             WriteFile("/.trevix-action/a.txt", "");
         },
         ""},
        {"upper case sorts first",
         [] {
             MakeDirectories("/.trevix-action/a-action");
             // In byte order 'B' (0x42) comes before 'a' (0x61), so this entry wins although it is
             // made second.
             MakeDirectories("/.trevix-action/B-action");
         },
         "/.trevix-action/B-action/"},
        {"hidden entries are passed over",
         [] {
             MakeDirectories("/.trevix-action/.a");
             MakeDirectories("/.trevix-action/z");
         },
         "/.trevix-action/z/"},
        {"a link to a directory counts",
         [] {
             MakeDirectories("/tmp/elsewhere");
             MakeDirectories("/.trevix-action/b");
             // "a-link" sorts before "b" and is followed to a directory. The answer keeps the
             // link's own name and not /tmp/elsewhere.
             MakeSymlink("/tmp/elsewhere", "/.trevix-action/a-link");
         },
         "/.trevix-action/a-link/"},
        {"a link to a file does not",
         [] {
             WriteFile("/tmp/file", "");
             MakeDirectories("/.trevix-action/b");
             MakeSymlink("/tmp/file", "/.trevix-action/a-link");
         },
         ""},
        {"a dangling link does not",
         [] {
             // This directory shows that a broken first entry ends the lookup instead of passing
             // it on to "b".
             MakeDirectories("/.trevix-action/b");
             MakeSymlink("/tmp/nowhere", "/.trevix-action/a-link");
         },
         ""},
        {"the lock directory may be a link",
         [] {
             MakeDirectories("/tmp/locks/Linked");
             MakeSymlink("/tmp/locks", "/.trevix-action");
         },
         "/.trevix-action/Linked/"},
        {"the lock directory is a file", [] { WriteFile("/.trevix-action", ""); }, ""},
        {"a lock under the safe-mode root is not seen outside safe mode",
         [] { MakeDirectories("/mnt/userfs/.trevix-action/S"); }, ""},
        {"safe mode uses its own root",
         [] {
             MakeDirectories("/etc/velmar");
             WriteFile("/etc/velmar/safemode", "");
             MakeDirectories("/.trevix-action/N");
             MakeDirectories("/mnt/userfs/.trevix-action/S");
         },
         "/mnt/userfs/.trevix-action/S/"},
        {"safe mode without a lock directory",
         [] {
             MakeDirectories("/etc/velmar");
             WriteFile("/etc/velmar/safemode", "");
             // A normal-root action is there to be ignored: safe mode does not fall back to the
             // other root.
             MakeDirectories("/.trevix-action/N");
         },
         ""},
        {"a safe-mode directory is not safe mode",
         [] {
             MakeDirectories("/etc/velmar/safemode");
             MakeDirectories("/.trevix-action/N");
             MakeDirectories("/mnt/userfs/.trevix-action/S");
         },
         "/.trevix-action/N/"},
    };
    // glob sorts by LC_COLLATE, and another locale may put "a-action" before "B-action". The
    // object must outlive the loop, since each lookup sorts anew.
    ScopedLocale collation(LC_COLLATE, "C");
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        ResetFixedPaths();
        // The cases share one view, so what an earlier one left in /tmp is removed before the next
        // layout. /tmp/nowhere is not listed because nothing creates it.
        for (const char* path : {"/tmp/elsewhere", "/tmp/file", "/tmp/locks"}) {
            RemoveTree(path);
        }
        c.layout();
        EXPECT_EQ(c.current, Narrow(action::FindCurrentActionDirectory()));
    }
}

TEST_F(ActionLocationsTest, SwitchingSafeModeMovesTheLock)
{
    // Both locks stay in place throughout; only the marker changes, so each new answer shows that
    // the root is chosen afresh at every lookup.
    MakeDirectories("/.trevix-action/N");
    MakeDirectories("/mnt/userfs/.trevix-action/S");
    EXPECT_EQ("/.trevix-action/N/", Narrow(action::FindCurrentActionDirectory()));
    MakeDirectories("/etc/velmar");
    WriteFile("/etc/velmar/safemode", "");
    EXPECT_EQ("/mnt/userfs/.trevix-action/S/", Narrow(action::FindCurrentActionDirectory()));
    ASSERT_EQ(0, unlink("/etc/velmar/safemode"));
    EXPECT_EQ("/.trevix-action/N/", Narrow(action::FindCurrentActionDirectory()));
}

TEST_F(ActionLocationsTest, AnUnreadableLockDirectoryMeansNoAction)
{
    MakeDirectories("/.trevix-action/Install-42");
    // Mode 0700 shuts out the test user but not the owner.
    ASSERT_EQ(0, chmod("/.trevix-action", 0700));
    const int rc = RunAsTestUser([] {
        CHILD_CHECK(action::FindCurrentActionDirectory().IsEmpty());
        return 0;
    });
    EXPECT_EQ(0, rc);
    // The same lookup succeeds in the parent, which shows that the child's empty answer came from
    // the permissions.
    EXPECT_EQ("/.trevix-action/Install-42/", Narrow(action::FindCurrentActionDirectory()));
}

TEST_F(ActionLocationsTest, ANameTheLocaleCannotExpressIsStillTheCurrentAction)
{
    // A lock taken by a program in a UTF-8 locale must be seen by one in the
    // C locale: otherwise a second lock would be granted beside it.
    MakeDirectories("/.trevix-action/\xC3\xA9t\xC3\xA9");
    {
        ScopedLocale ctype(LC_CTYPE, "C");
        EXPECT_EQ("/.trevix-action/\?\?t\?\?/", Narrow(action::FindCurrentActionDirectory()));
    }
    {
        ScopedLocale ctype(LC_CTYPE, "C.UTF-8");
        // Compared as wide text, without Narrow, so that the lookup's own conversion is what is
        // tested: each é is now one character.
        EXPECT_EQ(std::wstring(L"/.trevix-action/\u00E9t\u00E9/"),
                  std::wstring(action::FindCurrentActionDirectory().CStr()));
    }
}

TEST_F(ActionLocationsTest, ActionIdOfADirectory)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* id;
    };
    // One closing '/' is dropped, then the text after the last remaining '/' is the id.
    // "/.trevix-action/abc//" becomes "/.trevix-action/abc/", which has nothing after its last
    // '/', so the id is empty.
    const Case cases[] = {
        {L"/.trevix-action/Install-42/", L"Install-42"},
        {L"/mnt/userfs/.trevix-action/S/", L"S"},
        {L"/.trevix-action/abc//", L""}, // only one '/' is dropped
        {L"/.trevix-action/abc", L"abc"},
        {L"abc", L"abc"},
        {L"abc/", L"abc"},
        {L"/", L""},
        {L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(NarrowString(c.path).CStr());
        // Both sides are made std::wstring so that the characters are compared and not the
        // pointers.
        EXPECT_EQ(std::wstring(c.id), std::wstring(action::GetActionIdFromDirectory(WideString(c.path)).CStr()));
    }
}

TEST_F(ActionLocationsTest, AnIdIsOneDirectoryName)
{
    struct Case {
        const char* id;
        bool single;
    };
    // A leading dot rules a name out, which matches the lookup: the glob would never show such an
    // entry. A dot further on ("a.b", "x.") or a blank is accepted, while a '/' anywhere, even at
    // the end, is not.
    const Case cases[] = {
        {"Install-42", true}, {"", false},       {".", false},  {"..", false}, {"...", false}, {".hidden", false},
        {"a/b", false},       {"/tmp/x", false}, {"x/", false}, {"a b", true}, {"a.b", true},  {"x.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.single, action::IsSingleName(NarrowString(c.id)));
    }
}

} // namespace
