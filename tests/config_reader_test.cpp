// Tests of the configuration reader on real files in a private temporary
// directory: line syntax, byte-order marks, line ends and chunk boundaries,
// joining of " LineN" keys, unsigned values, failures and memory shortage.
#include "trace/ConfigReader.h"

#include "support/IsolatedView.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// Number of further operator new calls that succeed; negative means no limit.
// Atomic because every thread of the program allocates through it.
std::atomic<long> allocationsLeft{-1};

class FailAllocationsAfter {
public:
    explicit FailAllocationsAfter(long count) { allocationsLeft = count; }
    ~FailAllocationsAfter() { allocationsLeft = -1; }
    FailAllocationsAfter(const FailAllocationsAfter&) = delete;
    FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
};

} // namespace

void* operator new(std::size_t size)
{
    long left = allocationsLeft.load();
    while (left > 0 && !allocationsLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 0) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

// Kept out of line: inlined into a caller, the free of a block that the caller
// got from operator new reads to the compiler as a mismatched deallocation.
[[gnu::noinline]] void operator delete(void* memory) noexcept { std::free(memory); }

[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace qo::trace;

constexpr uint32_t kUntouched = 0xDEADBEEF;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return std::remove(path) == 0 ? 0 : errno; }

class ConfigReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/config_reader_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << "mkdtemp: " << std::strerror(errno);
        dir = pattern;
        reader = CreateConfigReader(0);
        ASSERT_NE(reader, nullptr);
    }

    void TearDown() override
    {
        DestroyConfigReader(reader);
        if (!dir.empty()) {
            const int failed = nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
            EXPECT_EQ(failed, 0) << "removing " << dir << ": " << std::strerror(failed);
        }
    }

    std::string Write(const std::string& name, const std::string& content)
    {
        const std::string path = dir + "/" + name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        EXPECT_NE(file, nullptr) << path << ": " << std::strerror(errno);
        if (file != nullptr) {
            EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size()) << path;
            EXPECT_EQ(std::fclose(file), 0) << path;
        }
        return path;
    }

    int32_t Load(const std::string& content) { return LoadConfigFile(reader, Write("config.ini", content).c_str()); }

    // The decimal number for a successful lookup, otherwise a word for the
    // result; a changed output variable on a failed lookup is a failure.
    std::string Ask(const char* section, const char* key) { return AskIn(reader, section, key); }

    static std::string AskIn(ConfigReader* in, const char* section, const char* key)
    {
        uint32_t value = kUntouched;
        const int32_t result = GetConfigUnsigned(in, section, key, &value);
        if (result == kConfigFound) {
            return std::to_string(value);
        }
        EXPECT_EQ(value, kUntouched) << "[" << section << "] " << key << " answered " << result;
        switch (result) {
        case 0:
            return "absent";
        case kConfigNotUnsigned:
            return "not unsigned";
        default:
            return "result " + std::to_string(result);
        }
    }

    std::string dir;
    ConfigReader* reader = nullptr;
};

TEST_F(ConfigReaderTest, CreateRejectsReservedValuesAndArgumentsMayBeNull)
{
    EXPECT_EQ(CreateConfigReader(1), nullptr);
    EXPECT_EQ(CreateConfigReader(-1), nullptr);
    DestroyConfigReader(nullptr);

    EXPECT_EQ(Ask("S", "k"), "absent");
    const std::string path = Write("config.ini", "[S]\nk=1\n");
    EXPECT_EQ(LoadConfigFile(nullptr, path.c_str()), kConfigNoSuchFile);
    EXPECT_EQ(LoadConfigFile(reader, nullptr), kConfigNoSuchFile);
    ASSERT_EQ(LoadConfigFile(reader, path.c_str()), kConfigLoaded);
    uint32_t value = kUntouched;
    EXPECT_EQ(GetConfigUnsigned(reader, nullptr, "k", &value), 0);
    EXPECT_EQ(GetConfigUnsigned(reader, "S", nullptr, &value), 0);
    EXPECT_EQ(GetConfigUnsigned(reader, "S", "k", nullptr), 0);
    EXPECT_EQ(GetConfigUnsigned(nullptr, "S", "k", &value), 0);
    EXPECT_EQ(value, kUntouched);
}

