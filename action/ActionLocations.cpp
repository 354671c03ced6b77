#include "action/ActionLocations.h"

#include "brx/WideStringList.h"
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

WideString FindCurrentActionDirectory()
{
    WideString result;
    try {
        const WideString lockDirectory = GetActionLockDirectory();
        if (!osdep::IsDirectory(lockDirectory)) {
            return result;
        }
        // The directory part is escaped so that the pattern lists this
        // directory's entries only, whatever characters its path holds.
        const NarrowString pattern =
            osdep::JoinPath(osdep::EscapeGlobPattern(NarrowString(lockDirectory)), NarrowString("*"));
        brx::WideStringList entries;
        osdep::FindFiles().FindLenient(entries, WideString(pattern));
        if (entries.IsEmpty()) {
            return result;
        }
        // Only the first entry in glob order counts, even when it is not a
        // directory and later ones are.
        if (osdep::IsDirectory(entries[0])) {
            result = entries[0];
            osdep::AppendTrailingSlash(result);
        }
    } catch (const brx::exception::Exception&) {
        return WideString();
    }
    return result;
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
