// The user and group databases and the owner and mode of open files, as thin
// calls for the ownership routines of the action services (each reports its
// outcome by its result and raises nothing), and the per-user application
// data directory.
#pragma once

#include "brx/StringBase.h"

#include <cstdint>

namespace qo {
namespace brx {
namespace osdep {

enum class AccountLookup {
    kFound,        // the id was stored
    kNoBuffer,     // the record buffer could not be allocated
    kLookupFailed, // getpwnam_r / getgrnam_r returned an error number
    kUnknownName,  // the database holds no such name
};

// getpwnam_r / getgrnam_r with a buffer of sysconf(_SC_GETPW_R_SIZE_MAX) /
// sysconf(_SC_GETGR_R_SIZE_MAX) bytes, 16384 when sysconf has no answer. The
// buffer is freed before returning; only the numeric id is kept. Names are
// compared by the database itself (exactly, for the files backend). Not
// repeated on any error.
AccountLookup LookUpUserId(const NarrowString& name, uint32_t& uid);
AccountLookup LookUpGroupId(const NarrowString& name, uint32_t& gid);

// The owner and group (an id of 0xFFFFFFFF leaves that id unchanged), and
// the mode, of an open file (fchown, fchmod): the file that was opened,
// whatever its path names by now. 0, or the errno of the failure.
int32_t ChangeOwnerAndGroup(int descriptor, uint32_t uid, uint32_t gid);
int32_t ChangeMode(int descriptor, uint32_t mode);

// "QOUSRAPPDATADIR" when it is an absolute path; otherwise $HOME (or, when
// that is unset or empty, the user database's home of the real user, read
// with getpwuid_r) joined with "velmar".
WideString GetUserAppDataDirectory();

} // namespace osdep
} // namespace brx
} // namespace qo
