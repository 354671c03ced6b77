// Tests of the progress conversion on the real share directory: the summary
// line byte for byte with its stop time, the attribute search, the record's
// deletion or emptying and their syncs, the summary's owner, group and mode,
// callers without root rights, and a summary write that is interrupted, cut
// short, refused by a full file system or whose close fails.
#include "brx/osdep/Mutex.h"
#include "support/BlockedCall.h"
#include "support/IsolatedView.h"
#include "support/ProcessHelpers.h"
#include "support/SummaryLine.h"
#include "support/TextShape.h"

#include <halvane/Halvane.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <pthread.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using halvane::test::Exists;
using halvane::test::GroupOf;
using halvane::test::IsUpperLetter;
using halvane::test::kGxUserId;
using halvane::test::kQoGroupId;
using halvane::test::kRecord;
using halvane::test::kShare;
using halvane::test::kSummary;
using halvane::test::kTestUserId;
using halvane::test::MakeDirectories;
using halvane::test::ModeOf;
using halvane::test::OwnerOf;
using halvane::test::ReadFile;
using halvane::test::ReadSummaryLine;
using halvane::test::RemoveTree;
using halvane::test::RunAsGxUser;
using halvane::test::ShapeReader;
using halvane::test::SummaryLine;
using halvane::test::WriteFile;
using qo::brx::NarrowString;


uint32_t Convert(NarrowString* actionType) { return ConvertCurrentActionProgress(actionType); }

std::string Text(const NarrowString& s) { return std::string(s.CStr(), s.Length()); }

class ProgressConversionTest : public halvane::test::IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        MakeDirectories(kShare, 0755);
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
};

TEST_F(ProgressConversionTest, ExampleRecordBecomesTheSummaryLine)
{
    WriteFile(kRecord, "<Action Id=\"17\" ActionType=\"Install\" Progress=\"100\"/>\n");
    NarrowString actionType("previous");
    const time_t before = time(nullptr);
    ASSERT_EQ(Convert(&actionType), 0u);
    const time_t after = time(nullptr);

    EXPECT_EQ(Text(actionType), "Install");
    EXPECT_FALSE(Exists(kRecord));
    const std::string text = ReadFile(kSummary);
    const SummaryLine s = ReadSummaryLine(text);
    ASSERT_TRUE(s.ok) << text;
    EXPECT_EQ(s.id, "17");
    EXPECT_EQ(s.type, "Install");
    EXPECT_EQ(s.result, "0");

    // The stop time is local time of the call (to the nearest second) with
    // the zone's abbreviation.
    struct tm fields {};
    ASSERT_NE(strptime(s.stopTime.c_str(), "%Y-%m-%d %H:%M:%S", &fields), nullptr) << s.stopTime;
    fields.tm_isdst = s.zone == "CEST" ? 1 : 0;
    const time_t stop = mktime(&fields);
    EXPECT_GE(stop, before);
    EXPECT_LE(stop, after + 1);
    struct tm local {};
    localtime_r(&stop, &local);
    EXPECT_EQ(s.zone, local.tm_isdst > 0 ? "CEST" : "CET");

    const std::string expected =
        "<Last Id=\"17\" ActionType=\"Install\" StopTime=\"" + s.stopTime + " " + s.zone + "\" Result=\"0\"/>\n";
    EXPECT_EQ(text, expected);

    EXPECT_EQ(OwnerOf(kSummary), kGxUserId);
    EXPECT_EQ(GroupOf(kSummary), kQoGroupId);
    EXPECT_EQ(ModeOf(kSummary), 0664u);

    // The record is consumed: the next call finds nothing and keeps the summary.
    NarrowString again("untouched");
    EXPECT_EQ(Convert(&again), 1u);
    EXPECT_EQ(Text(again), "untouched");
    EXPECT_EQ(ReadFile(kSummary), text);
}

