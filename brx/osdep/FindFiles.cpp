// FindFiles: the descriptor listing of one directory (getdents64, sorted as
// glob sorts), and shell-style patterns matched one component at a time
// against the listing of each directory (reached through the resolver).
#include "brx/osdep/FindFiles.h"

#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/path.h"

#include "brx/osdep/RetryOnEintr.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/FindFiles";
// Room for the entries of a small directory in one read: a lock directory
// or a typical action directory is listed with one read and the read that
// reports the end.
constexpr size_t kListingBufferSize = 4096;

FindFiles::EntryKind KindFromType(unsigned char type)
{
    switch (type) {
    case DT_DIR:
        return FindFiles::EntryKind::Directory;
    case DT_LNK:
        return FindFiles::EntryKind::SymbolicLink;
    case DT_UNKNOWN:
        return FindFiles::EntryKind::Unknown;
    default:
        return FindFiles::EntryKind::Other;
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
void VisitEntries(int fd, const NarrowString& path, FindFiles::Names which, Visit visit)
{
    alignas(struct dirent64) char buffer[kListingBufferSize];
    for (;;) {
        const ssize_t filled = RetryOnEintr([&] { return ::getdents64(fd, buffer, sizeof buffer); });
        if (filled < 0) {
            const int error = errno;
            QO_THROW(kSource, PosixError(error, path));
        }
        if (filled == 0) {
            return;
        }
        for (ssize_t offset = 0; offset < filled;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer + offset);
            offset += record->d_reclen;
            const char* name = record->d_name;
            if (IsDotOrDotDot(name) || (which == FindFiles::Names::Visible && name[0] == '.')) {
                continue;
            }
            visit(name, record->d_type);
        }
    }
}

enum class Strictness { kStrict, kLenient };
// What the directory part matched so far holds: only literal names, or a
// wildcard too.
enum class Reached { kByLiterals, kThroughWildcard };

bool HasWildcard(const char* begin, const char* end)
{
    for (const char* p = begin; p != end; ++p) {
        if (*p == '\\' && p + 1 != end) {
            ++p;
        } else if (*p == '*' || *p == '?' || *p == '[') {
            return true;
        }
    }
    return false;
}

// A component without wildcards as the name it stands for.
NarrowString Unescaped(const char* begin, const char* end)
{
    NarrowString name;
    for (const char* p = begin; p != end; ++p) {
        if (*p == '\\' && p + 1 != end) {
            ++p;
        }
        name.Append(1, *p);
    }
    return name;
}

class Matcher {
public:
    Matcher(const NarrowString& pattern, uint32_t flags, Strictness strictness)
        : pattern(pattern), hidden((flags & FindFiles::IncludeHidden) != 0), strictness(strictness)
    {
        const char* text = pattern.CStr();
        const char* end = text + pattern.Length();
        for (const char* p = text; p < end;) {
            const char* stop = std::find(p, end, '/');
            if (stop != p) {
                components.emplace_back(p, stop);
            }
            p = stop + 1;
        }
    }

    // Every match, sorted as glob sorts: strcoll of the whole paths.
    std::vector<NarrowString> Run()
    {
        if (components.empty()) {
            return matches;
        }
        const bool absolute = !pattern.IsEmpty() && *pattern.CStr() == '/';
        Expand(NarrowString(absolute ? "/" : ""), 0);
        std::stable_sort(matches.begin(), matches.end(), [](const NarrowString& left, const NarrowString& right) {
            return std::strcoll(left.CStr(), right.CStr()) < 0;
        });
        return matches;
    }

private:
    // The directory a component is matched in: its text, "." for the
    // working directory.
    static NarrowString DirectoryOf(const NarrowString& prefix)
    {
        return prefix.IsEmpty() ? NarrowString(".") : prefix;
    }

    static NarrowString Joined(const NarrowString& prefix, const NarrowString& name)
    {
        return prefix.IsEmpty() ? name : JoinPath(prefix, name);
    }

    void Failed(int error)
    {
        if (strictness == Strictness::kStrict) {
            QO_THROW(kSource, PosixError(error, pattern));
        }
    }

    // Directories named literally are not opened on the way, only where a
    // wildcard is matched in them (as glob does): a missing or unreadable
    // one there is an error when strict, except that below a wildcard a
    // missing one, or a name that is no directory, simply holds nothing.
    void Expand(const NarrowString& prefix, size_t index, Reached reached = Reached::kByLiterals)
    {
        const auto& component = components[index];
        const bool last = index + 1 == components.size();
        if (!HasWildcard(component.first, component.second)) {
            const NarrowString name = Unescaped(component.first, component.second);
            if (!last) {
                Expand(Joined(prefix, name), index + 1, reached);
                return;
            }
            if (std::strcmp(name.CStr(), ".") == 0 || std::strcmp(name.CStr(), "..") == 0) {
                return; // "." and ".." are never listed
            }
            const OpenDirectory directory =
                OpenDirectory::TryOpen(DirectoryOf(prefix), OpenDirectory::LastLink::kFollow);
            struct stat info;
            if (directory.IsOpen() && directory.StatEntry(name.CStr(), info) == 0) {
                matches.push_back(Joined(prefix, name));
            }
            return;
        }
        const OpenDirectory directory = OpenDirectory::TryOpen(DirectoryOf(prefix), OpenDirectory::LastLink::kFollow);
        if (!directory.IsOpen()) {
            // Below a wildcard, glob looks only into the directories that
            // are there.
            const int error = directory.OpenError();
            if (error != ENOTDIR && !(reached == Reached::kThroughWildcard && error == ENOENT)) {
                Failed(error);
            }
            return;
        }
        FindFiles::Listing entries;
        try {
            entries = FindFiles().List(directory, DirectoryOf(prefix), FindFiles::Names::WithHidden);
        } catch (const PosixError& error) {
            Failed(error.GetOSError());
            return;
        }
        const NarrowString wildcard(component.first, component.second);
        // A leading '.' is matched only by a leading '.' of the pattern,
        // unless hidden names are asked for, which glob applies to the last
        // component alone.
        const int matchFlags = hidden && last ? 0 : FNM_PERIOD;
        for (size_t i = 0; i < entries.Count(); ++i) {
            const char* name = entries.Name(i);
            if (::fnmatch(wildcard.CStr(), name, matchFlags) != 0) {
                continue;
            }
            const NarrowString path = Joined(prefix, NarrowString(name));
            if (last) {
                matches.push_back(path);
            } else {
                Expand(path, index + 1, Reached::kThroughWildcard);
            }
        }
    }

    const NarrowString& pattern;
    bool hidden;
    Strictness strictness;
    std::vector<std::pair<const char*, const char*>> components;
    std::vector<NarrowString> matches;
};

void ListWide(WideStringList& result, const WideString& pattern, uint32_t flags, Strictness strictness)
{
    const NarrowString narrow(pattern);
    for (const NarrowString& match : Matcher(narrow, flags, strictness).Run()) {
        result.Append(WideString(match));
    }
}

} // namespace

