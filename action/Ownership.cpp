// Name-to-id lookups with their process-wide caches, and the routines that
// give a written file its owner, group and mode.
#include "action/Ownership.h"

#include "brx/osdep/Accounts.h"
#include "brx/osdep/IntegerToString.h"
#include "brx/osdep/Resolve.h"
#include "trace/TraceSwitch.h"

#include <map>

namespace qo {
namespace action {

namespace {

using brx::NarrowString;
using IdCache = std::map<NarrowString, uint32_t, brx::LessNoCaseOrder>;
using trace::kTraceDetail;
using trace::kTraceEntry;
using trace::kTraceFailure;

NarrowString Decimal(uint32_t value) { return NarrowString(brx::osdep::IntegerToString(value, 10)); }

void TraceText(uint32_t mask, const char* text) { trace::TraceIfEnabled(text, mask); }

// text + value, built only when the bit is set.
void TraceText(uint32_t mask, const char* text, const NarrowString& value)
{
    trace::TraceIf(mask, [&] { return NarrowString(text) + value; });
}

// The wording of the two lookups; everything else is shared.
struct Database {
    const char* entryLine;
    const char* lookupLine;
    const char* emptyLine;
    const char* missLine;
    const char* sizeLine;
    // The trace bit for the size line, kept per table because the two differ: kTraceFailure for
    // users, kTraceDetail for groups.
    uint32_t sizeLineMask;
    // Delivers the id through its second argument; the returned AccountLookup tells whether that
    // id may be used.
    brx::osdep::AccountLookup (*lookUp)(const NarrowString&, uint32_t&);
};

const Database kUsers = {
    "GetUserID()",     "Lookup Username: ", "Username Empty!",       "User not in cache map, use getpwnam_r",
    "Size of users: ", kTraceFailure,       brx::osdep::LookUpUserId};

const Database kGroups = {
    "GetGroupID()",     "Lookup groupname: ", "Groupname Empty",        "Unable to find group in current map",
    "Size of groups: ", kTraceDetail,         brx::osdep::LookUpGroupId};

// Answers from the cache when it can and asks the account database only on a miss. An empty name
// returns before either is consulted. Every failure comes back as kNoId, so callers have a single
// value to test, and the cause shows only in the trace.
uint32_t LookUpCached(const Database& database, IdCache& cache, const NarrowString& name)
{
    TraceText(kTraceEntry, database.entryLine);
    TraceText(kTraceDetail, database.lookupLine, name);
    if (name.IsEmpty()) {
        TraceText(kTraceFailure, database.emptyLine);
        return kNoId;
    }
    const auto hit = cache.find(name);
    if (hit != cache.end()) {
        trace::TraceIf(kTraceFailure, [&] { return Decimal(hit->second); });
        return hit->second;
    }
    TraceText(kTraceDetail, database.missLine);

    uint32_t id = kNoId;
    switch (database.lookUp(name, id)) {
    case brx::osdep::AccountLookup::kFound:
        break;
    case brx::osdep::AccountLookup::kNoBuffer:
        TraceText(kTraceFailure, "NULL Buffer");
        return kNoId;
    case brx::osdep::AccountLookup::kLookupFailed:
        TraceText(kTraceFailure, "Null Result");
        return kNoId;
    case brx::osdep::AccountLookup::kUnknownName:
        TraceText(kTraceFailure, "Unknown Username");
        return kNoId;
    }
    // The failure cases above have returned by now, so a failed name is not remembered and the
    // next call asks the database again. The entry goes in before the trace below, whose size
    // therefore counts it: the first name stored reports 1.
    cache[name] = id;
    trace::TraceIf(database.sizeLineMask, [&] {
        NarrowString line("Success: ");
        line.Append(Decimal(id));
        line.Append("\n");
        line.Append(database.sizeLine);
        line.Append(Decimal(static_cast<uint32_t>(cache.size())));
        return line;
    });
    return id;
}

// A file to change: named by its path, or open. A path is opened by the
// resolver (links followed only when root or the caller made them; a file
// with a second name refused) and changed through that descriptor, so the
// change lands on the file that was examined.
class FileByPath {
public:
    // Opens once and keeps the error instead of raising it; the first change attempted then
    // returns it. The path is held by reference, so the caller's string must outlive this object.
    explicit FileByPath(const NarrowString& path) : path(path)
    {
        namespace osdep = brx::osdep;
        openError = osdep::ResolvePath(
            path, osdep::ResolveRequest::Open(osdep::FileAccess::kRead).With(osdep::SecondName::kRefused),
            osdep::CreationModes(), opened);
    }
    int32_t ChangeOwner(uint32_t uid, uint32_t gid) const
    {
        // After a failed open no descriptor is used: the open's error is returned, and
        // SetOwnerAndGroupOf writes the same chown line for it as for a refused change.
        return openError != 0 ? openError : brx::osdep::ChangeOwnerAndGroup(opened.fd.Get(), uid, gid);
    }
    int32_t ChangeMode(uint32_t mode) const
    {
        return openError != 0 ? openError : brx::osdep::ChangeMode(opened.fd.Get(), mode);
    }