TEST_F(ProgressConversionTest, AttributesAreFoundByPlainSearch)
{
    const struct {
        const char* what;
        std::string record;
        std::string actionType; // also the summary's ActionType
        std::string id;         // the summary's Id
        const char* digit;
    } cases[] = {
        {"no ActionType", "<Action Id=\"17\" Other=\"x\"/>\n", "", "17", "1"},
        {"empty ActionType", "<Action Id=\"17\" ActionType=\"\"/>\n", "", "17", "1"},
        {"ParentId comes first", "<Action ParentId=\"5\" Id=\"17\" ActionType=\"Install\"/>\n", "Install", "5", "0"},
        {"the first of two", "<A Id=\"1\" ActionType=\"x\"/>\n<A Id=\"2\" ActionType=\"y\"/>\n", "x", "1", "0"},
        {"order in the text does not matter", "<A ActionType=\"Remove\"\n   Id=\"99\"/>\n", "Remove", "99", "0"},
        {"inside a longer name", "<A MyActionType=\"a\" ActionType=\"b\" Id=\"3\"/>\n", "a", "3", "0"},
        {"no entities decoded", "<A Id=\"&lt;1\" ActionType=\"a&amp;b\"/>\n", "a&amp;b", "&lt;1", "0"},
        {"no final line feed", "<A Id=\"4\" ActionType=\"T\"/>", "T", "4", "0"},
        {"a carriage return stays", "<A Id=\"5\" ActionType=\"T\r\n\"/>\r\n", "T\r\n", "5", "0"},
        // no closing quote: to the end of the content, the lone final line feed included
        {"unterminated value", "<A Id=\"17\" ActionType=\"Inst\nall\n", "Inst\nall\n\n", "17", "0"},
        {"unterminated Id", "<A ActionType=\"Up\" Id=\"42", "Up", "42\n", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kRecord, c.record);
        NarrowString actionType("previous");
        EXPECT_EQ(Convert(&actionType), 0u);
        EXPECT_EQ(Text(actionType), c.actionType);
        EXPECT_FALSE(Exists(kRecord));
        const std::string text = ReadFile(kSummary);
        const std::string prefix = "<Last Id=\"" + c.id + "\" ActionType=\"" + c.actionType + "\" StopTime=\"";
        const std::string suffix = std::string("\" Result=\"") + c.digit + "\"/>\n";
        ASSERT_GT(text.size(), prefix.size() + suffix.size()) << text;
        EXPECT_EQ(text.substr(0, prefix.size()), prefix);
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
        // between them: the stop time alone, one line
        const std::string stopTime = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
        ShapeReader r(stopTime);
        EXPECT_TRUE(r.Shape("####-##-## ##:##:## CE") && (r.Shape("ST") || r.Shape("T")) && r.AtEnd()) << stopTime;
    }
}

TEST_F(ProgressConversionTest, RecordWithoutIdIsDeletedWithoutSummary)
{
    const struct {
        const char* what;
        const char* record;
        const char* actionType;
    } cases[] = {
        {"no Id", "<Action ActionType=\"Remove\"/>\n", "Remove"},
        {"empty Id", "<Action Id=\"\" ActionType=\"Remove\"/>\n", "Remove"},
        {"single quotes", "<Action Id='17' ActionType=\"Install\"/>\n", "Install"},
        {"blank before the equals sign", "<Action Id =\"17\" ActionType=\"Install\"/>\n", "Install"},
        {"other letter case", "<Action id=\"17\" actiontype=\"Install\"/>\n", ""},
        {"empty record", "", ""},
    };
    WriteFile(kSummary, "old summary\n", 0600);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(kRecord, c.record);
        NarrowString actionType("previous");
        EXPECT_EQ(Convert(&actionType), 0x80004005u);
        EXPECT_EQ(Text(actionType), c.actionType);
        EXPECT_FALSE(Exists(kRecord));
        EXPECT_EQ(ReadFile(kSummary), "old summary\n");
        EXPECT_EQ(ModeOf(kSummary), 0600u);
    }
}

TEST_F(ProgressConversionTest, NothingToConvert)
{
    WriteFile(kSummary, "old summary\n");
    NarrowString actionType("untouched");
    EXPECT_EQ(Convert(&actionType), 1u);
    EXPECT_EQ(Text(actionType), "untouched");

    // a directory in the record's place is no record
    MakeDirectories(kRecord, 0755);
    EXPECT_EQ(Convert(&actionType), 1u);
    EXPECT_EQ(Text(actionType), "untouched");
    EXPECT_TRUE(Exists(kRecord));
    EXPECT_EQ(ReadFile(kSummary), "old summary\n");
    ASSERT_EQ(rmdir(kRecord.c_str()), 0);

    // nor is a dangling link; a link to a record is read through
    halvane::test::MakeSymlink("/tmp/nowhere.xml", kRecord);
    EXPECT_EQ(Convert(&actionType), 1u);
    ASSERT_EQ(unlink(kRecord.c_str()), 0);

    // a null output: nothing is read or deleted
    WriteFile(kRecord, "<A Id=\"1\" ActionType=\"x\"/>\n");
    EXPECT_EQ(Convert(nullptr), 0x80004003u);
    EXPECT_TRUE(Exists(kRecord));
    EXPECT_EQ(ReadFile(kSummary), "old summary\n");

    // no share directory at all
    RemoveTree("/etc/velmar");
    EXPECT_EQ(Convert(&actionType), 1u);
}

