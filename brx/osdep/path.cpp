// Path tests, path text, and directory creation and removal.
#include "brx/osdep/path.h"

#include "brx/MessageException.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/TreeRemoval.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";

// A wide path in the narrow encoding for one system call. A short 7-bit path
// of an ASCII codeset (the usual case) is copied into the object itself;
// any other is converted into a string of its own.
class NarrowPath {
public:
    NarrowPath(const wchar_t* first, const wchar_t* last)
    {
        const size_t length = static_cast<size_t>(last - first);
        if (length < sizeof inlineText && IConv::CopiesSevenBitText(first, last, "")) {
            for (size_t i = 0; i < length; ++i) {
                inlineText[i] = static_cast<char>(first[i]);
            }
            inlineText[length] = '\0';
            text = inlineText;
            return;
        }
        converted.emplace(first, last);
        text = converted->CStr();
    }
    explicit NarrowPath(const WideString& path) : NarrowPath(path.Begin(), path.End()) {}
    NarrowPath(const NarrowPath&) = delete;
    NarrowPath& operator=(const NarrowPath&) = delete;

    const char* CStr() const { return text; }
    // For an error message only.
    NarrowString Copy() const { return NarrowString(text); }

private:
    char inlineText[256];
    std::optional<NarrowString> converted; // made only when needed
    const char* text = nullptr;
};

bool StatPath(const char* narrow, struct stat& info)
{
    return RetryOnEintr([&] { return ::stat(narrow, &info); }) == 0;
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

// One directory of the chain: mkdir, and with a mode the exact mode (mkdir
// applies the umask), undoing the mkdir when the mode cannot be set. False
// with errno set on failure.
bool MakeOneDirectory(const char* narrow, bool withMode, mode_t mode)
{
    if (RetryOnEintr([&] { return ::mkdir(narrow, withMode ? mode : 0700); }) != 0) {
        return false;
    }
    if (withMode && RetryOnEintr([&] { return ::chmod(narrow, mode); }) != 0) {
        // The failure reported is the error number then current: chmod's,
        // unless the rmdir fails too.
        RetryOnEintr([&] { return ::rmdir(narrow); });
        return false;
    }
    return true;
}

[[noreturn]] void RaiseCreationFailure(int error, const NarrowString& narrow)
{
    if (error == EEXIST) {
        QO_THROW(kSource, exception::ObjectAlreadyExists());
    }
    QO_THROW(kSource, exception::AccessDenied(narrow, error));
}

void CreateChain(const WideString& path, bool withMode, mode_t mode)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    // Usually only the last directory of the chain is missing: try it alone
    // first, and walk the whole chain only when that fails (a parent is
    // missing, or the last one exists already).
    uint32_t last = path.Length();
    while (last > 0 && *path.At(last - 1) != '/') {
        --last;
    }
    if (last <= 1) {
        return; // "/" alone, or "/name": no directory in the chain
    }
    {
        const NarrowPath narrow(path.Begin(), path.Begin() + (last - 1));
        if (MakeOneDirectory(narrow.CStr(), withMode, mode)) {
            return;
        }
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
        if (!MakeOneDirectory(narrow.CStr(), withMode, mode)) {
            RaiseCreationFailure(errno, narrow);
        }
    }
}

// stat says regular file; ENOENT answers false, any other failure raises
// naming the path (built only then).
template <typename PathForErrors>
bool IsRegularFileAt(const char* path, PathForErrors pathForErrors)
{
    struct stat info;
    if (RetryOnEintr([&] { return ::stat(path, &info); }) == 0) {
        return S_ISREG(info.st_mode);
    }
    const int error = errno;
    if (error == ENOENT) {
        return false;
    }
    QO_THROW(kSource, PosixError(error, pathForErrors()));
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
        UnlinkNarrow(narrow, /*ignoreErrors=*/false);
        return;
    }
    if (RetryOnEintr([&] { return ::rmdir(narrow.CStr()); }) != 0) {
        const int error = errno;
        QO_THROW(kSource, exception::AccessDenied(narrow, error));
    }
}

