// Tests of TextFile: what an open finds at a path (missing, regular, a
// FIFO, a directory, a device, links of root, of the caller and of another
// user) without ever blocking, the whole-file read (sizes around the first
// read, a file grown since its open, a pseudo file without a size), and the
// full write under a file size limit that cuts a write short.
#include "brx/osdep/TextFile.h"

#include "brx/osdep/PosixError.h"
#include "support/IsolatedView.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using halvane::test::IsolatedTest;
using halvane::test::kTestUserId;
using halvane::test::MakeDirectories;
using halvane::test::MakeSymlink;
using halvane::test::ReadFile;
using halvane::test::RemoveTree;
using halvane::test::RunAsTestUser;
using halvane::test::RunInChild;
using halvane::test::WriteFile;
using qo::brx::NarrowString;
using qo::brx::osdep::CreationDisposition;
using qo::brx::osdep::CreationModes;
using qo::brx::osdep::FileAccess;
using qo::brx::osdep::PosixError;
using qo::brx::osdep::ResolveRequest;
using qo::brx::osdep::TextFile;
using Found = TextFile::Found;

namespace {

const std::string kDir = "/tmp/regular";

std::string Text(const NarrowString& s) { return std::string(s.CStr(), s.Length()); }

class TextFileTest : public IsolatedTest {
protected:
    void SetUp() override
    {
        IsolatedTest::SetUp();
        RemoveTree(kDir);
        MakeDirectories(kDir, 01777);
        WriteFile(kDir + "/file", "content\n");
        MakeDirectories(kDir + "/dir", 0755);
        ASSERT_EQ(mkfifo((kDir + "/fifo").c_str(), 0666), 0);
        MakeSymlink(kDir + "/file", kDir + "/root-link");
        MakeSymlink(kDir + "/fifo", kDir + "/root-link-to-fifo");
        MakeSymlink(kDir + "/file", kDir + "/foreign-link");
        ASSERT_EQ(lchown((kDir + "/foreign-link").c_str(), kTestUserId, kTestUserId), 0);
        MakeSymlink(kDir + "/nowhere", kDir + "/dangling");
        // a directory on the way that is another user's link
        MakeSymlink(kDir + "/dir", kDir + "/foreign-dir-link");
        ASSERT_EQ(lchown((kDir + "/foreign-dir-link").c_str(), kTestUserId, kTestUserId), 0);
        WriteFile(kDir + "/dir/inner", "inner\n");
    }
};

TEST_F(TextFileTest, OpenTellsWhatIsThereAndNeverBlocks)
{
    alarm(10); // a blocking open would end the program here
    const struct {
        const char* name;
        int access; // O_RDONLY or O_WRONLY
        Found found;
    } cases[] = {
        {"file", O_RDONLY, Found::kRegular},      {"file", O_WRONLY, Found::kRegular},
        {"missing", O_RDONLY, Found::kMissing},   {"dangling", O_RDONLY, Found::kMissing},
        {"dir", O_RDONLY, Found::kNotRegular},    {"dir", O_WRONLY, Found::kNotRegular},
        {"fifo", O_RDONLY, Found::kNotRegular},   {"fifo", O_WRONLY, Found::kNotRegular}, // no reader: ENXIO
        {"root-link", O_RDONLY, Found::kRegular}, {"root-link-to-fifo", O_WRONLY, Found::kNotRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.access == O_RDONLY ? " read" : " write"));
        TextFile file;
        const ResolveRequest request =
            ResolveRequest::Open(c.access == O_RDONLY ? FileAccess::kRead : FileAccess::kWrite);
        EXPECT_EQ(file.Open(NarrowString((kDir + "/" + c.name).c_str()), request), c.found);
        EXPECT_EQ(file.IsOpen(), c.found == Found::kRegular);
        if (c.found == Found::kRegular) {
            EXPECT_TRUE(S_ISREG(file.Info().st_mode));
            EXPECT_EQ(fcntl(file.Descriptor(), F_GETFL) & O_ACCMODE, c.access);
        }
    }
    TextFile device;
    EXPECT_EQ(device.Open(NarrowString("/dev/null"), ResolveRequest::Open(FileAccess::kWrite)), Found::kNotRegular);
    alarm(0);
}

