// DirectoryRecords: the getdents64 records of a directory open for reading,
// read through its descriptor and visited in the order the system lists
// them. The listings of FindFiles (which sort them) and the sweep of dead
// temporaries (Publication.h) read directories here.
#pragma once

#include <cstddef>
#include <dirent.h>

namespace qo {
namespace brx {
namespace osdep {

// Which names a listing of one directory gives.
enum class ListedNames { Visible, WithHidden }; // Visible: no name that begins with '.'

// Room for the entries of a small directory in one read: a lock directory or
// a typical action directory is listed with one read and the read that
// reports the end.
constexpr size_t kDirectoryReadSize = 4096;

// One getdents64 read of the directory open at `descriptor`, from where it
// stands, into buffer[0, room): 0 with `filled` the bytes filled (0 at the
// end), or the errno of the failed read.
int ReadDirectoryRecords(int descriptor, char* buffer, size_t room, size_t& filled);

inline bool IsDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls visit(name, d_type) for every getdents64 record in buffer[0, end)
// but "." and ".." (and, with ListedNames::Visible, every name that begins
// with '.').
template <typename Visit>
void VisitRecords(const char* buffer, size_t end, ListedNames which, Visit visit)
{
    for (size_t offset = 0; offset < end;) {
        const auto* record = reinterpret_cast<const struct dirent64*>(buffer + offset);
        offset += record->d_reclen;
        const char* name = record->d_name;
        if (IsDotOrDotDot(name) || (which == ListedNames::Visible && name[0] == '.')) {
            continue;
        }
        visit(name, record->d_type);
    }
}

// Reads the rest of the directory open at `descriptor` and calls visit(name,
// d_type) for every entry as VisitRecords does, in the order the system
// lists them. 0, or the errno of a read that failed, also part-way: the
// caller then knows the listing was cut short. The read leaves the
// descriptor at the end of the directory.
template <typename Visit>
int VisitDirectory(int descriptor, ListedNames which, Visit visit)
{
    alignas(struct dirent64) char buffer[kDirectoryReadSize];
    for (;;) {
        size_t filled = 0;
        if (const int error = ReadDirectoryRecords(descriptor, buffer, sizeof buffer, filled)) {
            return error;
        }
        if (filled == 0) {
            return 0;
        }
        VisitRecords(buffer, filled, which, visit);
    }
}

} // namespace osdep
} // namespace brx
} // namespace qo
