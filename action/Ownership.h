// Owner, group and mode of the files that the library writes for other
// programs (the last-action summary): name-to-id lookups with process-wide
// caches, and the defaults "gxuser", "qo", rw-rw-r--.
#pragma once

#include "brx/StringBase.h"

#include <cstdint>

namespace qo {
namespace action {

// No id; also the failure result of the lookups and of ParsePermissionString.
constexpr uint32_t kNoId = 0xFFFFFFFFu;

constexpr const char* kDefaultUserName = "gxuser";
constexpr const char* kDefaultGroupName = "qo";
constexpr const char* kDefaultPermissions = "rw-rw-r--";

// None of these raises an error of its own: failures are results (-1), each
// with at most one failure trace line (bit 0x02). The trace lines of the
// lookups follow a fixed wording that log readers rely on.
//
// The caches: one map per database from name to id, ordered ignoring letter
// case, so "GXUSER" answers from the entry that "gxuser" made. A successful
// lookup adds its entry for the life of the process (never refreshed, so a
// later change of the database is not seen); a failed one is not cached.
// The maps have no lock of their own: callers are serialised by the request
// mutex; a caller from outside it must bring its own exclusion.

// The uid of the user name, from the cache or else from getpwnam_r; kNoId for
// an empty or unknown name or a failed lookup.
uint32_t GetUserID(const brx::NarrowString& name);
// The same for a group name (getgrnam_r).
uint32_t GetGroupID(const brx::NarrowString& name);

// Both ids of the given names when both are non-empty and both are found;
// otherwise both of the defaults "gxuser" and "qo" (each kNoId if missing).
void GetOwnerIds(const brx::NarrowString& user, const brx::NarrowString& group, uint32_t& uid, uint32_t& gid);

// The owner and group of the file at `path` set to the ids of GetOwnerIds;
// an id that is kNoId stays as it is. The path is opened for reading by the
// resolver (a link followed only when root or the caller made it, a file
// with a second name refused) and the change made on that descriptor. 0, or
// -1 when the open or the change fails.
int32_t SetOwnerAndGroup(const brx::NarrowString& path, const brx::NarrowString& user, const brx::NarrowString& group);

// Owner "gxuser", group "qo", then mode 0664, on one open of the path as
// above. -1 at the first failure: a failed chown leaves the mode untouched.
int32_t SetToDefaultOwnerGroupAndPermissions(const brx::NarrowString& path);

// The same two on the open file (fchown, fchmod), which no link or renaming
// can redirect; `path` is only named in the failure lines. The library's own
// writers use these.
int32_t SetOwnerAndGroup(int descriptor, const brx::NarrowString& path, const brx::NarrowString& user,
                         const brx::NarrowString& group);
int32_t SetToDefaultOwnerGroupAndPermissions(int descriptor, const brx::NarrowString& path);

// "rwxr-x---" style text of exactly 9 characters to mode bits (0750): each
// position sets its bit only when it holds its own lower-case letter (r, w, x
// in that order per triplet); any other character leaves it clear. kNoId for
// another length.
uint32_t ParsePermissionString(const brx::NarrowString& text);

} // namespace action
} // namespace qo