TEST_F(ProgressConversionTest, SummaryIsReplacedNotAppended)
{
    const std::string old(3000, 'o');
    WriteFile(kSummary, old + "\n", 0600);
    ASSERT_EQ(chown(kSummary.c_str(), kTestUserId, kTestUserId), 0);
    WriteFile(kRecord, "<A Id=\"8\" ActionType=\"Configure\"/>\n");
    NarrowString actionType;
    EXPECT_EQ(Convert(&actionType), 0u);
    const SummaryLine s = ReadSummaryLine(ReadFile(kSummary));
    ASSERT_TRUE(s.ok) << ReadFile(kSummary);
    EXPECT_EQ(s.id, "8");
    EXPECT_EQ(OwnerOf(kSummary), kGxUserId);
    EXPECT_EQ(GroupOf(kSummary), kQoGroupId);
    EXPECT_EQ(ModeOf(kSummary), 0664u);

    // a record read through a link to it: the link is what is deleted
    WriteFile("/tmp/record.xml", "<A Id=\"9\" ActionType=\"Link\"/>\n");
    halvane::test::MakeSymlink("/tmp/record.xml", kRecord);
    EXPECT_EQ(Convert(&actionType), 0u);
    EXPECT_EQ(Text(actionType), "Link");
    EXPECT_FALSE(Exists(kRecord));
    EXPECT_TRUE(Exists("/tmp/record.xml"));
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "9");
}

TEST_F(ProgressConversionTest, ConversionsOfTwoThreadsTakeTurns)
{
    // This thread holds the request mutex, as a conversion of its own would;
    // another thread's conversion waits for it, touching nothing meanwhile.
    WriteFile(kRecord, "<A Id=\"3\" ActionType=\"Remove\"/>\n");
    qo::brx::osdep::Mutex request{qo::brx::WideString(L"HalvaneRequestReady")};
    request.Lock();
    std::atomic<uint32_t> result{0xFFFFFFFFu};
    std::atomic<pid_t> converter{0};
    std::thread other([&] {
        converter = halvane::test::ThreadId();
        NarrowString actionType;
        result = Convert(&actionType);
    });
    // Asleep on the request mutex's thread lock, which this thread holds.
    EXPECT_TRUE(halvane::test::WaitUntilBlockedIn(converter, halvane::test::BlockingCall::kFutex));
    EXPECT_EQ(result.load(), 0xFFFFFFFFu) << "the conversion ran while the request mutex was held";
    EXPECT_TRUE(Exists(kRecord));
    request.Unlock();
    other.join();
    EXPECT_EQ(result.load(), 0u);
    EXPECT_FALSE(Exists(kRecord));
}

