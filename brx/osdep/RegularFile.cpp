// RegularFile: the open without blocking and without foreign links, and the
// whole-file read and write loops on its descriptor.
#include "brx/osdep/RegularFile.h"

#include "brx/Exception.h"
#include "brx/SafeInteger.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/TrustedPath.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/RegularFile";
constexpr int kAddedFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// What a first read asks for when fstat knows no size (files of pseudo file
// systems report 0).
constexpr uint32_t kUnknownSizeRead = 4096;

// The path opened in one call when no component is a symbolic link; -1 with
// errno otherwise (ELOOP at a link; ENOSYS, EPERM or EINVAL where the kernel
// or a system-call filter does not offer openat2).
int OpenWithoutLinks(const NarrowString& path, int flags, mode_t mode)
{
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return RetryOnEintr(
        [&] { return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.CStr(), &how, sizeof how)); });
#else
    (void)path;
    (void)flags;
    (void)mode;
    errno = ENOSYS;
    return -1;
#endif
}

bool HasNoOpenat2(int error) { return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG; }

} // namespace

RegularFile::Found RegularFile::Open(const NarrowString& name, int flags, mode_t mode)
{
    fd.Reset();
    path = name;
    const int all = flags | kAddedFlags;
    // Once openat2 is found missing (kernels before 5.6, emulators, system
    // call filters), every open takes the walk: the kernel alone would follow
    // a link in the directories on the way, whoever made it.
    static std::atomic<bool> withoutOpenat2{false};
    UniqueFd opened;
    int error = ENOSYS;
    if (!withoutOpenat2.load(std::memory_order_relaxed)) {
        opened.Reset(OpenWithoutLinks(path, all, mode));
        error = errno;
        if (!opened.IsValid() && HasNoOpenat2(error)) {
            withoutOpenat2.store(true, std::memory_order_relaxed);
        }
    }
    if (!opened.IsValid() && (error == ELOOP || HasNoOpenat2(error))) {
        // A link on the way (or no openat2): the component walk follows only
        // root's and the caller's own links and raises ELOOP for others.
        try {
            opened = OpenTrusted(path, all, mode);
        } catch (const PosixError& walkError) {
            error = walkError.GetOSError();
            if (error != ENOENT && error != ENXIO && error != EISDIR) {
                throw;
            }
        }
    }
    if (!opened.IsValid()) {
        switch (error) {
        case ENOENT:
            return Found::kMissing;
        case ENXIO:  // a FIFO without a reader, or a socket, opened for writing
        case EISDIR: // a directory opened for writing
            return Found::kNotRegular;
        default:
            QO_THROW(kSource, PosixError(error, path));
        }
    }
    if (RetryOnEintr([&] { return ::fstat(opened.Get(), &info); }) != 0) {
        error = errno;
        QO_THROW(kSource, PosixError(error, path));
    }
    if (!S_ISREG(info.st_mode)) {
        return Found::kNotRegular;
    }
    fd = std::move(opened);
    return Found::kRegular;
}

NarrowString RegularFile::ReadToEnd()
{
    const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
    // One byte more than the size, so that the end shows in the first read.
    NarrowString text(size > 0 ? SafeInteger::Count(size + 1) : kUnknownSizeRead, '\0');
    uint32_t done = 0;
    for (;;) {
        if (done == text.Length()) {
            text.Append(text.Length(), '\0');
        }
        const uint32_t asked = text.Length() - done;
        const ssize_t got = RetryOnEintr([&] { return ::read(fd.Get(), text.Begin() + done, asked); });
        if (got < 0) {
            const int error = errno;
            QO_THROW(kSource, PosixError(error, path));
        }
        done += static_cast<uint32_t>(got);
        if (got == 0 || (size > 0 && done >= size && static_cast<uint32_t>(got) < asked)) {
            break;
        }
    }
    text.Erase(done, NarrowString::npos, /*shrink=*/0);
    return text;
}

int32_t RegularFile::Truncate() noexcept
{
    if (RetryOnEintr([&] { return ::ftruncate(fd.Get(), 0); }) != 0) {
        return errno;
    }
    return 0;
}

int32_t RegularFile::WriteAll(const void* bytes, uint32_t count) noexcept
{
    const char* at = static_cast<const char*>(bytes);
    uint32_t left = count;
    while (left > 0) {
        const ssize_t written = RetryOnEintr([&] { return ::write(fd.Get(), at, left); });
        if (written < 0) {
            return errno;
        }
        if (written == 0) {
            return EIO; // no progress: never repeated for ever
        }
        at += written;
        left -= static_cast<uint32_t>(written);
    }
    return 0;
}

int RegularFile::Close() noexcept { return fd.Close(); }

} // namespace osdep
} // namespace brx
} // namespace qo
