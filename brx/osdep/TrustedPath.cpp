// The component walk behind OpenTrusted: directories opened one name at a
// time with O_NOFOLLOW, links examined through a descriptor of the link itself
// (so the owner tested and the target read are those of one and the same
// link, whatever is renamed meanwhile) and their targets walked in turn.
#include "brx/osdep/TrustedPath.h"

#include "brx/Exception.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/TrustedPath";
// The kernel's own bound on the links of one lookup.
constexpr int kMaxLinks = 40;
constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void Fail(int error, const NarrowString& shownPath) { QO_THROW(kSource, PosixError(error, shownPath)); }

// The names still to resolve, as the rest of a path: the next name first.
// A piece that ends in '/' gets a "." after it, which opens that directory
// itself. One string for the whole walk; a link's target is put in front.
class PendingNames {
public:
    void Push(const char* text, size_t length)
    {
        std::string next(text, length);
        if (length > 0 && text[length - 1] == '/') {
            next += '.';
        }
        if (!IsEmpty()) {
            next += '/';
            next.append(rest, position, std::string::npos);
        }
        rest.swap(next);
        position = 0;
        SkipSlashes();
    }
    bool IsEmpty() const { return position >= rest.size(); }
    // Copies the next name into `name`; a name longer than a file name may
    // be raises ENAMETOOLONG, as the kernel would.
    void Pop(char (&name)[NAME_MAX + 1], const NarrowString& shownPath)
    {
        const size_t end = std::min(rest.find('/', position), rest.size());
        if (end - position > NAME_MAX) {
            Fail(ENAMETOOLONG, shownPath);
        }
        rest.copy(name, end - position, position);
        name[end - position] = '\0';
        position = end;
        SkipSlashes();
    }

private:
    void SkipSlashes()
    {
        while (position < rest.size() && rest[position] == '/') {
            ++position;
        }
    }

    std::string rest;
    size_t position = 0;
};

// Where the walk stands: the directory it has reached (owned, or the
// caller's descriptor it started from).
class Position {
public:
    explicit Position(int start) : current(start) {}
    int Get() const { return current; }
    void MoveTo(UniqueFd directory)
    {
        owned = std::move(directory);
        current = owned.Get();
    }
    void MoveToRoot(const NarrowString& shownPath)
    {
        UniqueFd root(RetryOnEintr([] { return ::open("/", kDirectoryFlags); }));
        const int error = errno;
        if (!root.IsValid()) {
            Fail(error, shownPath);
        }
        MoveTo(std::move(root));
    }

private:
    UniqueFd owned;
    int current;
};

// The entry `name` in the directory as a descriptor of the entry itself.
UniqueFd OpenEntry(int directory, const char* name, const NarrowString& shownPath)
{
    UniqueFd entry(RetryOnEintr([&] { return ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    const int error = errno;
    if (!entry.IsValid()) {
        Fail(error, shownPath);
    }
    return entry;
}

// When `entry` is a symbolic link of a trusted owner, queues its target and
// answers true (an absolute target restarts the walk at "/"); false for
// anything that is not a link. A foreign link raises ELOOP.
bool FollowLink(const UniqueFd& entry, PendingNames& pending, Position& position, int& linksFollowed,
                const NarrowString& shownPath)
{
    struct stat info;
    if (RetryOnEintr([&] { return ::fstat(entry.Get(), &info); }) != 0) {
        const int error = errno;
        Fail(error, shownPath);
    }
    if (!S_ISLNK(info.st_mode)) {
        return false;
    }
    if (!IsTrustedLinkOwner(info.st_uid) || ++linksFollowed > kMaxLinks) {
        Fail(ELOOP, shownPath);
    }
    char target[PATH_MAX];
    const ssize_t length = RetryOnEintr([&] { return ::readlinkat(entry.Get(), "", target, sizeof target); });
    const int error = errno;
    if (length < 0) {
        Fail(error, shownPath);
    }
    if (static_cast<size_t>(length) >= sizeof target) {
        Fail(ENAMETOOLONG, shownPath);
    }
    if (length == 0) {
        Fail(ENOENT, shownPath);
    }
    pending.Push(target, static_cast<size_t>(length));
    if (target[0] == '/') {
        position.MoveToRoot(shownPath);
    }
    return true;
}

bool IsDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

} // namespace

bool IsTrustedLinkOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

UniqueFd OpenTrustedAt(int directory, const NarrowString& path, int flags, mode_t mode, const NarrowString& shownPath)
{
    if (path.IsEmpty()) {
        Fail(ENOENT, shownPath);
    }
    PendingNames pending;
    pending.Push(path.CStr(), path.Length());
    Position position(directory);
    if (*path.CStr() == '/') {
        position.MoveToRoot(shownPath);
    }
    if (pending.IsEmpty()) {
        pending.Push(".", 1); // the path is "/" alone
    }
    const bool refuseLastLink = (flags & O_NOFOLLOW) != 0;
    const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    int linksFollowed = 0;
    // Never empty at the top: every link followed queues at least one name.
    for (;;) {
        char name[NAME_MAX + 1];
        pending.Pop(name, shownPath);
        if (!pending.IsEmpty()) {
            if (std::strcmp(name, ".") == 0) {
                continue;
            }
            // A directory on the way: one openat when it is one; anything
            // else is looked at once more to tell a link from a non-directory.
            UniqueFd next(RetryOnEintr([&] { return ::openat(position.Get(), name, kDirectoryFlags); }));
            const int error = errno;
            if (next.IsValid()) {
                position.MoveTo(std::move(next));
                continue;
            }
            if ((error != ENOTDIR && error != ELOOP) || IsDotName(name)) {
                Fail(error, shownPath);
            }
            const UniqueFd entry = OpenEntry(position.Get(), name, shownPath);
            if (!FollowLink(entry, pending, position, linksFollowed, shownPath)) {
                Fail(ENOTDIR, shownPath);
            }
            continue;
        }
        // The last name: opened with the caller's flags, never through a link.
        UniqueFd opened(
            RetryOnEintr([&] { return ::openat(position.Get(), name, flags | O_NOFOLLOW | O_CLOEXEC, mode); }));
        const int error = errno;
        if (opened.IsValid()) {
            // O_PATH without O_NOFOLLOW from the caller: the kernel hands out
            // the link itself rather than failing, so look at what it is.
            if ((flags & O_PATH) != 0 && !refuseLastLink && !IsDotName(name)) {
                if (FollowLink(opened, pending, position, linksFollowed, shownPath)) {
                    continue;
                }
            }
            return opened;
        }
        // A link as the last name fails with ELOOP (ENOTDIR under
        // O_DIRECTORY); an exclusive creation never follows one.
        const bool mayBeLink = error == ELOOP || (error == ENOTDIR && (flags & O_DIRECTORY) != 0);
        if (!mayBeLink || refuseLastLink || exclusive || IsDotName(name)) {
            Fail(error, shownPath);
        }
        const UniqueFd entry = OpenEntry(position.Get(), name, shownPath);
        if (!FollowLink(entry, pending, position, linksFollowed, shownPath)) {
            Fail(error, shownPath);
        }
    }
}

UniqueFd OpenTrusted(const NarrowString& path, int flags, mode_t mode)
{
    if (path.IsEmpty() || *path.CStr() != '/') {
        Fail(EINVAL, path);
    }
    return OpenTrustedAt(AT_FDCWD, path, flags, mode, path);
}

} // namespace osdep
} // namespace brx
} // namespace qo
