// FindFiles: the descriptor listing of one directory (getdents64, sorted as
// glob sorts), whole or only its first entry. The exports run it: the action
// lookup lists the lock directory, the removals list the trees they remove.
// The pattern listing built on it, which only the tests reach, is in
// FindFilesPattern.cpp.
#include "brx/osdep/FindFiles.h"

#include "brx/osdep/DirectoryRecords.h"
#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/Publication.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <langinfo.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

// A listing's blocks double from kDirectoryReadSize and grow no larger than this
// (one read of it lists some two thousand entries), so that each stays an
// allocation of the heap, not a mapping of its own.
constexpr size_t kLargestListingBlock = 65536;
// A getdents64 record of a name of NAME_MAX bytes, rounded up.
constexpr size_t kLongestRecord = (offsetof(struct dirent64, d_name) + NAME_MAX + 1 + 7) / 8 * 8;

FindFiles::EntryKind KindFromType(unsigned char type)
{
    switch (type) {
    case DT_DIR:
        return FindFiles::EntryKind::kDirectory;
    case DT_LNK:
        return FindFiles::EntryKind::kSymbolicLink;
    case DT_UNKNOWN:
        return FindFiles::EntryKind::kUnknown;
    default:
        return FindFiles::EntryKind::kOther;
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

} // namespace

FindFiles::EntryKind FindFiles::Listing::Kind(size_t i) const noexcept
{
    // In a getdents64 record the type is the byte before the name.
    static_assert(offsetof(struct dirent64, d_type) + 1 == offsetof(struct dirent64, d_name));
    return KindFromType(static_cast<unsigned char>(items[i].name[-1]));
}

int FindFiles::List(const OpenDirectory& directory, const NarrowString& path, Names which, Listing& listing) const
{
    return List(directory, path, which, Order::kGlob, listing);
}

int FindFiles::List(const OpenDirectory& directory, const NarrowString& path, Names which, Order order,
                    Listing& listing) const
{
    listing = Listing();
    size_t size = kDirectoryReadSize;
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
        size_t filled = 0;
        if (const int error =
                ReadDirectoryRecords(directory.Descriptor(), block.bytes.get() + block.used, room, filled)) {
            listing = Listing();
            return error;
        }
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
    if (order == Order::kGlob) {
        Sort(listing, path, 0);
    }
    return 0;
}

void FindFiles::Sort(Listing& listing, const NarrowString& path, size_t from) const
{
    if (listing.items.size() < from + 2) {
        return;
    }
    // The entries to sort, as a range of their own.
    const Listing::Range items{listing.items.begin() + static_cast<std::ptrdiff_t>(from), listing.items.end()};
    if (CollatesByBytes()) {
        // glob compares whole paths, but under the order of the bytes the
        // common directory part decides nothing: the names are compared,
        // each first by a key of the 8 bytes after the prefix all names
        // share (zero-padded, big-endian, so that integer order is byte
        // order), and only on equal keys by the rest of the names. Distinct
        // names never compare equal, so the sort need not be stable.
        size_t common = std::strlen(items.begin()->name);
        const char* first = items.begin()->name;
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
        return;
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
}

int FindFiles::First(const OpenDirectory& directory, const NarrowString& path, Names which, EntryPath& first,
                     EntryKind& kind, bool* temporarySeen) const
{
    // What JoinPath puts before every name; the best entry so far and a
    // later candidate are built on it, each in a buffer of its own.
    const bool slash = !path.IsEmpty() && *(path.End() - 1) != '/';
    const uint32_t prefixLength = path.Length() + (slash ? 1 : 0);
    kind = EntryKind::kMissing;
    first.length = 0;
    first.text[0] = '\0';
    if (prefixLength > EntryPath::kPrefixRoom) {
        return ENAMETOOLONG;
    }
    std::memcpy(first.text, path.CStr(), path.Length());
    if (slash) {
        first.text[path.Length()] = '/';
    }
    first.nameAt = prefixLength;
    bool tooLong = false;
    char candidate[sizeof first.text];
    bool candidatePrefixed = false;
    // Under the order of the bytes the common directory part decides
    // nothing: the names alone are compared, in place. Asked at the second
    // entry, so that a directory of one entry (a held lock) does not ask.
    enum class Collation { kUnknown, kBytes, kRules } collation = Collation::kUnknown;
    const Names listed = temporarySeen != nullptr ? Names::WithHidden : which;
    const int error = VisitDirectory(directory.Descriptor(), listed, [&](const char* name, unsigned char type) {
        if (tooLong) {
            return;
        }
        if (listed != which && name[0] == '.') {
            *temporarySeen = *temporarySeen || IsTemporaryName(name);
            return;
        }
        const size_t nameLength = std::strlen(name);
        if (nameLength > NAME_MAX) {
            tooLong = true;
            return;
        }
        const auto take = [&] {
            std::memcpy(first.text + prefixLength, name, nameLength + 1);
            first.length = prefixLength + static_cast<uint32_t>(nameLength);
            kind = KindFromType(type);
        };
        if (kind == EntryKind::kMissing) {
            take();
            return;
        }
        if (collation == Collation::kUnknown) {
            collation = CollatesByBytes() ? Collation::kBytes : Collation::kRules;
        }
        if (collation == Collation::kBytes) {
            if (std::strcmp(name, first.text + prefixLength) < 0) {
                take();
            }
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
    if (error != 0 || tooLong || kind == EntryKind::kMissing) {
        kind = EntryKind::kMissing;
        first.length = 0;
        first.text[0] = '\0';
    }
    return error != 0 ? error : tooLong ? ENAMETOOLONG : 0;
}

} // namespace osdep
} // namespace brx
} // namespace qo