// A thread that converts with a cancel request pending is not cut short at
// the cancellation points inside the call (opening and reading the record,
// writing the summary), which would end the process; it is cancelled at its
// own next cancellation point after the call.
TEST_F(ProgressConversionTest, APendingCancelWaitsForTheEndOfTheCall)
{
    WriteFile(kRecord, "<A Id=\"41\" ActionType=\"Cancelled\"/>\n");
    const int status = halvane::test::RunInChild([] {
        struct Call {
            std::atomic<bool> go{false};
            uint32_t result = 1;
        } call;
        void* (*body)(void*) = [](void* argument) -> void* {
            Call& c = *static_cast<Call*>(argument);
            while (!c.go.load()) {
            }
            NarrowString type;
            c.result = Convert(&type);
            pthread_testcancel();
            return nullptr;
        };
        pthread_t thread;
        if (pthread_create(&thread, nullptr, body, &call) != 0) {
            return 10;
        }
        pthread_cancel(thread);
        call.go = true;
        void* end = nullptr;
        pthread_join(thread, &end);
        if (end != PTHREAD_CANCELED) {
            return 11;
        }
        return call.result == 0 ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << "134: the process was aborted; 11: not cancelled; 12: the conversion failed";
    EXPECT_FALSE(Exists(kRecord));
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "41");
}


// Converts in the child and answers 0 when the result and the action type
// are the expected ones.
std::function<int()> ConvertExpecting(uint32_t result, const std::string& actionType)
{
    return [=] {
        NarrowString type("previous");
        const uint32_t got = Convert(&type);
        if (got != result) {
            std::fprintf(stderr, "result 0x%08X\n", static_cast<unsigned>(got));
            return 1;
        }
        return Text(type) == actionType ? 0 : 2;
    };
}

TEST_F(ProgressConversionTest, CallersWithoutRootRights)
{
    const std::string record = "<A Id=\"21\" ActionType=\"User\"/>\n";

    // The share directory belongs to root: the record cannot be deleted and
    // is emptied instead. The summary, owned by gxuser:qo, is rewritten in
    // place by gxuser, who may also give it its owner, group and mode.
    WriteFile(kRecord, record, 0644);
    ASSERT_EQ(chown(kRecord.c_str(), kGxUserId, kGxUserId), 0);
    WriteFile(kSummary, "old summary\n", 0664);
    ASSERT_EQ(chown(kSummary.c_str(), kGxUserId, kQoGroupId), 0);
    EXPECT_EQ(RunAsGxUser(ConvertExpecting(0, "User")), 0);
    ASSERT_TRUE(Exists(kRecord));
    EXPECT_EQ(ReadFile(kRecord), "");
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "21");
    EXPECT_EQ(ModeOf(kSummary), 0664u);
    EXPECT_EQ(OwnerOf(kSummary), kGxUserId);
    // The emptied record holds no Id: converted again, it yields no summary.
    EXPECT_EQ(RunAsGxUser(ConvertExpecting(0x80004005u, "")), 0);
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "21");

    // The test user may write the summary but cannot give it away: the
    // summary is written and the result is 0x80004005.
    WriteFile(kRecord, record, 0644);
    ASSERT_EQ(chown(kRecord.c_str(), kTestUserId, kTestUserId), 0);
    WriteFile(kSummary, "old summary\n", 0666);
    ASSERT_EQ(chown(kSummary.c_str(), 0, 0), 0);
    EXPECT_EQ(halvane::test::RunAsTestUser(ConvertExpecting(0x80004005u, "User")), 0);
    EXPECT_EQ(ReadFile(kRecord), "");
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "21");
    EXPECT_EQ(OwnerOf(kSummary), 0u);
    EXPECT_EQ(ModeOf(kSummary), 0666u); // no chmod after the failed chown

    // No summary yet, and none can be created: unmapped failure, and the
    // record is kept for a conversion that can write the summary.
    ASSERT_EQ(unlink(kSummary.c_str()), 0);
    WriteFile(kRecord, record, 0644);
    ASSERT_EQ(chown(kRecord.c_str(), kTestUserId, kTestUserId), 0);
    EXPECT_EQ(halvane::test::RunAsTestUser(ConvertExpecting(0x80004005u, "User")), 0);
    EXPECT_EQ(ReadFile(kRecord), record);
    EXPECT_FALSE(Exists(kSummary));

    // A record that can be neither deleted nor emptied: unmapped failure,
    // record and summary as they were.
    WriteFile(kRecord, record, 0644);
    ASSERT_EQ(chown(kRecord.c_str(), 0, 0), 0);
    WriteFile(kSummary, "old summary\n", 0666);
    EXPECT_EQ(halvane::test::RunAsTestUser(ConvertExpecting(0x80004005u, "User")), 0);
    EXPECT_EQ(ReadFile(kRecord), record);
    EXPECT_EQ(ReadFile(kSummary), "old summary\n");

    // A record that cannot be read: unmapped failure, nothing changed.
    ASSERT_EQ(chmod(kRecord.c_str(), 0600), 0);
    EXPECT_EQ(halvane::test::RunAsTestUser(ConvertExpecting(0x80004005u, "previous")), 0);
    EXPECT_EQ(ReadFile(kRecord), record);

    // A share directory that cannot be searched: the record cannot be
    // examined, which is an unmapped failure too.
    ASSERT_EQ(chmod(kShare.c_str(), 0700), 0);
    EXPECT_EQ(halvane::test::RunAsTestUser(ConvertExpecting(0x80004005u, "previous")), 0);
    EXPECT_EQ(ReadFile(kRecord), record);
}

// --- Paths planted by other local users ------------------------------------

// Who plants, and the share directory that lets them: a member of group "qo"
// in the share directory root:qo 0775, or any user where the share directory
// is world-writable with the sticky bit (and no summary exists yet).
struct Planter {
    const char* who;
    uid_t uid;
    gid_t shareGroup;
    mode_t shareMode;
    int (*run)(const std::function<int()>&);
};

const Planter kPlanters[] = {
    {"gxuser, group qo", kGxUserId, kQoGroupId, 0775, RunAsGxUser},
    {"halvanetest, sticky share", kTestUserId, 0, 01777, halvane::test::RunAsTestUser},
};

const std::string kRootOnly = "/etc/velmar/root-only";
const std::string kRecordText = "<A Id=\"61\" ActionType=\"Planted\"/>\n";

// Fresh share directory with the planter's rights, a root-only file beside
// it and a record to convert; no summary.
void PrepareShare(const Planter& planter, const std::string& rootOnlyText)
{
    std::remove(kSummary.c_str());
    std::remove(kRecord.c_str());
    ASSERT_EQ(chown(kShare.c_str(), 0, planter.shareGroup), 0);
    ASSERT_EQ(chmod(kShare.c_str(), planter.shareMode), 0);
    WriteFile(kRootOnly, rootOnlyText, 0600);
    WriteFile(kRecord, kRecordText, 0644);
}