void FindFiles::Find(WideStringList& result, const WideString& pattern, uint32_t flags)
{
    ListWide(result, pattern, flags, Strictness::kStrict);
}

void FindFiles::FindLenient(WideStringList& result, const WideString& pattern)
{
    ListWide(result, pattern, 0, Strictness::kLenient);
}

FindFiles::Listing FindFiles::List(const OpenDirectory& directory, const NarrowString& path, Names which) const
{
    Listing listing;
    VisitEntries(directory.Descriptor(), path, which, [&](const char* name, unsigned char type) {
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

FindFiles::EntryKind FindFiles::First(const OpenDirectory& directory, const NarrowString& path, Names which,
                                      EntryPath& first) const
{
    // What JoinPath puts before every name; the best entry so far and a
    // later candidate are built on it, each in a buffer of its own.
    const bool slash = !path.IsEmpty() && *(path.End() - 1) != '/';
    const uint32_t prefixLength = path.Length() + (slash ? 1 : 0);
    if (prefixLength > EntryPath::kPrefixRoom) {
        QO_THROW(kSource, PosixError(ENAMETOOLONG, path));
    }
    std::memcpy(first.text, path.CStr(), path.Length());
    if (slash) {
        first.text[path.Length()] = '/';
    }
    first.length = 0;
    EntryKind kind = EntryKind::Missing;
    char candidate[sizeof first.text];
    bool candidatePrefixed = false;
    VisitEntries(directory.Descriptor(), path, which, [&](const char* name, unsigned char type) {
        const size_t nameLength = std::strlen(name);
        if (nameLength > NAME_MAX) {
            QO_THROW(kSource, PosixError(ENAMETOOLONG, path));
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

} // namespace osdep
} // namespace brx
} // namespace qo
