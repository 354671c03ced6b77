// Resolve: the one way the library reaches a path. Every open, creation and
// test of a file or directory goes through ResolvePath or ResolvePathAt, so
// that the rules against other local users' links and second names are
// written once, here. (IsRegularFile asks stat first, which reaches nothing:
// it only answers false for what is missing or of another kind.)
#pragma once

#include "brx/osdep/Publication.h"
#include "brx/osdep/UniqueFd.h"
#include <halvane/brx/StringBase.h>

#include <climits>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

namespace qo {
namespace brx {
namespace osdep {

// One flag set says everything about a resolution; combine with '|'.
//
// | flag             | meaning                                                                 |
// |------------------|-------------------------------------------------------------------------|
// | kPathOnly        | no access: an O_PATH descriptor (nothing is read, written or waited on) |
// | kRead, kWrite    | read, write, or both (read-write); O_NONBLOCK, O_NOCTTY always added    |
// | kAppend          | with kWrite: every write at the end (O_APPEND)                          |
// | (no link flag)   | a symbolic link on the way, the last name included, is followed only   |
// |                  | when IsTrustedLinkOwner(its owner); anybody else's fails with ELOOP     |
// | kNoLinks         | no symbolic link anywhere on the way: any link fails with ELOOP        |
// | kNoLastLink      | the last name itself is never a link (ELOOP), trusted or not            |
// | kRegularFile     | the last name must be a regular file: EISDIR for a directory, ENXIO    |
// |                  | for anything else (FIFO, socket, device); fstat on the descriptor      |
// | kDirectory       | the last name must be a directory (ENOTDIR otherwise)                   |
// | kMakeParents     | missing directories on the way are made with modes.directory           |
// | kCreateFile      | a missing last name is made as a regular file with modes.file          |
// | kCreateDirectory | a missing last name is made as a directory with modes.directory        |
// | kExclusive       | with kCreate*: the last name must not exist yet (EEXIST), and a link   |
// |                  | there is never followed                                                 |
// | kSingleLink      | an existing regular file with a second name (st_nlink > 1, fstat on    |
// |                  | the open descriptor) fails with EMLINK before anything reads, writes,  |
// |                  | truncates or changes it                                                 |
//
// Always: O_CLOEXEC; never O_TRUNC (a caller truncates through the
// descriptor once the checks above have passed).
enum class ResolveFlags : uint32_t {
    kPathOnly = 0,
    kRead = 1u << 0,
    kWrite = 1u << 1,
    kAppend = 1u << 2,
    kNoLinks = 1u << 3,
    kNoLastLink = 1u << 4,
    kRegularFile = 1u << 5,
    kDirectory = 1u << 6,
    kMakeParents = 1u << 7,
    kCreateFile = 1u << 8,
    kCreateDirectory = 1u << 9,
    kExclusive = 1u << 10,
    kSingleLink = 1u << 11,
};

constexpr ResolveFlags operator|(ResolveFlags left, ResolveFlags right)
{
    return static_cast<ResolveFlags>(static_cast<uint32_t>(left) | static_cast<uint32_t>(right));
}

// True when every flag of `wanted` is in `flags`.
constexpr bool HasFlags(ResolveFlags flags, ResolveFlags wanted)
{
    return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(wanted)) == static_cast<uint32_t>(wanted);
}

// What the resolver makes is given its mode through its own descriptor
// (fchmod), whatever the umask: a link or another file swapped in after the
// creation is never changed. kModeByCaller for a file: it is made readable
// and writable for its owner alone, and the caller sets the final owner and
// mode on the descriptor (one fchmod instead of two).
//
// Rule::kFilteredByUmask instead (for what only the caller uses, or a log
// file that is to be made as fopen makes it): what is made keeps its mode
// filtered by the process's file-creation mask, as mkdir and open leave it.
struct CreationModes {
    static constexpr mode_t kModeByCaller = static_cast<mode_t>(-1);
    using Rule = ModeRule;
    mode_t directory = 0;
    mode_t file = 0;
    Rule rule = Rule::kExact;
};

enum class Made : uint8_t {
    kFound,   // the last name existed
    kCreated, // this call made it
};

struct Resolved {
    UniqueFd fd;
    // The fstat of fd, when the flags asked for kRegularFile or kSingleLink
    // and the file was found; zero otherwise (a file made by this call is a
    // regular file with one name and nothing in it). Every resolution sets
    // it before anything else, so it is not zeroed here as well: a Resolved
    // is read only after ResolvePath or ResolvePathAt has filled it.
    struct stat info;
    Made made = Made::kFound;
    // After a failure: the length of the leading part of the given path up
    // to and including the name whose step failed (the whole path when the
    // last step failed; the link's own name when a failure lies inside a
    // link's target).
    uint32_t failedAt = 0;
};

// Resolves the absolute `path` from "/". 0 with `out` filled, or the errno
// of the failure (out.fd then invalid). A relative path is EINVAL.
// Fast path: one openat2 with RESOLVE_NO_SYMLINKS. When that meets a link
// (ELOOP), is refused by the kernel's own link protection (EACCES for a link
// in a sticky world-writable directory), or openat2 is missing, the path is
// walked one name at a time from directory descriptors, which applies the
// link rule above and reads each link through a descriptor of the link
// itself. Interrupted calls are resumed. Raises nothing but std::bad_alloc.
int ResolvePath(const NarrowString& path, ResolveFlags flags, const CreationModes& modes, Resolved& out);

// The same relative to the open directory `directory`, or to the working
// directory for AT_FDCWD (an absolute `path` starts from "/" instead). An
// empty path is ENOENT.
int ResolvePathAt(int directory, const NarrowString& path, ResolveFlags flags, const CreationModes& modes,
                  Resolved& out);

// ResolvePath that raises PosixError(errno, path) recorded with `source`.
Resolved ResolvePathOrRaise(const NarrowString& path, ResolveFlags flags, const CreationModes& modes,
                            const char* source);

// The link rule: links of root and of the process's effective user are
// followed (the caller's own links cannot send it anywhere it could not go
// itself); anybody else's could point a privileged caller's open, creation
// or change of mode at a file of the link owner's choosing.
bool IsTrustedLinkOwner(uid_t owner);

} // namespace osdep
} // namespace brx
} // namespace qo
