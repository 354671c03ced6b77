// FindFiles: the listing of directory entries. One open directory is listed
// through its descriptor (getdents64) in glob's sorted order, whole or only
// its first entry (FindFiles.cpp, which the exports run); shell-style
// patterns are matched one component at a time against these listings, each
// directory opened by the resolver's link rule (FindFilesPattern.cpp, which
// only the tests reach).
#pragma once

#include "brx/WideStringList.h"
#include "brx/osdep/DirectoryRecords.h"
#include "brx/osdep/OpenDirectory.h"
#include <halvane/brx/StringBase.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace qo {
namespace brx {
namespace osdep {

// A stateless lister: construct it, call one operation, destroy it. Errors
// are PosixError with the errno and the path or pattern (source
// "qo/brx/osdep/FindFiles").
class FindFiles {
public:
    // Which names a listing of one directory gives (Visible: no name that
    // begins with '.').
    using Names = ListedNames;
    using EntryKind = OpenDirectory::EntryKind;

    // One directory's listing: the getdents64 records as the system wrote
    // them, names in place, and the entries' order. No string is made per
    // entry.
    class Listing {
    public:
        size_t Count() const noexcept { return items.size(); }
        const char* Name(size_t i) const noexcept { return items[i].name; }
        EntryKind Kind(size_t i) const noexcept;

    private:
        friend class FindFiles;
        struct Item {
            uint64_t key;     // under byte order: up to 8 bytes of the name past the prefix all names share
            const char* name; // the d_name of its record
        };
        // Records are read into blocks that double in size, so that a large
        // directory takes few reads and no record is ever moved.
        struct Block {
            std::unique_ptr<char[]> bytes;
            size_t used;
        };
        std::vector<Block> blocks;
        std::vector<Item> items;
        // A part of items, for a range-for.
        struct Range {
            std::vector<Item>::iterator first, last;
            std::vector<Item>::iterator begin() const { return first; }
            std::vector<Item>::iterator end() const { return last; }
        };
    };

    // A full path built in place, without an allocation: a directory path
    // of up to kPrefixRoom bytes (with its '/'), an entry name of up to
    // NAME_MAX bytes, and room for one more character and the final 0.
    struct EntryPath {
        static constexpr uint32_t kPrefixRoom = 256;
        char text[kPrefixRoom + NAME_MAX + 2];
        uint32_t length = 0; // 0: no entry
        uint32_t nameAt = 0; // where the entry's own name begins in text
    };

    // Every entry of `directory` but "." and ".." (and, with Names::Visible,
    // every name that begins with '.'), in the order that glob gives for the
    // pattern "<path>/*": strcoll (LC_COLLATE) of JoinPath(path, name),
    // stable, into `listing`. `path` is the directory's path as the caller
    // names it. 0, or the errno of a read that failed, also part-way
    // through: a listing is never cut short silently. A descriptor is listed
    // once: the read leaves it at the end of the directory.
    int List(const OpenDirectory& directory, const NarrowString& path, Names which, Listing& listing) const;
    // The same entries in the order the system listed them (no sort).
    enum class Order { kGlob, kAsListed };
    int List(const OpenDirectory& directory, const NarrowString& path, Names which, Order order,
             Listing& listing) const;
    // Puts the entries of `listing` from index `from` on into List's order
    // (glob's, for the entries of `path`); those before `from` stay as they
    // are. For a caller that acts on entries as listed until a failure.
    void Sort(Listing& listing, const NarrowString& path, size_t from) const;

    // The entry that List would give first, found in one pass over the
    // listing (no list is built or sorted): its full path, JoinPath(path,
    // name), into `first`, and its kind as the listing gave it into `kind`;
    // `first` is left empty (kind kMissing) when there is no such entry.
    // Reads and failures as for List; a path longer than
    // EntryPath::kPrefixRoom, or a listed name longer than NAME_MAX, is
    // ENAMETOOLONG. With `temporarySeen`, also tells whether a hidden name of
    // a publication's temporary (Publication.h) was listed, in the same pass.
    int First(const OpenDirectory& directory, const NarrowString& path, Names which, EntryPath& first, EntryKind& kind,
              bool* temporarySeen = nullptr) const;

    // The pattern listing (FindFilesPattern.cpp); no export calls it.

    // Wildcards also match names that begin with '.'.
    static constexpr uint32_t IncludeHidden = 1;

    // The full paths that match the shell-style `pattern`, as glob(3) lists
    // them, appended to `result`: sorted (LC_COLLATE), never "." or "..";
    // no match at all appends nothing. A directory of the pattern that
    // cannot be opened (unreadable, or missing) is an error.
    void Find(WideStringList& result, const WideString& pattern, uint32_t flags);
    // No flags; directories that cannot be read are skipped.
    void FindLenient(WideStringList& result, const WideString& pattern);
};

} // namespace osdep
} // namespace brx
} // namespace qo
