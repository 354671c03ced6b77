// TextFile, and the closing of streams and descriptors with a synchronisation
// first on a real-time kernel.
#include "brx/osdep/TextFile.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/RealtimeKernel.h"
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

// fread/fwrite report an interruption only through errno, with a short count,
// so errno is cleared before each try and the rest is asked for again.
uint32_t TransferBytes(FILE* stream, void* bytes, uint32_t count, Direction direction) noexcept
{
    uint32_t done = 0;
    do {
        errno = 0;
        char* at = static_cast<char*>(bytes) + done;
        done += static_cast<uint32_t>(direction == Direction::kRead ? std::fread(at, 1, count - done, stream)
                                                                    : std::fwrite(at, 1, count - done, stream));
    } while (done < count && errno == EINTR);
    return done;
}

// The part of closing that a real-time kernel adds: 0 when the stream may be
// closed now, otherwise the failing call's result.
int SyncStreamBeforeClose(FILE* stream) noexcept
{
    const int fd = ::fileno(stream);
    if (fd < 0) {
        return -1;
    }
    if (IsOpenForWriting(fd)) {
        const int flushed = RetryOnEintr([&] { return std::fflush(stream); });
        if (flushed != 0) {
            return flushed;
        }
        const int synced = RetryOnEintr([&] { return ::fsync(fd); });
        if (synced != 0) {
            return synced;
        }
    }
    return 0;
}

int SyncDescriptorBeforeClose(int32_t descriptor) noexcept
{
    if (IsOpenForWriting(descriptor)) {
        return RetryOnEintr([&] { return ::fsync(descriptor); });
    }
    return 0;
}

} // namespace

TextFile::TextFile(const NarrowString& path, int32_t openMode, int32_t noThrow)
{
    int error = EINVAL;
    if (openMode >= kRead && openMode <= kAppendUpdate) {
        stream = RetryOnEintr([&] { return std::fopen(path.CStr(), kModeStrings[openMode]); });
        error = errno;
    }
    if (stream == nullptr) {
        if (noThrow != 1) {
            QO_THROW(kSource, PosixError(error, path));
        }
        return;
    }
    // glibc empties its write buffer also when writing it out fails, so a
    // write interrupted by a signal loses the buffered bytes although fwrite
    // counted them as done. Writes to regular files are not interrupted; for
    // pipes, FIFOs and devices the stream is unbuffered, so that every byte
    // fwrite reports has reached the kernel and the retry loop stays exact.
    struct stat info;
    if (openMode != kRead && ::fstat(::fileno(stream), &info) == 0 && !S_ISREG(info.st_mode)) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
    }
}

TextFile::~TextFile()
{
    Close();
}

int TextFile::Close() noexcept
{
    if (stream == nullptr) {
        return -1;
    }
    FILE* closing = stream;
    stream = nullptr;
    const int synced = IsRealtimeKernel() ? SyncStreamBeforeClose(closing) : 0;
    // fclose writes out what is still buffered; its failure is the last
    // chance to learn that the data did not reach the file.
    const int closed = std::fclose(closing);
    return synced == 0 && closed == 0 ? 0 : -1;
}

NarrowString TextFile::ReadLine()
{
    NarrowString line;
    if (stream == nullptr || std::feof(stream)) {
        return line;
    }
    for (;;) {
        char byte = 0;
        if (TransferBytes(stream, &byte, 1, Direction::kRead) == 1) {
            line.Append(1, byte);
            if (byte == '\n') {
                return line;
            }
            continue;
        }
        if (std::feof(stream)) {
            line.Append(1, '\n');
            return line;
        }
        return NarrowString();
    }
}

int TextFile::Write(const NarrowString& text) noexcept
{
    return Write(text.CStr(), text.Length());
}

int TextFile::Write(const void* bytes, uint32_t count) noexcept
{
    // The result is the count itself; a count that int cannot hold could
    // never be reported as written.
    static_assert(sizeof(int) == 4, "Write reports counts as a 32-bit int");
    if (stream == nullptr || count > static_cast<uint32_t>(INT32_MAX)) {
        return -1;
    }
    const uint32_t done = TransferBytes(stream, const_cast<void*>(bytes), count, Direction::kWrite);
    return done == count ? static_cast<int>(count) : -1;
}

int TextFile::Flush() noexcept
{
    if (stream == nullptr) {
        return -1;
    }
    return RetryOnEintr([&] { return std::fflush(stream); });
}

int CloseStream(FILE* stream) noexcept
{
    if (IsRealtimeKernel()) {
        const int synced = SyncStreamBeforeClose(stream);
        if (synced != 0) {
            return synced;
        }
    }
    return std::fclose(stream);
}

int CloseDescriptor(int32_t descriptor) noexcept
{
    if (IsRealtimeKernel()) {
        const int synced = SyncDescriptorBeforeClose(descriptor);
        if (synced != 0) {
            return synced;
        }
    }
    return ::close(descriptor);
}

void DiscardDescriptor(int32_t descriptor) noexcept
{
    if (IsRealtimeKernel()) {
        SyncDescriptorBeforeClose(descriptor);
    }
    ::close(descriptor);
}

bool IsOpenForWriting(int32_t descriptor) noexcept
{
    const int flags = RetryOnEintr([&] { return ::fcntl(descriptor, F_GETFL); });
    if (flags == -1) {
        return true;
    }
    const int access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR;
}

} // namespace osdep
} // namespace brx
} // namespace qo
