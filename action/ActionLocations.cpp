// The fixed locations of the action lock and the lookup of the current action.
#include "action/ActionLocations.h"

#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/path.h"

#include <cerrno>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
namespace osdep = brx::osdep;

namespace {

// The two roots as narrow and wide text, so that no conversion is needed.
struct Locations {
    const char* narrow;
    const wchar_t* wide;
};
constexpr Locations kNormal{"/.trevix-action", L"/.trevix-action"};
constexpr Locations kSafeMode{"/mnt/userfs/.trevix-action", L"/mnt/userfs/.trevix-action"};

const Locations& LockDirectoryLocations() { return IsSafeMode() ? kSafeMode : kNormal; }

} // namespace

bool IsSafeMode()
{
    // Made once and never freed, so that a call made while the process exits
    // still finds it.
    static const NarrowString& safeModeFile = *new NarrowString("/etc/velmar/safemode");
    return osdep::IsNarrowRegularFile(safeModeFile);
}

WideString GetActionRoot()
{
    WideString root(IsSafeMode() ? L"/mnt/userfs/" : L"/");
    root.Erase(root.Length() - 1, 1, /*shrink=*/0);
    return root;
}

WideString GetActionLockDirectory() { return WideString(LockDirectoryLocations().wide); }

CurrentAction LookUpCurrentAction()
{
    CurrentAction found;
    try {
        const Locations& locations = LockDirectoryLocations();
        found.lockDirectory.Assign(locations.wide);
        // Made once and never freed, as the safe-mode path.
        static const NarrowString& normal = *new NarrowString(kNormal.narrow);
        static const NarrowString& safeMode = *new NarrowString(kSafeMode.narrow);
        const NarrowString& lockDirectory = &locations == &kSafeMode ? safeMode : normal;
        // Opening follows a link, so a link to a directory serves as the lock
        // directory; a missing one or anything else there means no current
        // action, a directory that cannot be opened leaves it unknown.
        const osdep::OpenDirectory held = osdep::OpenDirectory::TryOpen(lockDirectory, /*followLastLink=*/true);
        if (!held.IsOpen()) {
            if (held.OpenError() != ENOENT && held.OpenError() != ENOTDIR) {
                found.lookupError = held.OpenError();
            }
            return found;
        }
        // Only the first entry in glob order counts (names that begin with
        // '.' are not listed), even when it is not a directory and later
        // ones are. It is examined under the name the system listed:
        // converted to wide and back, a name that the locale cannot express
        // turns into "?"s and names nothing, and the held lock would be
        // missed (and a second one granted).
        osdep::OpenDirectory::FirstEntry first = held.First(lockDirectory, osdep::OpenDirectory::Names::Visible);
        if (first.path.IsEmpty()) {
            return found;
        }
        int error = 0;
        if (!osdep::IsNarrowDirectory(first.path, &error)) {
            if (error != 0 && error != ENOENT && error != ENOTDIR && error != ELOOP) {
                found.lookupError = error;
            }
            return found;
        }
        switch (first.kind) {
        case osdep::OpenDirectory::EntryKind::Directory:
            found.link = CurrentAction::Link::No;
            break;
        case osdep::OpenDirectory::EntryKind::SymbolicLink:
            found.link = CurrentAction::Link::Yes;
            break;
        default:
            found.link = CurrentAction::Link::Unknown;
            break;
        }
        osdep::AppendTrailingSlash(first.path);
        found.listed.Swap(first.path);
    } catch (const osdep::PosixError& error) {
        found.listed = NarrowString();
        found.lookupError = error.GetOSError() != 0 ? error.GetOSError() : EIO;
    } catch (const brx::exception::Exception&) {
        found.listed = NarrowString();
        found.lookupError = EIO;
    }
    return found;
}

WideString FindCurrentActionDirectory()
{
    // The wide result keeps the "?"s of a name the locale cannot express,
    // as every wide text does.
    return LookUpCurrentAction().Directory();
}

WideString GetActionIdFromDirectory(const WideString& path)
{
    WideString copy(path);
    if (!copy.IsEmpty() && *(copy.End() - 1) == L'/') {
        copy.Erase(copy.Length() - 1, 1, /*shrink=*/0);
    }
    return osdep::GetLastPathComponent(copy);
}

bool IsSingleName(const NarrowString& id)
{
    if (id.IsEmpty() || id.Find('/', 0) != NarrowString::npos) {
        return false;
    }
    const bool dot = id.Length() == 1 && *id.At(0) == '.';
    const bool dotDot = id.Length() == 2 && *id.At(0) == '.' && *id.At(1) == '.';
    return !dot && !dotDot;
}

} // namespace action
} // namespace qo
