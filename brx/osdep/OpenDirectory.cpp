// OpenDirectory: opening, listing (getdents64 on the one descriptor, sorted
// as glob sorts) and the *at calls relative to the directory held.
#include "brx/osdep/OpenDirectory.h"

#include "brx/MessageException.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/path.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/OpenDirectory";
// Reading the entries is the listing's work, and its failures are the
// listing's.
constexpr const char* kListingSource = "qo/brx/osdep/FindFiles";
// Room for the entries of a small directory in one read: a lock directory
// or a typical action directory is listed with one read and the read that
// reports the end.
constexpr size_t kListingBufferSize = 4096;

OpenDirectory::EntryKind KindFromType(unsigned char type)
{
    switch (type) {
    case DT_DIR:
        return OpenDirectory::EntryKind::Directory;
    case DT_LNK:
        return OpenDirectory::EntryKind::SymbolicLink;
    case DT_UNKNOWN:
        return OpenDirectory::EntryKind::Unknown;
    default:
        return OpenDirectory::EntryKind::Other;
    }
}

bool IsDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Reads the whole directory of `fd` with getdents64 and calls visit(name,
// d_type) for every entry but "." and ".." (and, with Names::Visible, every
// name that begins with '.'), in the order the system lists them. A read
// that fails, also part-way, raises PosixError naming path.
template <typename Visit>
void VisitEntries(int fd, const NarrowString& path, OpenDirectory::Names which, Visit visit)
{
    alignas(struct dirent64) char buffer[kListingBufferSize];
    for (;;) {
        const ssize_t filled = RetryOnEintr([&] { return ::getdents64(fd, buffer, sizeof buffer); });
        if (filled < 0) {
            const int error = errno;
            QO_THROW(kListingSource, PosixError(error, path));
        }
        if (filled == 0) {
            return;
        }
        for (ssize_t offset = 0; offset < filled;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer + offset);
            offset += record->d_reclen;
            const char* name = record->d_name;
            if (IsDotOrDotDot(name) || (which == OpenDirectory::Names::Visible && name[0] == '.')) {
                continue;
            }
            visit(name, record->d_type);
        }
    }
}

} // namespace

OpenDirectory::OpenDirectory(const NarrowString& path) : OpenDirectory(TryOpen(path, LastLink::kFollow))
{
    if (!fd.IsValid()) {
        QO_THROW(kSource, PosixError(openError, path));
    }
}

OpenDirectory::OpenDirectory(const OpenDirectory& parent, const NarrowString& name, const NarrowString& pathForErrors)
    : OpenDirectory(TryOpenAt(parent, name.CStr(), LastLink::kRefuse))
{
    if (!fd.IsValid()) {
        QO_THROW(kSource, PosixError(openError, pathForErrors));
    }
}

OpenDirectory OpenDirectory::TryOpen(const NarrowString& path, LastLink last)
{
    if (last == LastLink::kFollow) {
        return Opened(AT_FDCWD, path, last);
    }
    // Through trailing '/'s the name would be a directory on the way, whose
    // link the rule follows: the bare name is opened.
    uint32_t length = path.Length();
    while (length > 1 && *path.At(length - 1) == '/') {
        --length;
    }
    return Opened(AT_FDCWD, length == path.Length() ? path : path.SubString(0, length), last);
}

OpenDirectory OpenDirectory::TryOpenAt(const OpenDirectory& parent, const char* name, LastLink last)
{
    return Opened(parent.fd.Get(), NarrowString(name), last);
}

OpenDirectory OpenDirectory::Opened(int start, const NarrowString& path, LastLink last)
{
    const ResolveFlags flags = ResolveFlags::kRead | ResolveFlags::kDirectory |
                               (last == LastLink::kRefuse ? ResolveFlags::kNoLastLink : ResolveFlags::kPathOnly);
    Resolved opened;
    const int error = ResolvePathAt(start, path, flags, CreationModes(), opened);
    return OpenDirectory(opened.fd.Release(), error);
}