    const NarrowString& path; // for the failure lines

private:
    brx::osdep::Resolved opened;
    int openError = 0;
};

// Borrows the caller's descriptor and never closes it. It offers the same members as FileByPath,
// which is what lets the two templates below accept either.
struct OpenFile {
    int descriptor;
    const NarrowString& path; // for the failure lines
    int32_t ChangeOwner(uint32_t uid, uint32_t gid) const
    {
        return brx::osdep::ChangeOwnerAndGroup(descriptor, uid, gid);
    }
    int32_t ChangeMode(uint32_t mode) const { return brx::osdep::ChangeMode(descriptor, mode); }
};

// Built at the first call rather than at load time, so its use does not depend on the order in
// which static objects are initialised.
const NarrowString& DefaultUserName()
{
    static const NarrowString name(kDefaultUserName);
    return name;
}

const NarrowString& DefaultGroupName()
{
    static const NarrowString name(kDefaultGroupName);
    return name;
}

// Works for any type with ChangeOwner and path. The error number of a failed change is dropped:
// callers see only 0 or -1.
template <typename File>
int32_t SetOwnerAndGroupOf(const File& file, const NarrowString& user, const NarrowString& group)
{
    TraceText(kTraceEntry, "SetOwnerAndGroup()");
    uint32_t uid = kNoId;
    uint32_t gid = kNoId;
    GetOwnerIds(user, group, uid, gid);
    if (file.ChangeOwner(uid, gid) != 0) {
        TraceText(kTraceFailure, "Failed call to chown for ", file.path);
        return -1;
    }
    return 0;
}

// Changes the owner first and the mode second, stopping at the first failure. A failed chown
// leaves the mode untouched, while a failed chmod leaves the new owner in place.
template <typename File>
int32_t SetDefaultsOf(const File& file)
{
    TraceText(kTraceEntry, "SetToDefaultOwnerGroupAndPermissions()");
    if (SetOwnerAndGroupOf(file, DefaultUserName(), DefaultGroupName()) != 0) {
        return -1;
    }
    // Parsed at the first call that gets this far, then reused; each File type the template is
    // built for has its own copy.
    static const uint32_t mode = ParsePermissionString(NarrowString(kDefaultPermissions));
    if (file.ChangeMode(mode) != 0) {
        TraceText(kTraceFailure, "Failed call to chmod for ", file.path);
        return -1;
    }
    return 0;
}

} // namespace

uint32_t GetUserID(const NarrowString& name)
{
    static IdCache users;
    return LookUpCached(kUsers, users, name);
}

uint32_t GetGroupID(const NarrowString& name)
{
    static IdCache groups;
    return LookUpCached(kGroups, groups, name);
}

void GetOwnerIds(const NarrowString& user, const NarrowString& group, uint32_t& uid, uint32_t& gid)
{
    uid = kNoId;
    gid = kNoId;
    // Both names are needed: if either is empty, neither is looked up and both ids stay kNoId,
    // which selects the defaults below. A known user with an unknown group ends there too, and the
    // user's id is discarded.
    if (!user.IsEmpty() && !group.IsEmpty()) {
        uid = GetUserID(user);
        gid = GetGroupID(group);
    }
    // Never a mix of given and default ids: both come from the defaults.
    if (uid == kNoId || gid == kNoId) {
        uid = GetUserID(DefaultUserName());
        gid = GetGroupID(DefaultGroupName());
    }
}

int32_t SetOwnerAndGroup(const NarrowString& path, const NarrowString& user, const NarrowString& group)
{
    return SetOwnerAndGroupOf(FileByPath(path), user, group);
}

int32_t SetOwnerAndGroup(int descriptor, const NarrowString& path, const NarrowString& user, const NarrowString& group)
{
    return SetOwnerAndGroupOf(OpenFile{descriptor, path}, user, group);
}

int32_t SetToDefaultOwnerGroupAndPermissions(const NarrowString& path) { return SetDefaultsOf(FileByPath(path)); }

int32_t SetToDefaultOwnerGroupAndPermissions(int descriptor, const NarrowString& path)
{
    return SetDefaultsOf(OpenFile{descriptor, path});
}

// Reads nine characters in the order owner, group, others, each as r, w, x. Any other length gives
// kNoId instead of a mode.
uint32_t ParsePermissionString(const NarrowString& text)
{
    if (text.Length() != 9) {
        return kNoId;
    }
    static const char kLetters[] = "rwx";
    uint32_t mode = 0;
    for (uint32_t i = 0; i < 9; ++i) {
        // Position i expects the letter i % 3 and owns the bit 0400 >> i; any other character
        // there just leaves the bit clear. For "rwxr-x---", positions 0 to 2 give 0700, position 3
        // gives 040 and position 5 gives 010, so the result is 0750.
        if (*text.At(i) == kLetters[i % 3]) {
            mode |= 0400u >> i;
        }
    }
    return mode;
}

} // namespace action
} // namespace qo
