// OpenDirectory: a directory held by descriptor while its entries are listed,
// examined and removed, so that every step acts on that very directory.
#pragma once

#include "brx/Noncopyable.h"
#include "brx/osdep/UniqueFd.h"
#include <halvane/brx/StringBase.h>

#include <climits>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace qo {
namespace brx {
namespace osdep {

// Removing a tree by path is open to a swap: between the test "a directory,
// not a link" and the unlink of an entry below it, another user who can
// write in the tree could replace that directory by a link, and the unlink
// (which follows links in every component but the last) would delete a file
// of the same name wherever the link points. Working relative to an open
// descriptor, and opening each subdirectory without following a link, every
// removal stays inside the tree that was examined.
//
// The descriptor is opened for reading, so one descriptor serves the listing
// (getdents64) and the *at calls. Names are single entry names in the
// system's own bytes. Every call answers its failure as an errno and raises
// nothing. Its entries are listed by FindFiles (FindFiles.h).
class OpenDirectory : private Noncopyable {
public:
    // kUnknown: the file system did not say in the listing (DT_UNKNOWN); ask KindOf.
    enum class EntryKind { kMissing, kDirectory, kSymbolicLink, kOther, kUnknown };

    struct Entry {
        NarrowString name;
        EntryKind kind; // as the listing gave it; never kMissing
    };

    // Whether a symbolic link as the directory's own name is followed (by
    // the link rule of Resolve.h: root's and the caller's only).
    enum class LastLink { kFollow, kRefuse };

    OpenDirectory(OpenDirectory&& other) noexcept : Noncopyable(), fd(std::move(other.fd)), openError(other.openError)
    {
    }
    OpenDirectory& operator=(OpenDirectory&& other) noexcept
    {
        fd = std::move(other.fd);
        openError = other.openError;
        return *this;
    }

    // Opens the directory at an absolute path through the resolver; a link
    // in its last component IS followed (the root of a walk may be a linked
    // directory). IsOpen() tells, OpenError() gives the errno. Every name on
    // the way is resolved by the link rule.
    static OpenDirectory TryOpen(const NarrowString& path);
    // The same for the single name `name` in `parent`; with
    // LastLink::kRefuse a link as that name fails with ELOOP.
    static OpenDirectory TryOpenAt(const OpenDirectory& parent, const char* name, LastLink last);
    bool IsOpen() const noexcept { return fd.IsValid(); }
    int OpenError() const noexcept { return openError; }
    // The descriptor, for the *at calls of a caller that holds the object.
    int Descriptor() const noexcept { return fd.Get(); }

    // What the entry `name` is, links not followed, into `kind` (kMissing
    // when it does not exist): 0, or the errno of fstatat.
    int KindOf(const char* name, EntryKind& kind) const noexcept;
    // fstatat of the entry `name`, links not followed: 0, or the errno.
    int StatEntry(const char* name, struct stat& info) const noexcept;
    // unlinkat of a file or link (never its target), or under
    // Unlink::kDirectory of an empty subdirectory: 0, or the errno.
    enum class Unlink { kFile, kDirectory };
    int UnlinkEntry(const char* name, Unlink what) const noexcept;
    // renameat of the entry `from` over the entry `to`, both in this
    // directory: 0, or the errno.
    int RenameEntry(const char* from, const char* to) const noexcept;
    // fsync of the directory itself, so that the names made, renamed or
    // removed in it last through a power cut: 0, or the errno.
    int Sync() const noexcept;

private:
    OpenDirectory(int descriptor, int error) : fd(descriptor), openError(error) {}
    static OpenDirectory Opened(int start, const NarrowString& path, LastLink last);

    UniqueFd fd;
    int openError = 0;
};

} // namespace osdep
} // namespace brx
} // namespace qo
