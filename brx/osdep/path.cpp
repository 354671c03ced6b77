// Path tests, path text, and directory creation and removal.
#include "brx/osdep/path.h"

#include "brx/MessageException.h"
#include "brx/osdep/FindFiles.h"
#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";

bool StatPath(const NarrowString& narrow, struct stat& info)
{
    return RetryOnEintr([&] { return ::stat(narrow.CStr(), &info); }) == 0;
}

template <typename String>
void AppendSlash(String& path)
{
    if (path.IsEmpty()) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    if (*(path.End() - 1) != '/') {
        path.Append(1, '/');
    }
}

void CreateChain(const WideString& path, bool withMode, mode_t mode)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    // Each '/' after the first ends one directory of the chain, visited
    // shortest first; what follows the last '/' is not part of the chain.
    for (uint32_t slash = 1; slash < path.Length(); ++slash) {
        if (*path.At(slash) != '/') {
            continue;
        }
        const WideString prefix = path.SubString(0, slash);
        if (IsDirectory(prefix)) {
            continue;
        }
        const NarrowString narrow(prefix);
        int result = RetryOnEintr([&] { return ::mkdir(narrow.CStr(), withMode ? mode : 0700); });
        int error = errno;
        if (result == 0 && withMode) {
            // mkdir applies the umask; the mode must be exactly what was asked.
            result = RetryOnEintr([&] { return ::chmod(narrow.CStr(), mode); });
            error = errno;
            if (result != 0) {
                RetryOnEintr([&] { return ::rmdir(narrow.CStr()); });
                error = errno;
            }
        }
        if (result != 0) {
            if (error == EEXIST) {
                QO_THROW(kSource, exception::ObjectAlreadyExists());
            }
            QO_THROW(kSource, exception::AccessDenied(narrow));
        }
    }
}

bool IsSymbolicLinkNarrow(const NarrowString& narrow)
{
    struct stat info;
    return RetryOnEintr([&] { return ::lstat(narrow.CStr(), &info); }) == 0 && S_ISLNK(info.st_mode);
}

void UnlinkNarrow(const NarrowString& narrow, bool ignoreErrors)
{
    if (RetryOnEintr([&] { return ::unlink(narrow.CStr()); }) != 0) {
        const int error = errno;
        if (!ignoreErrors) {
            QO_THROW(kSource, PosixError(error, narrow));
        }
    }
}

// A directory that is known to be one (stat, links followed): a link to it
// is unlinked, else it is removed with rmdir.
void RemoveDirectoryNarrow(const NarrowString& narrow)
{
    if (IsSymbolicLinkNarrow(narrow)) {
        UnlinkNarrow(narrow, false);
        return;
    }
    if (RetryOnEintr([&] { return ::rmdir(narrow.CStr()); }) != 0) {
        QO_THROW(kSource, exception::AccessDenied(narrow));
    }
}

// The walk below a directory works on the names exactly as the listing gives
// them (converted to wide text and back, a name that the locale cannot
// express would turn into "?"s and name nothing), and every step acts
// through the descriptor of the directory it lists, never by path: a
// subdirectory swapped for a link during the walk cannot redirect it (see
// OpenDirectory.h). The listing itself still goes by path; if that path was
// swapped meanwhile, its names are looked up in the directory held open and
// fail there, harmlessly.
void RemoveTreeBelow(const OpenDirectory& directory, const NarrowString& narrow)
{
    std::vector<NarrowString> entries;
    FindFiles().FindNarrow(entries, JoinPath(EscapeGlobPattern(narrow), NarrowString("*")), FindFiles::IncludeHidden);
    for (const NarrowString& entry : entries) {
        const NarrowString name = GetLastPathComponent(entry);
        if (directory.KindOf(name, entry) == OpenDirectory::EntryKind::Directory) {
            const OpenDirectory below(directory, name, entry);
            RemoveTreeBelow(below, entry);
            directory.RemoveDirectoryEntry(name, entry);
        } else {
            // Files and links of every kind: the link goes, its target stays.
            directory.UnlinkEntry(name, entry);
        }
    }
}

void RemoveTreeNarrow(const NarrowString& narrow)
{
    if (IsSymbolicLinkNarrow(narrow)) {
        UnlinkNarrow(narrow, false);
        return;
    }
    const OpenDirectory root(narrow);
    RemoveTreeBelow(root, narrow);
    RemoveDirectoryNarrow(narrow);
}

} // namespace

bool IsDirectory(const WideString& path)
{
    return IsAbsolutePath(path) && IsNarrowDirectory(NarrowString(path));
}

bool IsNarrowDirectory(const NarrowString& path)
{
    struct stat info;
    return IsAbsolutePath(path) && StatPath(path, info) && S_ISDIR(info.st_mode);
}

bool IsSymbolicLink(const WideString& path)
{
    return IsAbsolutePath(path) && IsSymbolicLinkNarrow(NarrowString(path));
}

bool IsRegularFile(const WideString& path)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    const NarrowString narrow(path);
    struct stat info;
    if (RetryOnEintr([&] { return ::stat(narrow.CStr(), &info); }) == 0) {
        return S_ISREG(info.st_mode);
    }
    const int error = errno;
    if (error == ENOENT) {
        return false;
    }
    QO_THROW(kSource, PosixError(error, narrow));
}

void AppendTrailingSlash(WideString& path) { AppendSlash(path); }
void AppendTrailingSlash(NarrowString& path) { AppendSlash(path); }

void CreateDirectories(const WideString& path) { CreateChain(path, false, 0); }
void CreateDirectories(const WideString& path, mode_t mode) { CreateChain(path, true, mode); }

void RemoveFile(const WideString& path, int ignoreErrors)
{
    if (ignoreErrors == 0 && !IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    UnlinkNarrow(NarrowString(path), ignoreErrors == 1);
}

void RemoveDirectory(const WideString& path)
{
    if (!IsDirectory(path)) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    RemoveDirectoryNarrow(NarrowString(path));
}

void RemoveDirectoryTree(const WideString& path)
{
    if (!IsDirectory(path)) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    RemoveTreeNarrow(NarrowString(path));
}

WideString GetUserAppDataDirectory()
{
    if (const char* configured = std::getenv("QOUSRAPPDATADIR")) {
        WideString directory(configured);
        if (IsAbsolutePath(directory)) {
            return directory;
        }
    }
    WideString home;
    const char* fromEnvironment = std::getenv("HOME");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
        home.Assign(fromEnvironment);
    } else if (const struct passwd* entry = ::getpwuid(::getuid())) {
        // Without any home the result is "velmar" alone, which fails nothing.
        home.Assign(entry->pw_dir);
    }
    return JoinPath(home, WideString(L"velmar"));
}

} // namespace osdep
} // namespace brx
} // namespace qo
