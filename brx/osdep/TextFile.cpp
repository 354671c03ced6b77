// TextFile: opening by mode number through the resolver, the byte-at-a-time
// line reader and the writer, with interrupted transfers resumed.
#include "brx/osdep/TextFile.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/RetryOnEintr.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/TextFile";
constexpr const char* kModeStrings[] = {"r", "r+", "w", "w+", "a", "a+"};

enum class Direction { kRead, kWrite };

uint32_t TransferBytes(FILE* stream, void* bytes, uint32_t count, Direction direction) noexcept
{
    char* const start = static_cast<char*>(bytes);
    return static_cast<uint32_t>(ResumeInterruptedTransfer(stream, count, [&](size_t done) {
        return direction == Direction::kRead ? std::fread(start + done, 1, count - done, stream)
                                             : std::fwrite(start + done, 1, count - done, stream);
    }));
}

} // namespace

namespace {

// What each mode opens through the resolver, and whether it truncates. A
// file is made as fopen makes it: 0666 less the umask.
struct ModeRule {
    ResolveFlags flags;
    bool truncates;
};

constexpr ResolveFlags kReadWrite = ResolveFlags::kRead | ResolveFlags::kWrite;
constexpr ModeRule kModeRules[] = {
    {ResolveFlags::kRead, false},                                                      // "r"
    {kReadWrite, false},                                                               // "r+"
    {ResolveFlags::kWrite | ResolveFlags::kCreateFile, true},                          // "w"
    {kReadWrite | ResolveFlags::kCreateFile, true},                                    // "w+"
    {ResolveFlags::kWrite | ResolveFlags::kAppend | ResolveFlags::kCreateFile, false}, // "a"
    {kReadWrite | ResolveFlags::kAppend | ResolveFlags::kCreateFile, false},           // "a+"
};

// The file opened by the resolver (links followed only when root or the
// caller made them; never waiting in the open for a FIFO's other end), then
// made blocking again for the stream's transfers, and truncated where the
// mode says so. 0 with `out` open, or the errno.
int OpenForStream(const NarrowString& path, int32_t openMode, Resolved& out)
{
    CreationModes modes;
    modes.file = 0666;
    modes.rule = CreationModes::Rule::kFilteredByUmask;
    const ModeRule& rule = kModeRules[openMode];
    int error = ResolvePath(path, rule.flags, modes, out);
    if (error != 0) {
        return error;
    }
    const int flags = RetryOnEintr([&] { return ::fcntl(out.fd.Get(), F_GETFL); });
    if (flags == -1 || RetryOnEintr([&] { return ::fcntl(out.fd.Get(), F_SETFL, flags & ~O_NONBLOCK); }) == -1) {
        error = errno;
    } else if (rule.truncates && RetryOnEintr([&] { return ::ftruncate(out.fd.Get(), 0); }) != 0 && errno != EINVAL) {
        error = errno; // (a FIFO or device cannot be truncated, as fopen ignores)
    }
    if (error != 0) {
        out.fd.Reset();
    }
    return error;
}

} // namespace

TextFile::TextFile(const NarrowString& path, int32_t openMode, int32_t noThrow)
{
    int error = EINVAL;
    if (openMode >= kRead && openMode <= kAppendUpdate) {
        Resolved opened;
        error = OpenForStream(path, openMode, opened);
        if (error == 0) {
            stream.Reset(::fdopen(opened.fd.Get(), kModeStrings[openMode]));
            error = errno;
            if (stream.IsValid()) {
                opened.fd.Release();
            }
        }
    }
    if (!stream.IsValid()) {
        if (noThrow != 1) {
            QO_THROW(kSource, PosixError(error, path));
        }
        return;
    }
    // glibc empties its write buffer also when writing it out fails, so a
    // write interrupted by a signal loses the buffered bytes although fwrite
    // counted them as done. Writes to regular files are not interrupted; for
    // pipes, FIFOs and devices the stream is unbuffered, so that every byte
    // fwrite reports has reached the kernel and the resumed transfer stays exact.
    struct stat info;
    if (openMode != kRead && ::fstat(::fileno(stream.Get()), &info) == 0 && !S_ISREG(info.st_mode)) {
        std::setvbuf(stream.Get(), /*buf=*/nullptr, _IONBF, /*size=*/0);
    }
}

TextFile::~TextFile() { Close(); }

int TextFile::Close() noexcept { return stream.Close(); }

NarrowString TextFile::ReadLine()
{
    NarrowString line;
    if (!stream.IsValid() || std::feof(stream.Get())) {
        return line;
    }
    for (;;) {
        char byte = 0;
        if (TransferBytes(stream.Get(), &byte, 1, Direction::kRead) == 1) {
            line.Append(1, byte);
            if (byte == '\n') {
                return line;
            }
            continue;
        }
        if (std::feof(stream.Get())) {
            line.Append(1, '\n');
            return line;
        }
        return NarrowString();
    }
}

int TextFile::Write(const NarrowString& text) noexcept { return Write(text.CStr(), text.Length()); }

int TextFile::Write(const void* bytes, uint32_t count) noexcept
{
    // The result is the count itself; a count that int cannot hold could
    // never be reported as written.
    static_assert(sizeof(int) == 4, "Write reports counts as a 32-bit int");
    if (!stream.IsValid() || count > static_cast<uint32_t>(INT32_MAX)) {
        return -1;
    }
    const uint32_t done = TransferBytes(stream.Get(), const_cast<void*>(bytes), count, Direction::kWrite);
    return done == count ? static_cast<int>(count) : -1;
}

int TextFile::Flush() noexcept
{
    if (!stream.IsValid()) {
        return -1;
    }
    return RetryOnEintr([&] { return std::fflush(stream.Get()); });
}

} // namespace osdep
} // namespace brx
} // namespace qo