// The planter's symbolic link at `link`, pointing to `target`.
void PlantLink(const Planter& planter, const std::string& target, const std::string& link)
{
    ASSERT_EQ(planter.run([&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0) << planter.who;
    struct stat info {};
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    ASSERT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(info.st_uid, planter.uid);
}

TEST_F(ProgressConversionTest, AnotherUsersLinkAtTheSummaryIsRefusedBeforeTheRecordIsUsed)
{
    ExpectLeftover(kSummary); // the planted link, refused and left alone
    for (const Planter& planter : kPlanters) {
        SCOPED_TRACE(planter.who);
        PrepareShare(planter, "root only\n");
        PlantLink(planter, kRootOnly, kSummary);
        NarrowString actionType("previous");
        EXPECT_EQ(Convert(&actionType), 0x80004005u);
        // The target is untouched: content, owner, mode.
        EXPECT_EQ(ReadFile(kRootOnly), "root only\n");
        EXPECT_EQ(OwnerOf(kRootOnly), 0u);
        EXPECT_EQ(GroupOf(kRootOnly), 0u);
        EXPECT_EQ(ModeOf(kRootOnly), 0600u);
        // Nothing is lost: the record is still there to convert.
        EXPECT_EQ(Text(actionType), "previous");
        EXPECT_EQ(ReadFile(kRecord), kRecordText);
    }
}

// Whatever another user plants beside the summary (a directory, a FIFO, a
// link, at a name that a maker with a fixed or guessable temporary name would
// use) never stops root's conversion: its temporary's name cannot be known in
// advance. What was planted stays as it was.
TEST_F(ProgressConversionTest, NothingPlantedBesideTheSummaryStopsTheConversion)
{
    const std::string planted = kShare + "/.lastAction.xml.new";
    ExpectLeftover(planted);
    const struct {
        const char* what;
        int (*plant)();
    } kinds[] = {
        {"directory", [] { return mkdir((kShare + "/.lastAction.xml.new").c_str(), 0777); }},
        {"FIFO", [] { return mkfifo((kShare + "/.lastAction.xml.new").c_str(), 0666); }},
        {"link", [] { return symlink("/etc/velmar/root-only", (kShare + "/.lastAction.xml.new").c_str()); }},
    };
    for (const Planter& planter : kPlanters) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(planter.who) + ", " + kind.what);
            PrepareShare(planter, "root only\n");
            RemoveTree(planted);
            ASSERT_EQ(planter.run([&] { return kind.plant() == 0 ? 0 : 1; }), 0);
            NarrowString actionType;
            EXPECT_EQ(Convert(&actionType), 0u);
            EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "61");
            EXPECT_FALSE(Exists(kRecord));
            EXPECT_TRUE(Exists(planted));
            EXPECT_EQ(ReadFile(kRootOnly), "root only\n");
        }
    }
}

// What a power cut can leave beside the summary: the temporary of an earlier
// boot still naming the new summary (a file system whose rename writes the new
// name before it removes the old one), or one cut off before its rename. The
// next conversion is not confused by either, and removes both.
TEST_F(ProgressConversionTest, WhatAPowerCutLeftBesideTheSummaryIsCleared)
{
    const std::string secondName = kShare + "/.~hv.0000000000000000.1.1.00000000000000aa";
    const std::string cutOff = kShare + "/.~hv.0000000000000000.1.1.00000000000000bb";
    WriteFile(kSummary, "<Last Id=\"1\"/>\n", 0664);
    ASSERT_EQ(link(kSummary.c_str(), secondName.c_str()), 0);
    WriteFile(cutOff, "<Last Id=", 0600);
    WriteFile(kRecord, "<A Id=\"93\" ActionType=\"AfterTheCut\"/>\n");
    NarrowString actionType;
    EXPECT_EQ(Convert(&actionType), 0u);
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "93");
    EXPECT_FALSE(Exists(secondName));
    EXPECT_FALSE(Exists(cutOff));
    EXPECT_FALSE(Exists(kRecord));
}

TEST_F(ProgressConversionTest, AFifoAtTheSummaryNeverBlocksTheConversion)
{
    ExpectLeftover(kSummary); // the planted FIFO, refused and left alone
    for (const Planter& planter : kPlanters) {
        for (const bool withReader : {false, true}) {
            SCOPED_TRACE(std::string(planter.who) + (withReader ? ", a reader waiting" : ", no reader"));
            PrepareShare(planter, "");
            ASSERT_EQ(planter.run([] { return mkfifo(kSummary.c_str(), 0666) == 0 ? 0 : 1; }), 0);
            // A reader makes a non-blocking open for writing succeed.
            const int reader = withReader ? open(kSummary.c_str(), O_RDONLY | O_NONBLOCK) : -1;
            ASSERT_EQ(reader >= 0, withReader);
            const auto start = std::chrono::steady_clock::now();
            const int status = halvane::test::RunInChild([] {
                alarm(10); // a blocked open ends the child with SIGALRM
                NarrowString type("previous");
                return Convert(&type) == 0x80004005u && Text(type) == "previous" ? 0 : 1;
            });
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_EQ(status, 0) << "142: the conversion blocked on the FIFO";
            EXPECT_LT(took, std::chrono::seconds(5));
            EXPECT_EQ(ReadFile(kRecord), kRecordText);
            if (reader >= 0) {
                char byte = 0;
                EXPECT_LE(read(reader, &byte, 1), 0) << "the summary was written into the FIFO";
                close(reader);
            }
        }
    }
}