TEST_F(ConfigReaderTest, SectionHeadersMergeIgnoringCaseAndWhiteSpace)
{
    ASSERT_EQ(Load("top=1\n"
                   "[ Main ]\n"
                   "Key = 12\n"
                   "  [Other]] text after\n"
                   "o=2\n"
                   "[MAIN]\n"
                   "key=13\n"
                   "[Broken\n"
                   "b=3\n"
                   "[ \t ]\n"
                   "e=4\n"
                   "[A B]\n"
                   "ab=5\n"),
              kConfigLoaded);

    EXPECT_EQ(Ask("main", "KEY"), "13");
    EXPECT_EQ(Ask("  main\t", " KEY "), "13");
    EXPECT_EQ(Ask("Other", "o"), "2");
    EXPECT_EQ(Ask("Other]", "o"), "absent");
    // A header without ']' or without a name changes nothing: the keys after
    // it still go to the section before it.
    EXPECT_EQ(Ask("Main", "b"), "3");
    EXPECT_EQ(Ask("Broken", "b"), "absent");
    EXPECT_EQ(Ask("Main", "e"), "4");
    EXPECT_EQ(Ask("", "e"), "absent");
    EXPECT_EQ(Ask("A B", "ab"), "5");
    EXPECT_EQ(Ask("AB", "ab"), "absent");
    // Keys before the first header belong to no section.
    EXPECT_EQ(Ask("Main", "top"), "absent");
    EXPECT_EQ(Ask("Other", "top"), "absent");
}

TEST_F(ConfigReaderTest, KeyLines)
{
    ASSERT_EQ(Load("[S]\n"
                   "empty =\n"
                   "blank =   \t\n"
                   "   ;comment=1\n"
                   ";c2=2\n"
                   "#hash=5\n"
                   "split=5=6\n"
                   "spaced   =   9   \n"
                   "\ttabbed\t=\t8\t\n"
                   "inline=5 ; not a comment\n"
                   "=7\n"
                   "noequals 7\n"
                   "dup=1\n"
                   "DUP=2\n"),
              kConfigLoaded);

    EXPECT_EQ(Ask("S", "empty"), "absent");
    EXPECT_EQ(Ask("S", "blank"), "absent");
    EXPECT_EQ(Ask("S", "comment"), "absent");
    EXPECT_EQ(Ask("S", ";comment"), "absent");
    EXPECT_EQ(Ask("S", ";c2"), "absent");
    EXPECT_EQ(Ask("S", "#hash"), "5");
    EXPECT_EQ(Ask("S", "hash"), "absent");
    // The name ends at the first '='.
    EXPECT_EQ(Ask("S", "split"), "not unsigned");
    EXPECT_EQ(Ask("S", "split=5"), "absent");
    EXPECT_EQ(Ask("S", "spaced"), "9");
    EXPECT_EQ(Ask("S", "tabbed"), "8");
    EXPECT_EQ(Ask("S", "inline"), "not unsigned");
    EXPECT_EQ(Ask("S", ""), "absent");
    EXPECT_EQ(Ask("S", "noequals 7"), "absent");
    EXPECT_EQ(Ask("S", "noequals"), "absent");
    EXPECT_EQ(Ask("S", "dup"), "2");
}

TEST_F(ConfigReaderTest, UnsignedValues)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "0"},
        {"4294967295", "4294967295"},
        {"+5", "5"},
        {"   5   ", "5"},
        {"007", "7"},
        {"\"7\"", "7"},
        {"\" 5 \"", "5"},
        {"\"\t+5\t\"", "5"},
        {"\"\"", "absent"},
        {"\"   \"", "absent"},
        {"'7'", "not unsigned"},
        {"\"7", "not unsigned"},
        {"7\"", "not unsigned"},
        {"\"", "not unsigned"},
        {"\"\"7\"\"", "not unsigned"},
        {"4294967296", "not unsigned"},
        {"18446744073709551621", "not unsigned"},
        {"99999999999999999999999999", "not unsigned"},
        {"-0", "not unsigned"},
        {"-5", "not unsigned"},
        {"5 6", "not unsigned"},
        {"+", "not unsigned"},
        {"-", "not unsigned"},
        {"+ 5", "not unsigned"},
        {"++5", "not unsigned"},
        {"5x", "not unsigned"},
        {"0x10", "not unsigned"},
        {"1e3", "not unsigned"},
    };
    std::string content = "[V]\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        content += "k" + std::to_string(i) + "=" + cases[i].first + "\n";
    }
    ASSERT_EQ(Load(content), kConfigLoaded);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Ask("V", ("k" + std::to_string(i)).c_str()), cases[i].second) << "value " << cases[i].first;
    }
}

