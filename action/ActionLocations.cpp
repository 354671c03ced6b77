// The fixed locations of the action lock and the lookup of the current action.
#include "action/ActionLocations.h"

#include "brx/osdep/FindFiles.h"
#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PathTests.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/path.h"

#include <cerrno>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
namespace osdep = brx::osdep;

namespace {

// A lock directory as narrow and wide text, so that no conversion is needed,
// and its "." entry (see LookUpCurrentActionInto). Made once and never freed,
// so that a call made while the process exits still finds them.
struct Locations {
    const NarrowString& narrow;
    const WideString& wide;
    const NarrowString& throughDot;
};

const Locations& LockDirectoryLocations()
{
    // Both made at the first call, behind one guard.
    static const Locations* const both = new Locations[2]{
        {*new NarrowString("/.trevix-action"), *new WideString(L"/.trevix-action"),
         *new NarrowString("/.trevix-action/.")},
        {*new NarrowString("/mnt/userfs/.trevix-action"), *new WideString(L"/mnt/userfs/.trevix-action"),
         *new NarrowString("/mnt/userfs/.trevix-action/.")}};
    return both[IsSafeMode() ? 1 : 0];
}

} // namespace

bool IsSafeMode()
{
    // Made once and never freed, so that a call made while the process exits
    // still finds it.
    static const NarrowString& safeModeFile = *new NarrowString("/etc/velmar/safemode");
    return osdep::IsRegularFile(safeModeFile);
}

WideString GetActionRoot()
{
    WideString root(IsSafeMode() ? L"/mnt/userfs/" : L"/");
    root.Erase(root.Length() - 1, 1, /*shrink=*/0);
    return root;
}

WideString GetActionLockDirectory() { return LockDirectoryLocations().wide; }

void LookUpCurrentActionInto(ActionLookup& lookup)
{
    using osdep::OpenDirectory;
    const auto noAction = [&] {
        lookup.directory.length = 0;
        lookup.directory.text[0] = '\0';
    };
    noAction();
    try {
        const Locations& locations = LockDirectoryLocations();
        lookup.lockDirectory = &locations.wide;
        // Opening follows a link, so a link to a directory serves as the lock
        // directory; a missing one or anything else there means no current
        // action, a directory that cannot be opened leaves it unknown.
        //
        // The lock directory is opened through its "." entry first: that
        // open succeeds only when the directory may be searched as well as
        // read, and then an entry the listing reports as a directory (not a
        // link) is one, with no stat of its path. When it may only be read,
        // the directory itself is opened and every first entry is examined
        // by path, which fails there as it always did.
        bool searchable = true;
        // Links on the way, the lock directory's own included, are followed
        // only when root or the caller made them (Resolve.h).
        OpenDirectory held = OpenDirectory::TryOpen(locations.throughDot);
        if (!held.IsOpen() && held.OpenError() == EACCES) {
            searchable = false;
            held = OpenDirectory::TryOpen(locations.narrow);
        }
        if (!held.IsOpen()) {
            if (held.OpenError() != ENOENT && held.OpenError() != ENOTDIR) {
                lookup.lookupError = held.OpenError();
            }
            return;
        }
        // Only the first entry in glob order counts (names that begin with
        // '.' are not listed), even when it is not a directory and later
        // ones are. It is examined under the name the system listed:
        // converted to wide and back, a name that the locale cannot express
        // turns into "?"s and names nothing, and the held lock would be
        // missed (and a second one granted).
        osdep::FindFiles::EntryPath& found = lookup.directory;
        if (const int error = osdep::FindFiles().First(held, locations.narrow, osdep::FindFiles::Names::Visible, found,
                                                       lookup.kind, &lookup.temporarySeen)) {
            noAction();
            lookup.lookupError = error;
            return;
        }
        lookup.held.emplace(std::move(held));
        if (found.length == 0) {
            return;
        }
        const bool listedAsDirectory = searchable && lookup.kind == OpenDirectory::EntryKind::kDirectory;
        const int error = listedAsDirectory ? 0 : osdep::ExamineDirectory(found.text);
        if (error != 0) {
            noAction();
            if (error != ENOENT && error != ENOTDIR && error != ELOOP) {
                lookup.lookupError = error;
            }
            return;
        }
        found.text[found.length] = '/';
        found.text[++found.length] = '\0';
    } catch (const osdep::PosixError& error) {
        noAction();
        lookup.lookupError = error.GetOSError() != 0 ? error.GetOSError() : EIO;
    } catch (const brx::exception::Exception&) {
        noAction();
        lookup.lookupError = EIO;
    }
}

CurrentAction LookUpCurrentAction()
{
    ActionLookup lookup;
    LookUpCurrentActionInto(lookup);
    CurrentAction found;
    found.lockDirectory = lookup.lockDirectory;
    found.listed = NarrowString(lookup.directory.text, lookup.directory.length);
    found.lookupError = lookup.lookupError;
    found.held = std::move(lookup.held);
    found.temporarySeen = lookup.temporarySeen;
    if (found.IsEmpty()) {
        return found;
    }
    switch (lookup.kind) {
    case osdep::OpenDirectory::EntryKind::kDirectory:
        found.link = CurrentAction::Link::No;
        break;
    case osdep::OpenDirectory::EntryKind::kSymbolicLink:
        found.link = CurrentAction::Link::Yes;
        break;
    default:
        found.link = CurrentAction::Link::Unknown;
        break;
    }
    return found;
}

NarrowString CurrentAction::Name() const
{
    if (listed.IsEmpty()) {
        return NarrowString();
    }
    return osdep::GetLastPathComponent(listed.SubString(0, listed.Length() - 1));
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
    // A name that begins with '.' is hidden from the lookup, which lists
    // visible names only: such a lock could be made but never found, so a
    // second caller would obtain the lock beside it. "." and ".." are two of
    // those names.
    return !id.IsEmpty() && *id.At(0) != '.' && id.Find('/', 0) == NarrowString::npos;
}

} // namespace action
} // namespace qo
