// FindFiles: the descriptor listing of one directory (getdents64, sorted as
// glob sorts), and shell-style patterns matched one component at a time
// against the listing of each directory (reached through the resolver).
#include "brx/osdep/FindFiles.h"

#include "brx/osdep/Publication.h"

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
#include <langinfo.h>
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
// A listing's blocks double from that size and grow no larger than this
// (one read of it lists some two thousand entries), so that each stays an
// allocation of the heap, not a mapping of its own.
constexpr size_t kLargestListingBlock = 65536;
// A getdents64 record of a name of NAME_MAX bytes, rounded up.
constexpr size_t kLongestRecord = (offsetof(struct dirent64, d_name) + NAME_MAX + 1 + 7) / 8 * 8;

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

// Calls visit(name, d_type) for every getdents64 record in buffer[0, end)
// but "." and ".." (and, with Names::Visible, every name that begins with
// '.').
template <typename Visit>
void VisitRecords(const char* buffer, size_t end, FindFiles::Names which, Visit visit)
{
    for (size_t offset = 0; offset < end;) {
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += record->d_reclen;
        const char* name = record->d_name;
        if (IsDotOrDotDot(name) || (which == FindFiles::Names::Visible && name[0] == '.')) {
            continue;
        }
        visit(name, record->d_type);
    }
}

// One getdents64 read of `fd` into buffer[0, room): the bytes filled, 0 at
// the end; a failure raises PosixError naming path.
size_t ReadEntries(int fd, char* buffer, size_t room, const NarrowString& path)
{
    const ssize_t filled = RetryOnEintr([&] { return ::getdents64(fd, buffer, room); });
    if (filled < 0) {
        const int error = errno;
        QO_THROW(kSource, PosixError(error, path));
    }
    return static_cast<size_t>(filled);
}

// Reads the whole directory of `fd` and calls visit(name, d_type) for every
// entry as VisitRecords does, in the order the system lists them. A read
// that fails, also part-way, raises PosixError naming path.
template <typename Visit>
void VisitEntries(int fd, const NarrowString& path, FindFiles::Names which, Visit visit)
{
    alignas(struct dirent64) char buffer[kListingBufferSize];
    while (const size_t filled = ReadEntries(fd, buffer, sizeof buffer, path)) {
        VisitRecords(buffer, filled, which, visit);
    }
}

// Whether strcoll is strcmp under the calling thread's collation: glibc
// compares bytes when the locale has no collation rules (C, POSIX, and the
// code-point collation of C.UTF-8). The count of rules is a word item, which
// nl_langinfo hands back in the bytes of its pointer result.
bool CollatesByBytes()
{
    const char* item = ::nl_langinfo(_NL_COLLATE_NRULES);
    uint32_t rules = 0;
    std::memcpy(&rules, &item, sizeof rules);
    return rules == 0;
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
            const OpenDirectory directory = OpenDirectory::TryOpen(DirectoryOf(prefix));
            struct stat info;
            if (directory.IsOpen() && directory.StatEntry(name.CStr(), info) == 0) {
                matches.push_back(Joined(prefix, name));
            }
            return;
        }
        const OpenDirectory directory = OpenDirectory::TryOpen(DirectoryOf(prefix));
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

FindFiles::EntryKind FindFiles::Listing::Kind(size_t i) const noexcept
{
    // In a getdents64 record the type is the byte before the name.
    static_assert(offsetof(struct dirent64, d_type) + 1 == offsetof(struct dirent64, d_name));
    return KindFromType(static_cast<unsigned char>(items[i].name[-1]));
}