TEST_F(ConfigReaderTest, ByteOrderMarks)
{
    struct Case {
        std::string content;
        int32_t result;
        bool sectionRead;
    };
    const std::string body = "[S]\nk=1\n";
    const std::vector<Case> cases = {
        {body, kConfigLoaded, true},
        {"\xEF\xBB\xBF" + body, kConfigLoaded, true},
        {"\xEF\xBB\xBF", kConfigLoaded, false},
        {"", kConfigLoaded, false},
        // Not a complete mark: the bytes belong to the first line, which is
        // then no header.
        {"\xEF\xBB" + body, kConfigLoaded, false},
        {"\xFF\xFE" + body, kConfigUnicodeFile, false},
        {"\xFE\xFF" + body, kConfigUnicodeFile, false},
        {"\xFE\xFF", kConfigUnicodeFile, false},
        {std::string("\xFF\xFE\0\0[\0\0\0", 8), kConfigUnicodeFile, false},
        {std::string("\0\0\xFE\xFF", 4), kConfigUnicodeFile, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.content));
        ASSERT_EQ(Load("[Old]\nk=9\n"), kConfigLoaded);
        EXPECT_EQ(Load(c.content), c.result);
        EXPECT_EQ(Ask("S", "k"), c.sectionRead ? "1" : "absent");
        EXPECT_EQ(Ask("Old", "k"), c.result == kConfigUnicodeFile ? "9" : "absent");
    }
}

TEST_F(ConfigReaderTest, LineEnds)
{
    const std::vector<std::string> ends = {"\n", "\r", "\r\n", "\n\r", std::string(1, '\0'), "\r\r", "\n\n\r\r\n"};
    for (const std::string& end : ends) {
        SCOPED_TRACE(::testing::PrintToString(end));
        // The last line has no terminator.
        ASSERT_EQ(Load("[S]" + end + "a=1" + end + "b=2" + end + "[T]" + end + "c=3"), kConfigLoaded);
        EXPECT_EQ(Ask("S", "a"), "1");
        EXPECT_EQ(Ask("S", "b"), "2");
        EXPECT_EQ(Ask("T", "c"), "3");
    }

    // A NUL ends the line even in the middle of a value.
    const char text[] = "[S]\na=12\0"
                        "3\nb=4";
    ASSERT_EQ(Load(std::string(text, sizeof text - 1)), kConfigLoaded);
    EXPECT_EQ(Ask("S", "a"), "12");
    EXPECT_EQ(Ask("S", "b"), "4");
}

TEST_F(ConfigReaderTest, LinesAcrossChunkBoundaries)
{
    // The file is read in chunks of 2084 bytes. The padding moves the key line,
    // a line end pair and the end of the file across the first boundary.
    const std::vector<std::string> ends = {"\n", "\r\n", "\n\r", "\r", std::string(1, '\0')};
    for (const std::string& end : ends) {
        for (size_t pad = 2050; pad <= 2095; ++pad) {
            SCOPED_TRACE("end " + ::testing::PrintToString(end) + ", padding " + std::to_string(pad));
            ASSERT_EQ(Load("[S]\n;" + std::string(pad, 'x') + end + "key=123" + end + "next=4"), kConfigLoaded);
            EXPECT_EQ(Ask("S", "key"), "123");
            EXPECT_EQ(Ask("S", "next"), "4");
        }
    }
}

TEST_F(ConfigReaderTest, LongLines)
{
    std::string longName;
    for (size_t i = 0; i < 9000; ++i) {
        longName += static_cast<char>('a' + i * 7 % 26);
    }
    const std::string longSection = "Section " + longName.substr(0, 5000);
    ASSERT_EQ(Load("[" + longSection + "]\n" + longName + "=7\nshort=" + "\"" + std::string(6000, ' ') + "42\"\n" +
                   "k=" + std::string(3000, '0') + "99\n"),
              kConfigLoaded);

    EXPECT_EQ(Ask(longSection.c_str(), longName.c_str()), "7");
    EXPECT_EQ(Ask(longSection.c_str(), longName.substr(1).c_str()), "absent");
    EXPECT_EQ(Ask(longSection.c_str(), longName.substr(0, longName.size() - 1).c_str()), "absent");
    EXPECT_EQ(Ask(longSection.c_str(), "short"), "42");
    EXPECT_EQ(Ask(longSection.c_str(), "k"), "99");
}

