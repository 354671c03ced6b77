// Lookups in the user and group databases, and fchown / fchmod on an open
// descriptor.
#include "brx/osdep/Accounts.h"

#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/path.h"

#include <cerrno>
#include <cstdlib>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

// Turns account names into numeric ids, changes owner and mode through an open descriptor, and
// works out the user's application data directory. Both name lookups share one template that
// reports its outcome as an AccountLookup, while the descriptor calls return 0 or the errno value.
// Buffers for the reentrant database calls are sized by RecordBufferBytes, which falls back to
// this constant when sysconf gives no size.
constexpr long kFallbackRecordBufferBytes = 16384;

static_assert(sizeof(uid_t) == 4 && sizeof(gid_t) == 4, "ids are 32-bit on every target");

size_t RecordBufferBytes(int sizeName)
{
    const long answer = ::sysconf(sizeName);
    return static_cast<size_t>(answer == -1 ? kFallbackRecordBufferBytes : answer);
}

// One lookup through the reentrant call `lookUp`(name, record, buffer, size,
// &result); `idOf` takes the id out of the record.
template <typename Record, typename LookUp, typename IdOf>
AccountLookup LookUpId(const NarrowString& name, int sizeName, LookUp lookUp, IdOf idOf, uint32_t& id)
{
    const size_t size = RecordBufferBytes(sizeName);
    char* buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) {
        return AccountLookup::kNoBuffer;
    }
    Record record;
    Record* result = nullptr;
    const int error = lookUp(name.CStr(), &record, buffer, size, &result);
    // Only the record's strings point into the buffer; the id lies in the record itself and can
    // still be read after the free.
    std::free(buffer);
    if (result == nullptr) {
        // A missing name leaves the result null with error 0; a non-zero error, such as ERANGE for
        // a buffer that is too small, counts as a failed lookup. Either way id is left untouched.
        return error != 0 ? AccountLookup::kLookupFailed : AccountLookup::kUnknownName;
    }
    id = idOf(record);
    return AccountLookup::kFound;
}

} // namespace

AccountLookup LookUpUserId(const NarrowString& name, uint32_t& uid)
{
    return LookUpId<struct passwd>(
        name, _SC_GETPW_R_SIZE_MAX, ::getpwnam_r, [](const struct passwd& record) { return record.pw_uid; }, uid);
}

AccountLookup LookUpGroupId(const NarrowString& name, uint32_t& gid)
{
    return LookUpId<struct group>(
        name, _SC_GETGR_R_SIZE_MAX, ::getgrnam_r, [](const struct group& record) { return record.gr_gid; }, gid);
}

// By the rule of fchown, an id of 0xFFFFFFFF leaves that owner or group unchanged.
int32_t ChangeOwnerAndGroup(int descriptor, uint32_t uid, uint32_t gid)
{
    if (RetryOnEintr([&] { return ::fchown(descriptor, uid, gid); }) != 0) {
        return errno;
    }
    return 0;
}

int32_t ChangeMode(int descriptor, uint32_t mode)
{
    if (RetryOnEintr([&] { return ::fchmod(descriptor, mode); }) != 0) {
        return errno;
    }
    return 0;
}

WideString GetUserAppDataDirectory()
{
    if (const char* configured = std::getenv("QOUSRAPPDATADIR")) {
        WideString directory(configured);
        // A relative value is ignored and the home directory is used instead.
        if (IsAbsolutePath(directory)) {
            return directory;
        }
    }
    WideString home;
    const char* fromEnvironment = std::getenv("HOME");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        home.Assign(fromEnvironment);
    } else {
        // Without any home the result is "velmar" alone, which fails nothing.
        const size_t size = RecordBufferBytes(_SC_GETPW_R_SIZE_MAX);
        // pw_dir points into this buffer, so it has to live until Assign has read the text; the
        // smart pointer also frees it if Assign raises.
        std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::malloc(size)), &std::free);
        struct passwd record;
        struct passwd* found = nullptr;
        if (buffer && ::getpwuid_r(::getuid(), &record, buffer.get(), size, &found) == 0 && found != nullptr) {
            home.Assign(found->pw_dir);
        }
    }
    return JoinPath(home, WideString(L"velmar"));
}

} // namespace osdep
} // namespace brx
} // namespace qo
