// OpenDirectory: opening, listing (getdents64 on the one descriptor, sorted
// as glob sorts) and the *at calls relative to the directory held.
#include "brx/osdep/OpenDirectory.h"

#include "brx/MessageException.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/path.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

// Part of the path layer: its failures carry the path layer's source name,
// except those of opening and reading a directory, which are the listing's.
constexpr const char* kSource = "qo/brx/osdep/path";
constexpr const char* kListingSource = "qo/brx/osdep/FindFiles";
// O_NONBLOCK: whatever is planted at the path, open never waits on it
// (O_DIRECTORY refuses anything but a directory in any case).
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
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

OpenDirectory::OpenDirectory(const NarrowString& path)
    : fd(RetryOnEintr([&] { return ::open(path.CStr(), kDirectoryFlags); }))
{
    const int error = errno;
    if (!fd.IsValid()) {
        QO_THROW(kListingSource, PosixError(error, path));
    }
}

OpenDirectory::OpenDirectory(const OpenDirectory& parent, const NarrowString& name, const NarrowString& pathForErrors)
    : fd(RetryOnEintr([&] { return ::openat(parent.fd.Get(), name.CStr(), kDirectoryFlags | O_NOFOLLOW); }))
{
    const int error = errno;
    if (!fd.IsValid()) {
        QO_THROW(kListingSource, PosixError(error, pathForErrors));
    }
}

OpenDirectory OpenDirectory::TryOpen(const NarrowString& path, bool followLastLink)
{
    if (followLastLink) {
        const int descriptor = RetryOnEintr([&] { return ::open(path.CStr(), kDirectoryFlags); });
        return OpenDirectory(descriptor, descriptor < 0 ? errno : 0);
    }
    uint32_t length = path.Length();
    while (length > 1 && *path.At(length - 1) == '/') {
        --length;
    }
    const NarrowString bare = length == path.Length() ? path : path.SubString(0, length);
    const int descriptor = RetryOnEintr([&] { return ::open(bare.CStr(), kDirectoryFlags | O_NOFOLLOW); });
    return OpenDirectory(descriptor, descriptor < 0 ? errno : 0);
}

std::vector<OpenDirectory::Entry> OpenDirectory::List(const NarrowString& path, Names which) const
{
    std::vector<Entry> entries;
    VisitEntries(fd.Get(), path, which, [&](const char* name, unsigned char type) {
        entries.push_back(Entry{NarrowString(name), KindFromType(type)});
    });
    if (entries.size() > 1) {
        // glob compares whole paths with strcoll; the common directory part
        // is compared too, so that the order is glob's in every locale.
        std::vector<NarrowString> keys;
        keys.reserve(entries.size());
        std::vector<size_t> order(entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            keys.push_back(JoinPath(path, entries[i].name));
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&](size_t left, size_t right) {
            return std::strcoll(keys[left].CStr(), keys[right].CStr()) < 0;
        });
        std::vector<Entry> sorted(entries.size(), Entry{NarrowString(), EntryKind::Unknown});
        for (size_t i = 0; i < order.size(); ++i) {
            sorted[i].name.Swap(entries[order[i]].name);
            sorted[i].kind = entries[order[i]].kind;
        }
        entries.swap(sorted);
    }
    return entries;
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

OpenDirectory::EntryKind OpenDirectory::KindOf(const NarrowString& name, const NarrowString& pathForErrors) const
{
    struct stat info;
    if (RetryOnEintr([&] { return ::fstatat(fd.Get(), name.CStr(), &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
        const int error = errno;
        if (error == ENOENT) {
            return EntryKind::Missing;
        }
        QO_THROW(kSource, PosixError(error, pathForErrors));
    }
    if (S_ISDIR(info.st_mode)) {
        return EntryKind::Directory;
    }
    return S_ISLNK(info.st_mode) ? EntryKind::SymbolicLink : EntryKind::Other;
}

void OpenDirectory::UnlinkEntry(const NarrowString& name, const NarrowString& pathForErrors) const
{
    if (RetryOnEintr([&] { return ::unlinkat(fd.Get(), name.CStr(), 0); }) != 0) {
        const int error = errno;
        QO_THROW(kSource, PosixError(error, pathForErrors));
    }
}

void OpenDirectory::RemoveDirectoryEntry(const NarrowString& name, const NarrowString& pathForErrors) const
{
    if (RetryOnEintr([&] { return ::unlinkat(fd.Get(), name.CStr(), AT_REMOVEDIR); }) != 0) {
        const int error = errno;
        QO_THROW(kSource, exception::AccessDenied(pathForErrors, error));
    }
}

} // namespace osdep
} // namespace brx
} // namespace qo
