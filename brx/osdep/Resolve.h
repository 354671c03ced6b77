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

// A resolution request: five separate choices, each its own enumeration, so
// that no two of them can be mixed into one (append is a way of writing,
// what a call makes is the type it expects, one link rule applies). Built by
// a named constructor and adjusted with With(); the resolver reads it as it
// is. Always: O_CLOEXEC; never O_TRUNC (a caller truncates through the
// descriptor once the checks below have passed).

// What the descriptor may do. Whatever reads or writes is opened with
// O_NONBLOCK and O_NOCTTY as well.
enum class FileAccess : uint8_t {
    kPathOnly, // an O_PATH descriptor: nothing is read, written or waited on
    kRead,
    kWrite,
    kReadWrite,
    kAppend, // written only, every write at the end (O_APPEND)
};

// What is done when the last name is missing, and when it is there.
enum class CreationDisposition : uint8_t {
    kOpenExisting,      // missing: ENOENT; there: opened
    kCreate,            // missing: made; there: opened
    kCreateExclusive,   // missing: made; there: EEXIST, and a link there is never followed
    kCreateWithParents, // as kCreate, every missing directory on the way made with modes.directory
};

// Which symbolic links on the way, the last name included, are followed.
enum class LinkRule : uint8_t {
    kTrustedOwner, // those of an owner that IsTrustedLinkOwner accepts; anybody else's: ELOOP
    kNoLastLink,   // as kTrustedOwner, but the last name itself is never a link (ELOOP)
    kNoLinks,      // none: any link fails with ELOOP
};

// What the last name must be, and what a creation makes.
enum class FileType : uint8_t {
    kAny,         // anything is opened; a creation makes a regular file with modes.file
    kRegularFile, // EISDIR for a directory, ENXIO for anything else (FIFO, socket, device),
                  // by fstat on the descriptor; a creation makes one with modes.file
    kDirectory,   // ENOTDIR otherwise; a creation makes one with modes.directory
};

// Whether an existing regular file with a second name (st_nlink > 1, fstat
// on the open descriptor) fails with EMLINK before anything reads, writes,
// truncates or changes it.
enum class SecondName : uint8_t {
    kAllowed,
    kRefused,
};

struct ResolveRequest {
    FileAccess access = FileAccess::kPathOnly;
    CreationDisposition disposition = CreationDisposition::kOpenExisting;
    LinkRule links = LinkRule::kTrustedOwner;
    FileType type = FileType::kAny;
    SecondName secondName = SecondName::kAllowed;

    // An existing name of `type`, opened with `access`.
    static constexpr ResolveRequest Open(FileAccess access, FileType type = FileType::kAny)
    {
        ResolveRequest request;
        request.access = access;
        request.type = type;
        return request;
    }
    // An existing regular file with no second name.
    static constexpr ResolveRequest SingleNameFile(FileAccess access)
    {
        return Open(access, FileType::kRegularFile).With(SecondName::kRefused);
    }
    // An existing directory.
    static constexpr ResolveRequest Directory(FileAccess access = FileAccess::kPathOnly)
    {
        return Open(access, FileType::kDirectory);
    }
    // A directory, made with every missing directory on the way to it.
    static constexpr ResolveRequest DirectoryWithParents(FileAccess access = FileAccess::kPathOnly)
    {
        return Directory(access).With(CreationDisposition::kCreateWithParents);
    }

    constexpr ResolveRequest With(CreationDisposition value) const
    {
        ResolveRequest request = *this;
        request.disposition = value;
        return request;
    }
    constexpr ResolveRequest With(LinkRule value) const
    {
        ResolveRequest request = *this;
        request.links = value;
        return request;
    }
    constexpr ResolveRequest With(FileType value) const
    {
        ResolveRequest request = *this;
        request.type = value;
        return request;
    }
    constexpr ResolveRequest With(SecondName value) const
    {
        ResolveRequest request = *this;
        request.secondName = value;
        return request;
    }

    constexpr bool Creates() const { return disposition != CreationDisposition::kOpenExisting; }
    // The two requests the fields can still spell but no open can carry
    // out, which the resolver refuses with EINVAL: a file to be made under
    // kPathOnly (an O_PATH open makes nothing), and a directory to be
    // written.
    constexpr bool IsPossible() const
    {
        const bool writes =
            access == FileAccess::kWrite || access == FileAccess::kReadWrite || access == FileAccess::kAppend;
        return type == FileType::kDirectory ? !writes : !(Creates() && access == FileAccess::kPathOnly);
    }
};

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
    // The fstat of fd, when the request asked for FileType::kRegularFile or
    // SecondName::kRefused and the file was found; zero otherwise (a file made by this call is a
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

// Resolves the absolute `path` from "/" as `request` says. 0 with `out`
// filled, or the errno of the failure (out.fd then invalid). A relative
// path is EINVAL, and so is a request that is not IsPossible().
// Fast path: one openat2 with RESOLVE_NO_SYMLINKS. When that meets a link
// (ELOOP), is refused by the kernel's own link protection (EACCES for a link
// in a sticky world-writable directory), or openat2 is missing, the path is
// walked one name at a time from directory descriptors, which applies the
// link rule above and reads each link through a descriptor of the link
// itself. Interrupted calls are resumed. Raises nothing but std::bad_alloc.
int ResolvePath(const NarrowString& path, const ResolveRequest& request, const CreationModes& modes, Resolved& out);

// The same relative to the open directory `directory`, or to the working
// directory for AT_FDCWD (an absolute `path` starts from "/" instead). An
// empty path is ENOENT.
int ResolvePathAt(int directory, const NarrowString& path, const ResolveRequest& request, const CreationModes& modes,
                  Resolved& out);

// The link rule: links of root and of the process's effective user are
// followed (the caller's own links cannot send it anywhere it could not go
// itself); anybody else's could point a privileged caller's open, creation
// or change of mode at a file of the link owner's choosing.
bool IsTrustedLinkOwner(uid_t owner);

} // namespace osdep
} // namespace brx
} // namespace qo