// The path without its trailing '/'s ("/" stays): through a final '/' the
// system follows a link, so a link test must look at the bare name.
NarrowString WithoutTrailingSlashes(const NarrowString& narrow)
{
    uint32_t length = narrow.Length();
    while (length > 1 && *narrow.At(length - 1) == '/') {
        --length;
    }
    return length == narrow.Length() ? narrow : narrow.SubString(0, length);
}

} // namespace

bool IsDirectory(const WideString& path)
{
    if (!IsAbsolutePath(path)) {
        return false;
    }
    const NarrowPath narrow(path);
    struct stat info;
    return RetryOnEintr([&] { return ::stat(narrow.CStr(), &info); }) == 0 && S_ISDIR(info.st_mode);
}

bool IsNarrowDirectory(const char* path, int* error)
{
    if (error != nullptr) {
        *error = 0;
    }
    if (path[0] != '/') {
        return false;
    }
    struct stat info;
    if (!StatPath(path, info)) {
        if (error != nullptr) {
            *error = errno;
        }
        return false;
    }
    return S_ISDIR(info.st_mode);
}

bool IsSymbolicLink(const WideString& path)
{
    if (!IsAbsolutePath(path)) {
        return false;
    }
    const NarrowPath narrow(path);
    struct stat info;
    return RetryOnEintr([&] { return ::lstat(narrow.CStr(), &info); }) == 0 && S_ISLNK(info.st_mode);
}

bool IsNarrowSymbolicLink(const NarrowString& narrow)
{
    struct stat info;
    if (RetryOnEintr([&] { return ::lstat(narrow.CStr(), &info); }) == 0) {
        return S_ISLNK(info.st_mode);
    }
    const int error = errno;
    if (error == ENOENT) {
        return false;
    }
    QO_THROW(kSource, PosixError(error, narrow));
}

bool IsRegularFile(const WideString& path)
{
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    const NarrowPath narrow(path);
    return IsRegularFileAt(narrow.CStr(), [&] { return narrow.Copy(); });
}

bool IsNarrowRegularFile(const NarrowString& narrow)
{
    if (!IsAbsolutePath(narrow)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    return IsRegularFileAt(narrow.CStr(), [&] { return narrow; });
}

void AppendTrailingSlash(WideString& path) { AppendSlash(path); }
void AppendTrailingSlash(NarrowString& path) { AppendSlash(path); }

void CreateDirectories(const WideString& path) { CreateChain(path, /*withMode=*/false, /*mode=*/0); }
void CreateDirectories(const WideString& path, mode_t mode) { CreateChain(path, /*withMode=*/true, mode); }

void RemoveFile(const WideString& path, int ignoreErrors)
{
    if (ignoreErrors == 0 && !IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    const NarrowPath narrow(path);
    if (RetryOnEintr([&] { return ::unlink(narrow.CStr()); }) != 0) {
        const int error = errno;
        if (ignoreErrors != 1) {
            QO_THROW(kSource, PosixError(error, narrow.Copy()));
        }
    }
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
    if (!IsAbsolutePath(path)) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    const NarrowString narrow(path);
    const NarrowString bare = WithoutTrailingSlashes(narrow);
    struct stat info;
    if (RetryOnEintr([&] { return ::lstat(bare.CStr(), &info); }) != 0) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    if (S_ISLNK(info.st_mode)) {
        // A link to a directory given as the root (with or without a final
        // '/'): only the link goes; the directory it points to is not entered.
        if (!StatPath(bare.CStr(), info) || !S_ISDIR(info.st_mode)) {
            QO_THROW(kSource, exception::NonexistentException());
        }
        UnlinkNarrow(bare, /*ignoreErrors=*/false);
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        QO_THROW(kSource, exception::NonexistentException());
    }
    TreeRemovalPolicy policy;
    policy.removeTop = true;
    TreeRemovalObserver silent;
    RemoveTree(narrow, policy, silent);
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
