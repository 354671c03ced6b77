// TextFile: the reader and writer of the library's text files (the progress
// record and the summary). One regular file opened among other local users'
// links and FIFOs without blocking, read whole and written whole through its
// descriptor. The bytes are the file's own: no character-set conversion and
// no line-end translation.
#pragma once

#include "brx/Noncopyable.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/UniqueFd.h"
#include <halvane/brx/StringBase.h>

#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

namespace qo {
namespace brx {
namespace osdep {

// Owns at most one descriptor, which is always of a regular file. Used by one
// thread at a time. Interrupted calls are resumed; nothing is buffered, so a
// write that fails part-way loses nothing that Write reported as written.
class TextFile : private Noncopyable {
public:
    enum class Found {
        kMissing,    // no such entry (ENOENT); nothing open
        kRegular,    // open; Info() holds its fstat
        kNotRegular, // something else is there: a FIFO, directory, socket or device; nothing open
    };

    TextFile() = default;
    // Closes without the sync of Close (for files that were only read, or
    // whose failure is no longer reported).
    ~TextFile() = default;

    // Opens the absolute `path` through the resolver (Resolve.h) as
    // `request` says, with FileType::kRegularFile whatever type it names:
    // never blocking on a FIFO or a device, links followed only when root or
    // the caller made them, a missing file made with `modes.file` when the
    // request creates. Found tells what was there; Info() holds the open
    // file's fstat. Raises PosixError with the errno and path for every
    // other failure: ELOOP for another user's link, EMLINK for a second name
    // under SecondName::kRefused. Closes what was open before.
    Found Open(const NarrowString& path, const ResolveRequest& request, const CreationModes& modes = CreationModes());
    // The same for `name` relative to the open directory `directory`;
    // errors name `shownPath`.
    Found OpenAt(int directory, const NarrowString& name, const NarrowString& shownPath, const ResolveRequest& request,
                 const CreationModes& modes = CreationModes());
    // Whether the last Open made the file.
    bool WasCreated() const noexcept { return made == Made::kCreated; }

    bool IsOpen() const noexcept { return fd.IsValid(); }
    int Descriptor() const noexcept { return fd.Get(); }
    const struct stat& Info() const noexcept { return info; }

    // Every byte from the current offset to the end. A regular file answers a
    // read short only at its end, so once the size that fstat reported has
    // been read, a short read ends it without one more read. Raises
    // PosixError (errno, path) when a read fails: a part of a file is never
    // handed out as the whole.
    NarrowString ReadToEnd();

    // ftruncate to zero length: 0, or the errno of the failure.
    int32_t Truncate() noexcept;
    // Writes every byte, resuming after an interruption and after a short
    // write with the bytes that remain: `count` (the text's length), or -1
    // with errno from the write that failed (EIO for a write that made no
    // progress); the bytes before it stay in the file.
    int Write(const void* bytes, uint32_t count) noexcept;
    int Write(const NarrowString& text) noexcept { return Write(text.CStr(), text.Length()); }
    // fsync: the data written, the size, owner and mode on the device (a
    // file system may keep owner and mode back from fdatasync). 0, or the
    // errno.
    int32_t Sync() noexcept;

    // Closes by the closing rule (on a real-time kernel a descriptor open for
    // writing is synchronised first); the descriptor is released whatever
    // happens. 0, or -1 when the sync or close failed or nothing was open.
    int Close() noexcept;

private:
    UniqueFd fd;
    struct stat info {};
    Made made = Made::kFound;
    NarrowString path;
};

// Every byte onto any descriptor open for writing (the temporary of a
// Publication), resuming as TextFile::Write does: 0, or the errno of the
// write that failed (EIO for one that made no progress; EINVAL for a count
// above INT_MAX, which Write could not answer).
int WriteAll(int descriptor, const void* bytes, uint32_t count) noexcept;

} // namespace osdep
} // namespace brx
} // namespace qo