TEST_F(TextFileTest, AnotherUsersLinkIsRefusedAnywhereOnThePath)
{
    for (const std::string& path : {kDir + "/foreign-link", kDir + "/foreign-dir-link/inner"}) {
        SCOPED_TRACE(path);
        TextFile file;
        try {
            file.Open(NarrowString(path.c_str()), ResolveRequest::Open(FileAccess::kRead));
            ADD_FAILURE() << "opened through another user's link";
        } catch (const PosixError& error) {
            EXPECT_EQ(error.GetOSError(), ELOOP);
            EXPECT_EQ(std::string(error.Path().CStr()), path);
        }
        EXPECT_FALSE(file.IsOpen());
    }
    // The link's owner itself follows its own links.
    EXPECT_EQ(RunAsTestUser([&] {
                  TextFile file;
                  return file.Open(NarrowString((kDir + "/foreign-link").c_str()),
                                   ResolveRequest::Open(FileAccess::kRead)) == Found::kRegular
                             ? 0
                             : 1;
              }),
              0);
}

TEST_F(TextFileTest, CreatesOnlyARegularFile)
{
    CreationModes modes;
    modes.file = 0640;
    const ResolveRequest create = ResolveRequest::Open(FileAccess::kWrite).With(CreationDisposition::kCreate);
    TextFile created;
    ASSERT_EQ(created.Open(NarrowString((kDir + "/new").c_str()), create, modes), Found::kRegular);
    EXPECT_TRUE(created.WasCreated());
    // The mode is set on the descriptor, whatever the umask (022 here).
    EXPECT_EQ(halvane::test::ModeOf(kDir + "/new"), 0640u);
    TextFile again;
    ASSERT_EQ(again.Open(NarrowString((kDir + "/new").c_str()), create, modes), Found::kRegular);
    EXPECT_FALSE(again.WasCreated());
    // Through root's dangling link the target is created, as the kernel would.
    TextFile throughLink;
    EXPECT_EQ(throughLink.Open(NarrowString((kDir + "/dangling").c_str()), create, modes), Found::kRegular);
    EXPECT_TRUE(halvane::test::Exists(kDir + "/nowhere"));
    // Something that is not a regular file is never replaced or written.
    TextFile onFifo;
    EXPECT_EQ(onFifo.Open(NarrowString((kDir + "/fifo").c_str()), create, modes), Found::kNotRegular);
}

TEST_F(TextFileTest, ReadsTheWholeFile)
{
    for (const size_t size : {0u, 1u, 4095u, 4096u, 4097u, 100000u}) {
        SCOPED_TRACE(size);
        std::string content(size, 'x');
        for (size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>(i * 7 % 256); // NUL bytes included
        }
        WriteFile(kDir + "/sized", content);
        TextFile file;
        ASSERT_EQ(file.Open(NarrowString((kDir + "/sized").c_str()), ResolveRequest::Open(FileAccess::kRead)),
                  Found::kRegular);
        EXPECT_EQ(Text(file.ReadToEnd()), content);
    }
    // A file that grew after its open is read to its new end, not to the
    // size the open saw.
    WriteFile(kDir + "/growing", std::string(4096, 'a'));
    TextFile growing;
    ASSERT_EQ(growing.Open(NarrowString((kDir + "/growing").c_str()), ResolveRequest::Open(FileAccess::kRead)),
              Found::kRegular);
    ASSERT_EQ(growing.Info().st_size, 4096);
    WriteFile(kDir + "/growing", std::string(4096, 'a') + std::string(5000, 'b'));
    EXPECT_EQ(Text(growing.ReadToEnd()), std::string(4096, 'a') + std::string(5000, 'b'));
    // A pseudo file reports size 0 and still has content.
    TextFile status;
    ASSERT_EQ(status.Open(NarrowString("/proc/self/status"), ResolveRequest::Open(FileAccess::kRead)), Found::kRegular);
    ASSERT_EQ(status.Info().st_size, 0);
    const std::string text = Text(status.ReadToEnd());
    EXPECT_EQ(text.rfind("Name:", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(TextFileTest, WriteGoesOnAfterAShortWriteAndReportsTheFailure)
{
    // Under a file size limit of 10 bytes the kernel writes 10 of 25 bytes
    // (a short write); the rest is asked for again and refused with EFBIG.
    const std::string path = kDir + "/limited";
    const int status = RunInChild([&] {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {10, 10};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 3;
        }
        TextFile file;
        CreationModes modes;
        modes.file = 0644;
        if (file.Open(NarrowString(path.c_str()),
                      ResolveRequest::Open(FileAccess::kWrite).With(CreationDisposition::kCreate),
                      modes) != Found::kRegular) {
            return 4;
        }
        errno = 0;
        if (file.Write("0123456789abcdefghijklmno", 25) != -1 || errno != EFBIG) {
            return 5;
        }
        // Within the limit, every byte.
        if (file.Truncate() != 0 || lseek(file.Descriptor(), 0, SEEK_SET) != 0 ||
            file.Write(NarrowString("short")) != 5) {
            return 6;
        }
        CHILD_CHECK(file.Close() == 0);
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(path), "short");
}

} // namespace