TEST_F(ProgressConversionTest, AnotherUsersLinkAtTheRecordIsNotRead)
{
    const std::string secret = "<A Id=\"S3CRET\" ActionType=\"Hidden\"/>\n";
    for (const Planter& planter : kPlanters) {
        SCOPED_TRACE(planter.who);
        PrepareShare(planter, secret);
        ASSERT_EQ(unlink(kRecord.c_str()), 0);
        PlantLink(planter, kRootOnly, kRecord);
        NarrowString actionType("previous");
        EXPECT_EQ(Convert(&actionType), 0x80004005u);
        EXPECT_EQ(Text(actionType), "previous");
        EXPECT_FALSE(Exists(kSummary)) << ReadFile(kSummary);
        EXPECT_EQ(ReadFile(kRootOnly), secret);
        EXPECT_TRUE(Exists(kRecord));
    }
}

TEST_F(ProgressConversionTest, LinksOfRootAndOfTheCallerAreFollowed)
{
    // Root's links at both places, as an image may set them up.
    MakeDirectories("/var/lib/halvane-summary", 0755);
    const std::string target = "/var/lib/halvane-summary/last.xml";
    WriteFile(target, "old\n", 0600);
    halvane::test::MakeSymlink(target, kSummary);
    WriteFile("/var/lib/halvane-summary/record.xml", "<A Id=\"71\" ActionType=\"Root\"/>\n");
    halvane::test::MakeSymlink("/var/lib/halvane-summary/record.xml", kRecord);
    NarrowString actionType;
    EXPECT_EQ(Convert(&actionType), 0u);
    EXPECT_EQ(Text(actionType), "Root");
    EXPECT_EQ(ReadSummaryLine(ReadFile(target)).id, "71");
    EXPECT_EQ(OwnerOf(target), kGxUserId);
    EXPECT_EQ(ModeOf(target), 0664u);
    struct stat info {};
    ASSERT_EQ(lstat(kSummary.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_FALSE(Exists(kRecord)); // the link is what is deleted
    EXPECT_TRUE(Exists("/var/lib/halvane-summary/record.xml"));

    // The caller's own link, to its own file: gxuser converting.
    ASSERT_EQ(unlink(kSummary.c_str()), 0);
    ASSERT_EQ(chown(kShare.c_str(), 0, kQoGroupId), 0);
    ASSERT_EQ(chmod(kShare.c_str(), 0775), 0);
    WriteFile(kRecord, "<A Id=\"72\" ActionType=\"Own\"/>\n", 0644);
    const std::string own = "/tmp/gx-summary.xml";
    const int status = RunAsGxUser([&] {
        const int fd = open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 || close(fd) != 0 || symlink(own.c_str(), kSummary.c_str()) != 0) {
            return 3;
        }
        return ConvertExpecting(0, "Own")();
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadSummaryLine(ReadFile(own)).id, "72");
    EXPECT_EQ(GroupOf(own), kQoGroupId);
    EXPECT_EQ(ModeOf(own), 0664u);
}

// --- Second names, and what lasts through a crash or a power cut ----------------

// A second name of a root-only file at the record or at the summary (made
// by root here: the kernel's fs.protected_hardlinks may refuse it to another
// user, and what it leaves is the same). The record's is never read; the
// summary's is replaced by name, the other file never written or changed.
TEST_F(ProgressConversionTest, SecondNamesNeverTurnTheConversionOntoAnotherFile)
{
    const std::string secret = "<A Id=\"S3CRET\" ActionType=\"Hidden\"/>\n";
    WriteFile(kRootOnly, secret, 0600);
    ASSERT_EQ(link(kRootOnly.c_str(), kRecord.c_str()), 0);
    NarrowString actionType("previous");
    EXPECT_EQ(Convert(&actionType), 0x80004005u);
    EXPECT_EQ(Text(actionType), "previous");
    EXPECT_FALSE(Exists(kSummary));
    EXPECT_TRUE(Exists(kRecord));
    ASSERT_EQ(unlink(kRecord.c_str()), 0);

    WriteFile(kRootOnly, "root only\n", 0600);
    ASSERT_EQ(link(kRootOnly.c_str(), kSummary.c_str()), 0);
    WriteFile(kRecord, "<A Id=\"91\" ActionType=\"Linked\"/>\n");
    EXPECT_EQ(Convert(&actionType), 0u);
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "91");
    EXPECT_EQ(OwnerOf(kSummary), kGxUserId);
    EXPECT_EQ(ReadFile(kRootOnly), "root only\n");
    EXPECT_EQ(OwnerOf(kRootOnly), 0u);
    EXPECT_EQ(ModeOf(kRootOnly), 0600u);
}

// The order that keeps the record until its summary lasts, as the system
// calls of one conversion show it: the new summary synced (its data, owner
// and mode), renamed into place, the directory synced, and only then the
// record removed and the directory synced again. A temporary left by a
// conversion of an earlier boot is cleared away first.
TEST_F(ProgressConversionTest, TheRecordGoesOnlyOnceTheNewSummaryLasts)
{
    const std::string stale = kShare + "/.~hv.0000000000000000.1.1.0123456789abcdef";
    WriteFile(stale, "left by a power cut\n", 0600);
    NarrowString none;
    ASSERT_EQ(Convert(&none), 1u); // the shared lock file made before the traced call
    WriteFile(kSummary, "old summary\n", 0664);
    WriteFile(kRecord, "<A Id=\"92\" ActionType=\"Durable\"/>\n");
    int status = -1;
    const std::vector<std::string> lines = halvane::test::SystemCallsOf(
        [] {
            NarrowString type;
            return Convert(&type) == 0 ? 0 : 1;
        },
        "fdatasync,fsync,rename,renameat,renameat2,unlink,unlinkat", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "92");
    EXPECT_FALSE(Exists(kRecord));
    EXPECT_FALSE(Exists(stale));
    // The calls in order, each reduced to its name and what it acts on.
    std::vector<std::string> calls;
    for (const std::string& text : lines) {
        const auto has = [&](const char* part) { return text.find(part) != std::string::npos; };
        if (has("fdatasync(")) {
            calls.push_back("fdatasync");
        } else if (has("fsync(")) {
            calls.push_back(has("/.~hv.") ? "fsync temporary" : has("</etc/velmar/share>") ? "fsync share" : text);
        } else if (has("rename") && has("lastAction.xml")) {
            calls.push_back("rename");
        } else if (has("unlink") && has("currentAction.xml")) {
            calls.push_back("unlink record");
        } else if (has("unlink") && has(".~hv.")) {
            calls.push_back("unlink stale");
        }
    }
    const std::vector<std::string> expected = {"unlink stale", "fsync temporary", "rename",
                                               "fsync share",  "unlink record",   "fsync share"};
    EXPECT_EQ(calls, expected);
}

// A caller who may not delete the record (gxuser, in root's share
// directory) writes the summary in place and empties the record instead, as
// its system calls show: the emptied record is synced, after the summary,
// so that a power cut cannot bring back a record whose summary is written.
TEST_F(ProgressConversionTest, AnEmptiedRecordIsSyncedAfterTheSummary)
{
    NarrowString none;
    ASSERT_EQ(Convert(&none), 1u); // the shared lock file made before the traced call
    WriteFile(kRecord, "<A Id=\"94\" ActionType=\"Emptied\"/>\n", 0644);
    ASSERT_EQ(chown(kRecord.c_str(), kGxUserId, kGxUserId), 0);
    WriteFile(kSummary, "old summary\n", 0664);
    ASSERT_EQ(chown(kSummary.c_str(), kGxUserId, kQoGroupId), 0);
    int status = -1;
    const std::vector<std::string> lines = halvane::test::SystemCallsOf(
        [] {
            const gid_t groups[] = {kQoGroupId};
            if (setgroups(1, groups) != 0 || setgid(kGxUserId) != 0 || setuid(kGxUserId) != 0) {
                return 3;
            }
            NarrowString type;
            return Convert(&type) == 0 ? 0 : 1;
        },
        "fdatasync,fsync,unlink,unlinkat", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "94");
    EXPECT_EQ(ReadFile(kRecord), "");
    std::vector<std::string> calls;
    for (const std::string& text : lines) {
        const auto has = [&](const char* part) { return text.find(part) != std::string::npos; };
        if (has("sync(")) {
            calls.push_back(has("lastAction.xml>") ? "sync summary" : has("currentAction.xml>") ? "sync record" : text);
        } else if (has("unlink") && has("currentAction.xml")) {
            calls.push_back("unlink record");
        }
    }
    const std::vector<std::string> expected = {"sync summary", "unlink record", "sync record"};
    EXPECT_EQ(calls, expected);
}

// --- A summary write that is interrupted or cut short --------------------------

// Runs a conversion in a child traced by strace with `options` (its log
// discarded) from its first system call on: the child's status, 0 when the
// conversion answered `result`.
int ConvertUnderStrace(const std::vector<std::string>& options, uint32_t result)
{
    const halvane::test::TracedRun run = halvane::test::RunTraced(
        [result] {
            NarrowString type;
            return Convert(&type) == result ? 0 : 1;
        },
        options);
    EXPECT_EQ(run.tracerStatus, 0);
    return run.status;
}

TEST_F(ProgressConversionTest, AnInterruptedSummaryWriteIsRepeated)
{
    // strace makes the first write of the converting child fail with EINTR
    // without doing it, as a signal landing in it would. The line must be
    // written all the same, not lost with a stream's buffer.
    WriteFile(kRecord, "<A Id=\"81\" ActionType=\"Interrupted\"/>\n");
    EXPECT_EQ(ConvertUnderStrace({"-e", "trace=write", "-e", "inject=write:error=EINTR:when=1"}, 0), 0);
    const SummaryLine s = ReadSummaryLine(ReadFile(kSummary));
    EXPECT_TRUE(s.ok) << ReadFile(kSummary);
    EXPECT_EQ(s.id, "81");
    EXPECT_EQ(ModeOf(kSummary), 0664u);
}

// The close of a summary written in place fails (EIO, as a file system that
// reports a write error only then; injected by strace into that close
// alone): a failure, and the record stays to be converted again.
TEST_F(ProgressConversionTest, AFailedCloseOfASummaryWrittenInPlaceIsAFailure)
{
    const std::string record = "<A Id=\"83\" ActionType=\"Closed\"/>\n";
    const std::string linked = "/etc/velmar/linked-summary.xml";
    WriteFile(linked, "old summary\n", 0664);
    halvane::test::MakeSymlink(linked, kSummary);
    WriteFile(kRecord, record);
    EXPECT_EQ(ConvertUnderStrace({"-P", linked, "-e", "trace=close", "-e", "inject=close:error=EIO"}, 0x80004005u), 0);
    EXPECT_EQ(ReadFile(kRecord), record);
    NarrowString type;
    EXPECT_EQ(Convert(&type), 0u);
    EXPECT_EQ(ReadSummaryLine(ReadFile(linked)).id, "83");
    EXPECT_FALSE(Exists(kRecord));
}

TEST_F(ProgressConversionTest, ASummaryCutShortByTheFileSizeLimitIsAFailure)
{
    // Under a file size limit of 40 bytes the kernel writes 40 bytes of the
    // line and refuses the rest (EFBIG): reported, and the record stays to be
    // converted again. A summary replaced whole keeps its place (the cut line
    // never takes it, and its temporary goes); one written in place, through
    // root's link at its name, is cut.
    const std::string record = "<A Id=\"82\" ActionType=\"Limited\"/>\n";
    const std::string linked = "/etc/velmar/linked-summary.xml";
    for (const bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "written in place" : "replaced whole");
        WriteFile(kRecord, record);
        if (inPlace) {
            WriteFile(linked, "old summary\n", 0664);
            halvane::test::MakeSymlink(linked, kSummary);
        }
        const int status = halvane::test::RunInChild([] {
            signal(SIGXFSZ, SIG_IGN);
            const struct rlimit limit = {40, 40};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                return 3;
            }
            NarrowString type;
            return Convert(&type) == 0x80004005u && Text(type) == "Limited" ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ReadFile(kRecord), record);
        if (inPlace) {
            EXPECT_EQ(ReadFile(linked), "<Last Id=\"82\" ActionType=\"Limited\" StopT");
        } else {
            EXPECT_EQ(halvane::test::EntriesOf(kShare), std::vector<std::string>{"currentAction.xml"});
        }
        // Without the limit the same record converts.
        NarrowString type;
        EXPECT_EQ(Convert(&type), 0u);
        EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "82");
        EXPECT_FALSE(Exists(kRecord));
        ASSERT_EQ(unlink(kSummary.c_str()), 0);
    }
}