FindFiles::Listing FindFiles::List(const OpenDirectory& directory, const NarrowString& path, Names which) const
{
    Listing listing;
    size_t size = kListingBufferSize;
    size_t room = 0;
    for (;;) {
        // A read goes on in what the last one left free while a record of
        // the longest name fits there; else into a new block.
        if (room < kLongestRecord) {
            if (!listing.blocks.empty()) {
                size = std::min(2 * size, kLargestListingBlock);
            }
            listing.blocks.push_back(Listing::Block{std::unique_ptr<char[]>(new char[size]), 0});
            room = size;
        }
        Listing::Block& block = listing.blocks.back();
        const size_t filled = ReadEntries(directory.Descriptor(), block.bytes.get() + block.used, room, path);
        if (filled == 0) {
            break;
        }
        block.used += filled;
        room -= filled;
    }
    size_t count = 0;
    for (const Listing::Block& block : listing.blocks) {
        VisitRecords(block.bytes.get(), block.used, which, [&](const char*, unsigned char) { ++count; });
    }
    std::vector<Listing::Item>& items = listing.items;
    items.reserve(count);
    for (const Listing::Block& block : listing.blocks) {
        VisitRecords(block.bytes.get(), block.used, which, [&](const char* name, unsigned char) {
            items.push_back(Listing::Item{0, name});
        });
    }
    if (count < 2) {
        return listing;
    }
    if (CollatesByBytes()) {
        // glob compares whole paths, but under the order of the bytes the
        // common directory part decides nothing: the names are compared,
        // each first by a key of the 8 bytes after the prefix all names
        // share (zero-padded, big-endian, so that integer order is byte
        // order), and only on equal keys by the rest of the names. Distinct
        // names never compare equal, so the sort need not be stable.
        size_t common = std::strlen(items[0].name);
        const char* first = items[0].name;
        for (const Listing::Item& item : items) {
            size_t same = 0;
            while (same < common && item.name[same] == first[same]) {
                ++same;
            }
            common = same;
        }
        for (Listing::Item& item : items) {
            const auto* rest = reinterpret_cast<const unsigned char*>(item.name + common);
            uint64_t key = 0;
            for (unsigned i = 0; i < 8; ++i) {
                key = key << 8 | rest[i];
                if (rest[i] == 0) {
                    key <<= 8 * (7 - i);
                    break;
                }
            }
            item.key = key;
        }
        const size_t keyed = common + 8;
        std::sort(items.begin(), items.end(), [keyed](const Listing::Item& a, const Listing::Item& b) {
            if (a.key != b.key) {
                return a.key < b.key;
            }
            // Equal keys that end inside the key are one name; else both
            // names go on past it.
            return (a.key & 0xFF) != 0 && std::strcmp(a.name + keyed, b.name + keyed) < 0;
        });
        return listing;
    }
    // Any other collation: strcoll of the whole paths, as glob compares them
    // (the common directory part can matter there), stable as glob's sort.
    // The two paths compared are built in two buffers that keep the prefix.
    const bool slash = !path.IsEmpty() && *(path.End() - 1) != '/';
    const size_t prefix = path.Length() + (slash ? 1 : 0);
    size_t longest = 0;
    for (const Listing::Item& item : items) {
        longest = std::max(longest, std::strlen(item.name));
    }
    std::vector<char> left(prefix + longest + 1);
    std::memcpy(left.data(), path.CStr(), path.Length());
    if (slash) {
        left[path.Length()] = '/';
    }
    std::vector<char> right = left;
    const auto pathOf = [&](std::vector<char>& buffer, const Listing::Item& item) {
        std::strcpy(buffer.data() + prefix, item.name);
        return buffer.data();
    };
    std::stable_sort(items.begin(), items.end(), [&](const Listing::Item& a, const Listing::Item& b) {
        return std::strcoll(pathOf(left, a), pathOf(right, b)) < 0;
    });
    return listing;
}

FindFiles::EntryKind FindFiles::First(const OpenDirectory& directory, const NarrowString& path, Names which,
                                      EntryPath& first, bool* temporarySeen) const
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
    first.nameAt = prefixLength;
    EntryKind kind = EntryKind::Missing;
    char candidate[sizeof first.text];
    bool candidatePrefixed = false;
    const Names listed = temporarySeen != nullptr ? Names::WithHidden : which;
    VisitEntries(directory.Descriptor(), path, listed, [&](const char* name, unsigned char type) {
        if (listed != which && name[0] == '.') {
            *temporarySeen = *temporarySeen || IsTemporaryName(name);
            return;
        }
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

void FindFiles::VisitAll(int descriptor, const NarrowString& path, Names which,
                         void (*visit)(void* context, const char* name, unsigned char type), void* context)
{
    VisitEntries(descriptor, path, which, [&](const char* name, unsigned char type) { visit(context, name, type); });
}

} // namespace osdep
} // namespace brx
} // namespace qo
