#include "action/ActionLocations.h"

#include "brx/osdep/FindFiles.h"
#include "brx/osdep/path.h"

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
namespace osdep = brx::osdep;

bool IsSafeMode()
{
    return osdep::IsRegularFile(WideString(L"/etc/velmar/safemode"));
}

WideString GetActionRoot()
{
    WideString root(IsSafeMode() ? L"/mnt/userfs/" : L"/");
    root.Erase(root.Length() - 1, 1, 0);
    return root;
}

WideString GetActionLockDirectory()
{
    WideString directory = GetActionRoot();
    directory.Append(L"/.trevix-action");
    return directory;
}

NarrowString ListCurrentActionDirectory()
{
    const WideString lockDirectory = GetActionLockDirectory();
    if (!osdep::IsDirectory(lockDirectory)) {
        return NarrowString();
    }
    // The directory part is escaped so that the pattern lists this
    // directory's entries only, whatever characters its path holds.
    const NarrowString pattern =
        osdep::JoinPath(osdep::EscapeGlobPattern(NarrowString(lockDirectory)), NarrowString("*"));
    // Only the first entry in glob order counts, even when it is not a
    // directory and later ones are. It is examined under the name the system
    // listed: converted to wide and back, a name that the locale cannot
    // express turns into "?"s and names nothing, and the held lock would be
    // missed (and a second one granted).
    NarrowString first = osdep::FindFiles().FindFirstLenient(pattern);
    if (first.IsEmpty() || !osdep::IsNarrowDirectory(first)) {
        return NarrowString();
    }
    osdep::AppendTrailingSlash(first);
    return first;
}

WideString FindCurrentActionDirectory()
{
    try {
        // The wide result keeps the "?"s of a name the locale cannot express,
        // as every wide text does.
        return WideString(ListCurrentActionDirectory());
    } catch (const brx::exception::Exception&) {
        return WideString();
    }
}

WideString GetActionIdFromDirectory(const WideString& path)
{
    WideString copy(path);
    if (!copy.IsEmpty() && *(copy.End() - 1) == L'/') {
        copy.Erase(copy.Length() - 1, 1, 0);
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
