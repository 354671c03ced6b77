// Tests of the three lock queries through the exported functions, on the
// real lock directory: results with and without a current action, null
// pointers, letter case and ids that are not single names, safe mode, and
// names that the C locale cannot express.
#include "action/LockQueries.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"
#include "support/ScopedLocale.h"
#include "trace/TraceSwitch.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

using namespace halvane::test;
using qo::brx::NarrowString;
using qo::brx::WideString;

constexpr uint32_t kOk = 0;
constexpr uint32_t kNone = 1;
constexpr uint32_t kPointer = 0x80004003u;

std::string Narrow(const WideString& text) { return NarrowString(text).CStr(); }

uint32_t Has(const char* id)
{
    const NarrowString text(id);
    return HasActionLock(&text);
}


class LockQueriesTest : public IsolatedTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        if (GetParam()) {
            traces = std::make_unique<AllTraceBits>();
        }
    }
    void TearDown() override { traces.reset(); }

    std::unique_ptr<AllTraceBits> traces;
};

TEST_P(LockQueriesTest, WithoutACurrentActionTheOutputsAreCleared)
{
    NarrowString id("stale id");
    id.Append(40, 'x'); // spare capacity: clearing trims it
    EXPECT_EQ(kNone, GetCurrentActionId(&id));
    EXPECT_TRUE(id.IsEmpty());
    EXPECT_EQ(0u, id.Capacity());
    WideString dir(L"/stale/");
    EXPECT_EQ(kNone, GetCurrentActionDir(&dir));
    EXPECT_TRUE(dir.IsEmpty());
    EXPECT_EQ(0u, Has("Install-42"));

    // Also with a lock directory that holds nothing that counts.
    MakeDirectories("/.trevix-action/.hidden");
    WriteFile("/.trevix-action/a.txt", "");
    MakeDirectories("/.trevix-action/b");
    EXPECT_EQ(kNone, GetCurrentActionId(&id));
    EXPECT_EQ(kNone, GetCurrentActionDir(&dir));
    EXPECT_EQ(0u, Has("b"));
}

TEST_P(LockQueriesTest, NullPointers)
{
    EXPECT_EQ(kPointer, GetCurrentActionId(nullptr));
    EXPECT_EQ(kPointer, GetCurrentActionDir(nullptr));
    MakeDirectories("/.trevix-action/Install-42");
    EXPECT_EQ(kPointer, GetCurrentActionId(nullptr));
    EXPECT_EQ(kPointer, GetCurrentActionDir(nullptr));
    // A null id reads as the empty one.
    EXPECT_EQ(0u, HasActionLock(nullptr));
}

TEST_P(LockQueriesTest, TheCurrentActionItsDirectoryAndItsId)
{
    MakeDirectories("/.trevix-action/Install-42");
    NarrowString id;
    EXPECT_EQ(kOk, GetCurrentActionId(&id));
    EXPECT_STREQ("Install-42", id.CStr());
    EXPECT_EQ(10u, id.Length());
    WideString dir;
    EXPECT_EQ(kOk, GetCurrentActionDir(&dir));
    EXPECT_EQ(std::wstring(L"/.trevix-action/Install-42/"), std::wstring(dir.CStr(), dir.Length()));

    struct Case {
        const char* id;
        uint32_t held;
    };
    const Case cases[] = {
        {"Install-42", 1},
        {"INSTALL-42", 1},
        {"install-42", 1},
        {"Install-4", 0},
        {"Install-420", 0},
        {"Other", 0},
        {"", 0},
        {".", 0},
        {"..", 0},
        // Not single names, even though the path they form is the lock's.
        {"Install-42/", 0},
        {"/.trevix-action/Install-42", 0},
        {"../.trevix-action/Install-42", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.held, Has(c.id));
    }
}

TEST_P(LockQueriesTest, OutputsAreAssignedInPlace)
{
    // Outputs that the caller built on the malloc heap, with room to spare
    // and without; the library reallocates them as needed.
    MakeDirectories("/.trevix-action/A-rather-long-action-identifier-0123456789");
    NarrowString small("x");
    EXPECT_EQ(kOk, GetCurrentActionId(&small));
    EXPECT_STREQ("A-rather-long-action-identifier-0123456789", small.CStr());
    WideString large(200, L'y');
    EXPECT_EQ(kOk, GetCurrentActionDir(&large));
    EXPECT_EQ("/.trevix-action/A-rather-long-action-identifier-0123456789/", Narrow(large));
    EXPECT_EQ(large.Length(), large.Capacity()); // more than twice too large: trimmed
}

TEST_P(LockQueriesTest, SafeModeQueriesTheOtherRoot)
{
    MakeDirectories("/etc/velmar");
    WriteFile("/etc/velmar/safemode", "");
    MakeDirectories("/.trevix-action/Normal");
    EXPECT_EQ(0u, Has("Normal"));
    WideString dir;
    EXPECT_EQ(kNone, GetCurrentActionDir(&dir));
    MakeDirectories("/mnt/userfs/.trevix-action/Safe");
    EXPECT_EQ(kOk, GetCurrentActionDir(&dir));
    EXPECT_EQ("/mnt/userfs/.trevix-action/Safe/", Narrow(dir));
    NarrowString id;
    EXPECT_EQ(kOk, GetCurrentActionId(&id));
    EXPECT_STREQ("Safe", id.CStr());
    EXPECT_EQ(1u, Has("SAFE"));
    EXPECT_EQ(0u, Has("Normal"));
}

TEST_P(LockQueriesTest, AnUnreadableLockDirectoryReadsAsNoAction)
{
    MakeDirectories("/.trevix-action/Install-42");
    ASSERT_EQ(0, chmod("/.trevix-action", 0700));
    const int rc = RunAsTestUser([] {
        NarrowString id("x");
        WideString dir(L"x");
        if (GetCurrentActionId(&id) != kNone || !id.IsEmpty()) {
            return 1;
        }
        if (GetCurrentActionDir(&dir) != kNone || !dir.IsEmpty()) {
            return 2;
        }
        CHILD_CHECK(Has("Install-42") == 0);
        return 0;
    });
    EXPECT_EQ(0, rc);
}

TEST_P(LockQueriesTest, AnIdTheCLocaleCannotExpressComesBackAsQuestionMarks)
{
    MakeDirectories("/.trevix-action/caf\xC3\xA9");
    {
        ScopedLocale ctype(LC_CTYPE, "C");
        NarrowString id;
        EXPECT_EQ(kOk, GetCurrentActionId(&id));
        EXPECT_STREQ("caf\?\?", id.CStr()); // one "?" per byte the locale cannot read
        WideString dir;
        EXPECT_EQ(kOk, GetCurrentActionDir(&dir));
        EXPECT_EQ("/.trevix-action/caf\?\?/", Narrow(dir));
        // The id given is converted the same way, so the lock is recognised.
        EXPECT_EQ(1u, Has("caf\xC3\xA9"));
    }
    {
        ScopedLocale ctype(LC_CTYPE, "C.UTF-8");
        NarrowString id;
        EXPECT_EQ(kOk, GetCurrentActionId(&id));
        EXPECT_STREQ("caf\xC3\xA9", id.CStr());
        EXPECT_EQ(1u, Has("caf\xC3\xA9"));
        EXPECT_EQ(1u, Has("CAF\xC3\x89")); // towupper in the UTF-8 locale
    }
}

INSTANTIATE_TEST_SUITE_P(TraceBits, LockQueriesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Traced" : "Silent"; });

} // namespace