TEST_F(ConfigReaderTest, SplitValuesJoin)
{
    struct Case {
        std::string lines;
        std::vector<std::pair<std::string, std::string>> lookups;
    };
    const std::vector<Case> cases = {
        {"Big Line1=1\nBig Line2=2\nBig Line3=3",
         {{"Big", "123"}, {"Big Line1", "absent"}, {"Big Line2", "absent"}, {"Big Line3", "absent"}}},
        {"Big Line2=2", {{"Big Line2", "2"}, {"Big", "absent"}}},
        {"Solo Line1=5", {{"Solo", "5"}, {"Solo Line1", "absent"}}},
        // Base names are not compared.
        {"First Line1=6\nSecond Line7=7", {{"First", "67"}, {"Second Line7", "absent"}, {"Second", "absent"}}},
        {"Cut Line1=8\nOther=9\nCut Line2=1", {{"Cut", "8"}, {"Other", "9"}, {"Cut Line2", "1"}}},
        {"A Line1=1\nA Line2=2\nB Line1=3\nB Line2=4", {{"A", "12"}, {"B", "34"}}},
        {"Zero Line1=1\nZero Line0=0", {{"Zero", "10"}}},
        {"Edge Line1=1\nEdge Line2147483647=2", {{"Edge", "12"}}},
        {"Over Line1=3\nOver Line2147483648=4", {{"Over", "3"}, {"Over Line2147483648", "4"}}},
        {"Plain Line=1\nPlainLine1=2\nX Line1a=3\nY Line 1=4",
         {{"Plain Line", "1"}, {"PlainLine1", "2"}, {"X Line1a", "3"}, {"Y Line 1", "4"}, {"Plain", "absent"}}},
        // The last occurrence of a key replaces the value in place, before joining.
        {"D Line1=1\nD Line2=2\nD Line1=3", {{"D", "32"}}},
        {"Q Line1=\"1\"\nQ Line2=\"2 \"", {{"Q", "12"}}},
    };
    std::string content;
    for (size_t i = 0; i < cases.size(); ++i) {
        content += "[C" + std::to_string(i) + "]\n" + cases[i].lines + "\n";
    }
    // Joining runs after the whole file is read, over merged sections.
    content += "[M]\nM Line1=1\n[N]\nx=1\n[m]\nM Line2=2\n";
    ASSERT_EQ(Load(content), kConfigLoaded);

    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string section = "C" + std::to_string(i);
        for (const auto& lookup : cases[i].lookups) {
            EXPECT_EQ(Ask(section.c_str(), lookup.first.c_str()), lookup.second)
                << cases[i].lines << "\nkey " << lookup.first;
        }
    }
    EXPECT_EQ(Ask("M", "M"), "12");
}

TEST_F(ConfigReaderTest, LoadReplacesContentAndSectionCache)
{
    ASSERT_EQ(Load("[A]\nx=1\n[B]\ny=2\n"), kConfigLoaded);
    EXPECT_EQ(Ask("A", "x"), "1");
    EXPECT_EQ(Ask("B", "y"), "2");
    EXPECT_EQ(Ask("A", "y"), "absent");

    // The last lookup found B, which was the second section.
    ASSERT_EQ(Load("[C]\nx=3\n[D]\nx=5\n"), kConfigLoaded);
    EXPECT_EQ(Ask("B", "y"), "absent");
    EXPECT_EQ(Ask("A", "x"), "absent");
    EXPECT_EQ(Ask("D", "x"), "5");
    EXPECT_EQ(Ask("C", "x"), "3");
    EXPECT_EQ(Ask("c", "x"), "3");
    EXPECT_EQ(Ask("D", "x"), "5");
}

TEST_F(ConfigReaderTest, FailedLoadsKeepTheContent)
{
    const std::string socketPath = dir + "/socket";
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0) << std::strerror(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << socketPath << ": " << std::strerror(errno);
    close(sock);

    const std::string subdir = dir + "/subdir";
    ASSERT_EQ(mkdir(subdir.c_str(), 0755), 0) << subdir << ": " << std::strerror(errno);

    // The open succeeds on a FIFO that holds data, fseek does not. The
    // FIFO is held open read-write here, so that it has a writer.
    const std::string pipePath = dir + "/fifo.ini";
    ASSERT_EQ(mkfifo(pipePath.c_str(), 0644), 0) << std::strerror(errno);
    const int fifo = open(pipePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0) << std::strerror(errno);
    const std::string text = "[Old]\nk=1\n";
    ASSERT_EQ(write(fifo, text.data(), text.size()), static_cast<ssize_t>(text.size()));

    std::vector<std::pair<std::string, int32_t>> cases = {
        {dir + "/missing.ini", kConfigNoSuchFile},
        {dir + "/missing/config.ini", kConfigNoSuchFile},
        {socketPath, kConfigCannotOpen},
        // Linux opens a directory for reading; the first read fails.
        {subdir, kConfigReadError},
        {pipePath, -1},
    };
    ASSERT_EQ(Load("[Old]\nk=9\n"), kConfigLoaded);
    for (const auto& c : cases) {
        EXPECT_EQ(LoadConfigFile(reader, c.first.c_str()), c.second) << c.first;
        EXPECT_EQ(Ask("Old", "k"), "9") << c.first;
    }
    close(fifo);
}

