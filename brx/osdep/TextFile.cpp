// TextFile: the open through the resolver, and the whole-file read and
// write loops on its descriptor.
#include "brx/osdep/TextFile.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"
#include <halvane/brx/Exception.h>
#include <halvane/brx/SafeInteger.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/TextFile";
// What a first read asks for when fstat knows no size (files of pseudo file
// systems report 0).
constexpr uint32_t kUnknownSizeRead = 4096;

} // namespace

TextFile::Found TextFile::Open(const NarrowString& name, const ResolveRequest& request, const CreationModes& modes)
{
    if (!name.IsEmpty() && *name.CStr() != '/') {
        QO_THROW(kSource, PosixError(EINVAL, name));
    }
    return OpenAt(AT_FDCWD, name, name, request, modes);
}

TextFile::Found TextFile::OpenAt(int directory, const NarrowString& name, const NarrowString& shownPath,
                                 const ResolveRequest& request, const CreationModes& modes)
{
    fd.Reset();
    path = shownPath;
    Resolved opened;
    const int error = ResolvePathAt(directory, name, request.With(FileType::kRegularFile), modes, opened);
    switch (error) {
    case 0:
        break;
    case ENOENT:
        return Found::kMissing;
    case ENXIO:  // a FIFO, socket or device (a FIFO without a reader, opened for writing)
    case EISDIR: // a directory
        return Found::kNotRegular;
    default:
        QO_THROW(kSource, PosixError(error, path));
    }
    fd = std::move(opened.fd);
    info = opened.info;
    made = opened.made;
    return Found::kRegular;
}

NarrowString TextFile::ReadToEnd()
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

int32_t TextFile::Truncate() noexcept
{
    if (RetryOnEintr([&] { return ::ftruncate(fd.Get(), 0); }) != 0) {
        return errno;
    }
    return 0;
}

int TextFile::Write(const void* bytes, uint32_t count) noexcept
{
    if (const int error = WriteAll(fd.Get(), bytes, count)) {
        errno = error;
        return -1;
    }
    return static_cast<int>(count);
}

int32_t TextFile::Sync() noexcept
{
    return RetryOnEintr([&] { return ::fsync(fd.Get()); }) == 0 ? 0 : errno;
}

int TextFile::Close() noexcept { return fd.Close(); }

int WriteAll(int descriptor, const void* bytes, uint32_t count) noexcept
{
    if (count > static_cast<uint32_t>(INT_MAX)) {
        return EINVAL; // Write's count could not be told from a failure
    }
    const char* at = static_cast<const char*>(bytes);
    uint32_t left = count;
    while (left > 0) {
        const ssize_t written = RetryOnEintr([&] { return ::write(descriptor, at, left); });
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

} // namespace osdep
} // namespace brx
} // namespace qo
