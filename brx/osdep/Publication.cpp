// Publication: temporary names (the maker's tag and a random part), the make,
// sync and rename steps, the removal of an abandoned temporary, and the sweep
// of temporaries whose makers are gone.
#include "brx/osdep/Publication.h"

#include "brx/osdep/DirectoryRecords.h"
#include "brx/osdep/ForkGeneration.h"
#include "brx/osdep/RetryOnEintr.h"
#include <halvane/brx/StringBase.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef GRND_INSECURE
#define GRND_INSECURE 0x0004
#endif

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr char kPrefix[] = ".~hv.";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
// A name that is taken (by chance, or by a leftover of an earlier boot) is
// drawn again this often.
constexpr int kNameTries = 8;
constexpr int kObjectOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr mode_t kOwnerOnlyFile = 0600;
constexpr mode_t kOwnerOnlyDirectory = 0700;
// PID_MAX_LIMIT of 64-bit kernels; 32-bit ones stop at 32768.
constexpr uint32_t kLargestPid = 4194304;

// A small file of /proc read whole into `buffer` as zero-terminated text:
// 0, or the errno of the open or read.
int ReadSmallFile(const char* path, char* buffer, size_t size) noexcept
{
    const UniqueFd file(RetryOnEintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    if (!file.IsValid()) {
        return errno;
    }
    const ssize_t got = RetryOnEintr([&] { return ::read(file.Get(), buffer, size - 1); });
    if (got < 0) {
        return errno;
    }
    buffer[got] = '\0';
    return 0;
}

// Who made a temporary, as its name tells: the boot, the PID namespace and
// the process id.
struct MakerTag {
    uint64_t boot = 0;
    uint64_t pidNamespace = 0;
    uint32_t pid = 0;
};

// This process as a maker, read once per thread and fork generation. Unknown
// without /proc; the names made then carry no tag and are never swept.
struct Maker {
    uint32_t generation = 0; // ForkGeneration() + 1 when read; 0 never read
    bool known = false;
    MakerTag tag;
};

bool ReadBoot(uint64_t& boot) noexcept
{
    char text[64];
    if (ReadSmallFile("/proc/sys/kernel/random/boot_id", text, sizeof text) != 0) {
        return false;
    }
    // The first 64 bits of the boot's id; a leftover of another boot that
    // happens to share them is only kept, never a live one removed.
    int digits = 0;
    boot = 0;
    for (const char* at = text; *at != '\0' && digits < 16; ++at) {
        const char c = *at;
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value >= 0) {
            boot = boot << 4 | static_cast<uint64_t>(value);
            ++digits;
        }
    }
    return digits == 16;
}

bool ReadPidNamespace(uint64_t& pidNamespace) noexcept
{
    char text[64];
    const ssize_t length = RetryOnEintr([&] { return ::readlink("/proc/self/ns/pid", text, sizeof text - 1); });
    if (length <= 0) {
        return false;
    }
    text[length] = '\0';
    return std::sscanf(text, "pid:[%" SCNu64 "]", &pidNamespace) == 1;
}

const Maker& ThisMaker() noexcept
{
    thread_local Maker maker;
    const uint32_t generation = ForkGeneration() + 1;
    if (maker.generation != generation) {
        maker = Maker();
        maker.generation = generation;
        maker.tag.pid = static_cast<uint32_t>(::getpid());
        maker.known = ReadBoot(maker.tag.boot) && ReadPidNamespace(maker.tag.pidNamespace);
    }
    return maker;
}

// 64 bits that no other local user can predict.
uint64_t RandomWord() noexcept
{
    // GRND_INSECURE (Linux 5.6) never waits for the pool early in a boot;
    // before it, GRND_NONBLOCK.
    static std::atomic<int> flags{GRND_INSECURE};
    uint64_t word = 0;
    for (;;) {
        const int asked = flags.load(std::memory_order_relaxed);
        if (RetryOnEintr([&] { return ::getrandom(&word, sizeof word, static_cast<unsigned>(asked)); }) ==
            static_cast<ssize_t>(sizeof word)) {
            return word;
        }
        if (errno == EINVAL && asked == GRND_INSECURE) {
            flags.store(GRND_NONBLOCK, std::memory_order_relaxed);
            continue;
        }
        break;
    }
    // No randomness to be had (no getrandom, or a pool not yet filled): the
    // clock and a count keep the name unique in this process, if guessable;
    // a planted name is then only drawn again.
    static std::atomic<uint64_t> count{0};
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec)) ^
           (count.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15u);
}

// The name's pieces written by hand: snprintf would cost more than the rest
// of an obtain's own work.
char* AppendHex(char* at, uint64_t value) noexcept
{
    for (int shift = 60; shift >= 0; shift -= 4) {
        *at++ = "0123456789abcdef"[(value >> shift) & 0xf];
    }
    return at;
}