// A FIFO in place of the file is never waited for: without a writer its
// (empty) head is read and the seek back fails, as for any pipe; with a
// writer that sends nothing the read fails. (A blocking open would wait for a
// writer, a blocking read for data.)
TEST_F(ConfigReaderTest, AFifoIsNeverWaitedFor)
{
    const std::string fifo = dir + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << fifo << ": " << std::strerror(errno);
    ASSERT_EQ(Load("[Old]\nk=9\n"), kConfigLoaded);
    const int status = halvane::test::RunInChild([&] {
        alarm(5); // a wait for ever ends the child with SIGALRM
        ConfigReader* own = CreateConfigReader(0);
        const int32_t withoutWriter = LoadConfigFile(own, fifo.c_str());
        const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK); // opens both ends, sends nothing
        const int32_t withSilentWriter = LoadConfigFile(own, fifo.c_str());
        close(writer);
        DestroyConfigReader(own);
        // Without a writer the seek back fails; with a silent one the read.
        CHILD_CHECK_EQ(-1, withoutWriter);
        CHILD_CHECK_EQ(kConfigReadError, withSilentWriter);
        return 0;
    });
    EXPECT_EQ(status, 0) << "128+14: the load waited";
}

TEST_F(ConfigReaderTest, UnreadableFileIsNotMissing)
{
    // A file without read permission exists (-5001); behind a directory that
    // cannot be searched, stat fails as well and it counts as missing (-22).
    const std::string locked = Write("locked.ini", "[S]\nk=1\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0) << locked << ": " << std::strerror(errno);
    const std::string hidden = dir + "/hidden";
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0) << hidden << ": " << std::strerror(errno);
    const std::string behind = hidden + "/config.ini";
    std::FILE* file = std::fopen(behind.c_str(), "w");
    ASSERT_NE(file, nullptr) << behind << ": " << std::strerror(errno);
    std::fclose(file);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0) << dir << ": " << std::strerror(errno);

    const std::string lockedPath = locked;
    const int status = halvane::test::RunAsTestUser([&] {
        ConfigReader* own = CreateConfigReader(0);
        if (!CHILD_CHECK(own != nullptr)) {
            return 10;
        }
        const int32_t lockedResult = LoadConfigFile(own, lockedPath.c_str());
        const int32_t behindResult = LoadConfigFile(own, behind.c_str());
        DestroyConfigReader(own);
        // An unreadable file exists; one behind a closed directory is missing.
        CHILD_CHECK_EQ(kConfigCannotOpen, lockedResult);
        CHILD_CHECK_EQ(kConfigNoSuchFile, behindResult);
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ConfigReaderTest, OutOfMemory)
{
    {
        FailAllocationsAfter limit(0);
        EXPECT_EQ(CreateConfigReader(0), nullptr);
    }

    const std::string path = Write("config.ini", "[First]\nk=1\n[Second section name, long enough to allocate]\n;" +
                                                     std::string(1000, 'x') + "\nBig Line1=1\nBig Line2=2\n");
    ConfigReader* previous = nullptr;
    long budget = 0;
    for (; budget < 10000; ++budget) {
        ConfigReader* attempt = CreateConfigReader(0);
        ASSERT_NE(attempt, nullptr);
        int32_t result;
        {
            FailAllocationsAfter limit(budget);
            result = LoadConfigFile(attempt, path.c_str());
        }
        if (result == kConfigLoaded) {
            EXPECT_EQ(AskIn(attempt, "Second section name, long enough to allocate", "Big"), "12");
            DestroyConfigReader(attempt);
            break;
        }
        EXPECT_EQ(result, kConfigOutOfMemory) << "after " << budget << " allocations";
        EXPECT_NE(AskIn(attempt, "First", "k"), "not unsigned") << "after " << budget << " allocations";
        DestroyConfigReader(previous);
        previous = attempt;
    }
    ASSERT_GT(budget, 0);
    ASSERT_LT(budget, 10000);
    // The load that failed on its very last allocation keeps what it had read.
    EXPECT_EQ(AskIn(previous, "First", "k"), "1");
    DestroyConfigReader(previous);
}

} // namespace