OpenDirectory::Listing OpenDirectory::List(const NarrowString& path, Names which) const
{
    Listing listing;
    VisitEntries(fd.Get(), path, which, [&](const char* name, unsigned char type) {
        const size_t length = std::strlen(name);
        listing.items.push_back(Listing::Item{listing.names.size(), KindFromType(type)});
        listing.names.insert(listing.names.end(), name, name + length + 1);
    });
    if (listing.items.size() > 1) {
        // glob compares whole paths with strcoll; the common directory part
        // is compared too, so that the order is glob's in every locale. The
        // two paths compared are built in two buffers that keep the prefix.
        const bool slash = !path.IsEmpty() && *(path.End() - 1) != '/';
        std::string left(path.CStr(), path.Length());
        if (slash) {
            left += '/';
        }
        const size_t prefix = left.size();
        std::string right = left;
        const auto pathOf = [&](std::string& buffer, const Listing::Item& item) {
            buffer.resize(prefix);
            buffer.append(listing.names.data() + item.offset);
            return buffer.c_str();
        };
        std::stable_sort(listing.items.begin(), listing.items.end(),
                         [&](const Listing::Item& a, const Listing::Item& b) {
                             return std::strcoll(pathOf(left, a), pathOf(right, b)) < 0;
                         });
    }
    return listing;
}

OpenDirectory::EntryKind OpenDirectory::First(const NarrowString& path, Names which, EntryPath& first) const
{
    // What JoinPath puts before every name; the best entry so far and a
    // later candidate are built on it, each in a buffer of its own.
    const bool slash = !path.IsEmpty() && *(path.End() - 1) != '/';
    const uint32_t prefixLength = path.Length() + (slash ? 1 : 0);
    if (prefixLength > EntryPath::kPrefixRoom) {
        QO_THROW(kListingSource, PosixError(ENAMETOOLONG, path));
    }
    std::memcpy(first.text, path.CStr(), path.Length());
    if (slash) {
        first.text[path.Length()] = '/';
    }
    first.length = 0;
    EntryKind kind = EntryKind::Missing;
    char candidate[sizeof first.text];
    bool candidatePrefixed = false;
    VisitEntries(fd.Get(), path, which, [&](const char* name, unsigned char type) {
        const size_t nameLength = std::strlen(name);
        if (nameLength > NAME_MAX) {
            QO_THROW(kListingSource, PosixError(ENAMETOOLONG, path));
        }
        const auto take = [&] {
            std::memcpy(first.text + prefixLength, name, nameLength + 1);
            first.length = prefixLength + static_cast<uint32_t>(nameLength);
            kind = KindFromType(type);
        };
        if (kind == EntryKind::Missing) {
            take();
            return;
        }
        // glob's order: strcoll of the whole paths; among equal ones the
        // one listed first stays first (its sort is stable).
        if (!candidatePrefixed) {
            std::memcpy(candidate, first.text, prefixLength);
            candidatePrefixed = true;
        }
        std::memcpy(candidate + prefixLength, name, nameLength + 1);
        if (std::strcoll(candidate, first.text) < 0) {
            take();
        }
    });
    if (kind == EntryKind::Missing) {
        first.text[0] = '\0';
    }
    return kind;
}

int OpenDirectory::KindOf(const char* name, EntryKind& kind) const noexcept
{
    struct stat info;
    if (RetryOnEintr([&] { return ::fstatat(fd.Get(), name, &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
        const int error = errno;
        kind = EntryKind::Missing;
        return error == ENOENT ? 0 : error;
    }
    kind = S_ISDIR(info.st_mode)   ? EntryKind::Directory
           : S_ISLNK(info.st_mode) ? EntryKind::SymbolicLink
                                   : EntryKind::Other;
    return 0;
}

int OpenDirectory::StatEntry(const char* name, struct stat& info) const noexcept
{
    return RetryOnEintr([&] { return ::fstatat(fd.Get(), name, &info, AT_SYMLINK_NOFOLLOW); }) == 0 ? 0 : errno;
}

int OpenDirectory::UnlinkEntry(const char* name, Unlink what) const noexcept
{
    const int flags = what == Unlink::kDirectory ? AT_REMOVEDIR : 0;
    return RetryOnEintr([&] { return ::unlinkat(fd.Get(), name, flags); }) == 0 ? 0 : errno;
}

int OpenDirectory::RenameEntry(const char* from, const char* to) const noexcept
{
    return RetryOnEintr([&] { return ::renameat(fd.Get(), from, fd.Get(), to); }) == 0 ? 0 : errno;
}

int OpenDirectory::Sync() const noexcept
{
    return RetryOnEintr([&] { return ::fsync(fd.Get()); }) == 0 ? 0 : errno;
}

} // namespace osdep
} // namespace brx
} // namespace qo