char* AppendDecimal(char* at, uint64_t value) noexcept
{
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *at++ = digits[--count];
    }
    return at;
}

// ".~hv." then the maker's boot (16 hex digits), PID namespace and process
// id (decimal), and the random part (16 hex digits), separated by '.';
// ".~hv.u." and the random part when the maker is unknown.
void DrawName(char (&name)[96]) noexcept
{
    static_assert(sizeof name >= kPrefixLength + 16 + 1 + 20 + 1 + 10 + 1 + 16 + 1, "room for the name");
    const Maker& maker = ThisMaker();
    const uint64_t random = RandomWord();
    char* at = std::copy(kPrefix, kPrefix + kPrefixLength, name);
    if (maker.known) {
        at = AppendHex(at, maker.tag.boot);
        *at++ = '.';
        at = AppendDecimal(at, maker.tag.pidNamespace);
        *at++ = '.';
        at = AppendDecimal(at, maker.tag.pid);
        *at++ = '.';
    } else {
        *at++ = 'u';
        *at++ = '.';
    }
    at = AppendHex(at, random);
    *at = '\0';
}

// What a temporary's name says of its maker; false for a name without a
// complete tag.
bool ParseTag(const char* name, MakerTag& tag) noexcept
{
    if (std::strncmp(name, kPrefix, kPrefixLength) != 0) {
        return false;
    }
    uint64_t random = 0;
    int end = 0;
    const int fields = std::sscanf(name + kPrefixLength, "%16" SCNx64 ".%" SCNu64 ".%" SCNu32 ".%16" SCNx64 "%n",
                                   &tag.boot, &tag.pidNamespace, &tag.pid, &random, &end);
    return fields == 4 && name[kPrefixLength + static_cast<size_t>(end)] == '\0';
}

// Only what provably belongs to nobody alive: no process outlives its boot,
// and in this boot and PID namespace a maker is alive only while its process
// id runs. kill with no signal tells (also where /proc hides other users'
// processes, and whatever an emulator shows of them); an id reused since by
// another process keeps the temporary until that one ends too. Whatever
// cannot be told is kept.
bool IsMakerGone(const char* name, const Maker& self) noexcept
{
    MakerTag tag;
    if (!self.known || !ParseTag(name, tag)) {
        return false;
    }
    if (tag.boot != self.tag.boot) {
        return true;
    }
    // A process id is never 0 nor above the kernel's limit (0 or a negative
    // id would name process groups).
    if (tag.pidNamespace != self.tag.pidNamespace || tag.pid == 0 || tag.pid > kLargestPid) {
        return false;
    }
    return ::kill(static_cast<pid_t>(tag.pid), 0) != 0 && errno == ESRCH;
}

// Removes the entry `name` of `parent`: a file or link, or a directory with
// the empty directories directly inside it (the holder a maker put into its
// unpublished lock). Links are never followed.
void RemoveEntry(int parent, const char* name) noexcept
{
    if (RetryOnEintr([&] { return ::unlinkat(parent, name, 0); }) == 0 || errno != EISDIR) {
        return;
    }
    const UniqueFd inside(
        RetryOnEintr([&] { return ::openat(parent, name, O_RDONLY | O_DIRECTORY | kObjectOpenFlags); }));
    if (inside.IsValid()) {
        try {
            std::vector<std::string> names;
            // A listing cut short leaves the rest, and the directory stays.
            VisitDirectory(inside.Get(), ListedNames::WithHidden,
                           [&](const char* entry, unsigned char) { names.emplace_back(entry); });
            for (const std::string& entry : names) {
                RetryOnEintr([&] { return ::unlinkat(inside.Get(), entry.c_str(), AT_REMOVEDIR); });
            }
        } catch (...) { // std::bad_alloc: the directory stays
        }
    }
    RetryOnEintr([&] { return ::unlinkat(parent, name, AT_REMOVEDIR); });
}

} // namespace

Publication::~Publication() { Abandon(); }

int Publication::Begin(int where, PublishedKind what, mode_t mode, ModeRule rule) noexcept
{
    Abandon();
    directory = where;
    kind = what;
    const bool exact = rule == ModeRule::kExact;
    for (int attempt = 1;; ++attempt) {
        DrawName(temporary);
        if (kind == PublishedKind::kDirectory) {
            if (RetryOnEintr([&] { return ::mkdirat(directory, temporary, exact ? kOwnerOnlyDirectory : mode); }) ==
                0) {
                object.Reset(RetryOnEintr(
                    [&] { return ::openat(directory, temporary, O_RDONLY | O_DIRECTORY | kObjectOpenFlags); }));
                if (!object.IsValid()) {
                    const int error = errno;
                    RetryOnEintr([&] { return ::unlinkat(directory, temporary, AT_REMOVEDIR); });
                    return error;
                }
            }
        } else {
            object.Reset(RetryOnEintr([&] {
                return ::openat(directory, temporary, O_RDWR | O_CREAT | O_EXCL | kObjectOpenFlags,
                                exact ? kOwnerOnlyFile : mode);
            }));
        }
        if (object.IsValid()) {
            break;
        }
        if (errno != EEXIST || attempt == kNameTries) {
            return errno;
        }
    }
    state = State::kMade;
    const mode_t made = kind == PublishedKind::kDirectory ? kOwnerOnlyDirectory : kOwnerOnlyFile;
    if (exact && (mode != made || kind == PublishedKind::kDirectory) &&
        RetryOnEintr([&] { return ::fchmod(object.Get(), mode); }) != 0) {
        const int error = errno;
        Abandon();
        return error;
    }
    return 0;
}