// A small tmpfs over the share directory for the length of one test.
class FullShareTest : public ProgressConversionTest {
protected:
    void SetUp() override
    {
        ProgressConversionTest::SetUp();
        ASSERT_EQ(mount("tmpfs", kShare.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << std::strerror(errno);
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted) {
            EXPECT_EQ(umount2(kShare.c_str(), MNT_DETACH), 0) << std::strerror(errno);
        }
    }
    // Fills the file system up with one file.
    static void Fill()
    {
        const int fd = open((kShare + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'f');
        for (int i = 0; i < 1000; ++i) {
            if (write(fd, block.data(), block.size()) < 0) {
                break;
            }
        }
        const int error = errno;
        close(fd);
        ASSERT_EQ(error, ENOSPC);
    }

private:
    bool mounted = false;
};

TEST_F(FullShareTest, AFullFileSystemIsAFailureNotASuccess)
{
    // No summary yet: truncating an old one would free its storage.
    WriteFile(kRecord, "<A Id=\"31\" ActionType=\"Full\"/>\n");
    Fill();
    NarrowString actionType;
    // The summary finds no room: a failure, and nothing is lost (no empty
    // summary takes a place, the record stays).
    EXPECT_EQ(Convert(&actionType), 0x80004005u);
    EXPECT_EQ(Text(actionType), "Full");
    EXPECT_EQ(halvane::test::EntriesOf(kShare), (std::vector<std::string>{"currentAction.xml", "filler"}));
    EXPECT_EQ(ReadFile(kRecord), "<A Id=\"31\" ActionType=\"Full\"/>\n");

    // With room again, the same record converts.
    ASSERT_EQ(unlink((kShare + "/filler").c_str()), 0);
    EXPECT_EQ(Convert(&actionType), 0u);
    EXPECT_EQ(ReadSummaryLine(ReadFile(kSummary)).id, "31");
    EXPECT_FALSE(Exists(kRecord));
}

} // namespace