int Publication::MakeDirectoryInside(const char* name, mode_t mode) noexcept
{
    if (state != State::kMade || kind != PublishedKind::kDirectory) {
        return EINVAL;
    }
    return RetryOnEintr([&] { return ::mkdirat(object.Get(), name, mode); }) == 0 ? 0 : errno;
}

int Publication::Commit(const char* name, Placing placing) noexcept
{
    if (state != State::kMade) {
        return EINVAL;
    }
    if (RetryOnEintr([&] { return ::fsync(object.Get()); }) != 0) {
        return errno;
    }
    const unsigned flags = placing == Placing::kNoReplace  ? RENAME_NOREPLACE
                           : placing == Placing::kExchange ? RENAME_EXCHANGE
                                                           : 0u;
    if (RetryOnEintr([&] { return ::renameat2(directory, temporary, directory, name, flags); }) == 0) {
        state = placing == Placing::kExchange ? State::kExchanged : State::kPlaced;
    } else {
        const int error = errno;
        if (placing != Placing::kNoReplace || kind != PublishedKind::kFile || (error != EINVAL && error != ENOSYS)) {
            return error;
        }
        // No RENAME_NOREPLACE here: a second name made by link, which never
        // replaces anything, and the temporary one dropped.
        if (RetryOnEintr([&] { return ::linkat(directory, temporary, directory, name, 0); }) != 0) {
            return errno;
        }
        RetryOnEintr([&] { return ::unlinkat(directory, temporary, 0); });
        state = State::kPlaced;
    }
    return SyncDirectory(directory);
}

void Publication::Abandon() noexcept
{
    if (state == State::kMade && object.IsValid()) {
        // Only while the name still names the object made here: whatever
        // another process may have put there since is not touched.
        struct stat own;
        struct stat named;
        if (RetryOnEintr([&] { return ::fstat(object.Get(), &own); }) == 0 &&
            RetryOnEintr([&] { return ::fstatat(directory, temporary, &named, AT_SYMLINK_NOFOLLOW); }) == 0 &&
            own.st_dev == named.st_dev && own.st_ino == named.st_ino) {
            RemoveEntry(directory, temporary);
        }
    } else if (state == State::kExchanged) {
        // What the exchange moved here; the name is this object's own.
        RemoveEntry(directory, temporary);
    }
    state = State::kNone;
    object.Reset();
}

int SyncDirectory(int directory) noexcept
{
    int error = RetryOnEintr([&] { return ::fsync(directory); }) == 0 ? 0 : errno;
    if (error == EBADF) {
        // An O_PATH descriptor: the directory opened for reading.
        const UniqueFd readable(
            RetryOnEintr([&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (!readable.IsValid()) {
            return errno == EACCES ? 0 : errno;
        }
        error = RetryOnEintr([&] { return ::fsync(readable.Get()); }) == 0 ? 0 : errno;
    }
    // A file system that cannot sync a directory (EINVAL) keeps its names as
    // it does.
    return error == EINVAL ? 0 : error;
}

bool IsTemporaryName(const char* name) noexcept { return std::strncmp(name, kPrefix, kPrefixLength) == 0; }

void RemoveDeadTemporaries(int directory) noexcept
{
    const Maker& self = ThisMaker();
    if (!self.known) {
        return;
    }
    const UniqueFd listed(RetryOnEintr([&] { return ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!listed.IsValid()) {
        return;
    }
    try {
        std::vector<std::string> candidates;
        // A listing cut short sweeps what it listed.
        VisitDirectory(listed.Get(), ListedNames::WithHidden, [&](const char* name, unsigned char) {
            if (IsTemporaryName(name)) {
                candidates.emplace_back(name);
            }
        });
        for (const std::string& name : candidates) {
            if (IsMakerGone(name.c_str(), self)) {
                RemoveEntry(listed.Get(), name.c_str());
            }
        }
    } catch (...) { // std::bad_alloc: nothing is swept
    }
}

} // namespace osdep
} // namespace brx
} // namespace qo
