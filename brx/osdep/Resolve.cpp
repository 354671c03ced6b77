// The resolver: the openat2 fast path, the component walk behind it (names
// opened one at a time with O_NOFOLLOW, links examined through a descriptor
// of the link itself, so that the owner tested and the target read are those
// of one and the same link), the creation of missing names with their modes
// set on the new descriptor, and the checks on what was opened.
#include "brx/osdep/Resolve.h"

#include "brx/osdep/RetryOnEintr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

// The kernel's own bound on the links of one lookup.
constexpr int kMaxLinks = 40;
// How often a name that another process made or removed between two of our
// steps is looked at again before its error is reported.
constexpr int kRaceTries = 8;
// A directory on the way.
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A directory just made, opened to be given its mode.
constexpr int kMadeDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// A file whose caller sets the final mode: nobody else may open it before.
constexpr mode_t kOwnerOnlyFileMode = 0600;

// What one open does with the last name.
enum class LastStep {
    kOpen,          // open what is there
    kCreateFile,    // make it as a regular file (O_CREAT | O_EXCL), or find it taken (EEXIST)
    kMakeDirectory, // make it as a directory, or open the one that is there
};

int AccessFlags(FileAccess access)
{
    switch (access) {
    case FileAccess::kPathOnly:
        // openat2 refuses any other flag beside O_PATH.
        return O_PATH;
    case FileAccess::kRead:
        return O_RDONLY;
    case FileAccess::kWrite:
        return O_WRONLY;
    case FileAccess::kReadWrite:
        return O_RDWR;
    case FileAccess::kAppend:
        return O_WRONLY | O_APPEND;
    }
    return O_PATH;
}

// The open(2) flags of one step of a request: the only place where the
// request becomes kernel bits.
int KernelFlags(const ResolveRequest& request, LastStep step)
{
    int kernel = O_CLOEXEC | AccessFlags(request.access);
    if (request.access != FileAccess::kPathOnly) {
        // Neither a FIFO nor a device blocks the open or becomes the
        // controlling terminal.
        kernel |= O_NONBLOCK | O_NOCTTY;
    }
    if (request.type == FileType::kDirectory) {
        kernel |= O_DIRECTORY;
    }
    if (step == LastStep::kCreateFile) {
        kernel |= O_CREAT | O_EXCL;
    }
    return kernel;
}

bool MakesParents(const ResolveRequest& request)
{
    return request.disposition == CreationDisposition::kCreateWithParents;
}

bool IsExclusive(const ResolveRequest& request) { return request.disposition == CreationDisposition::kCreateExclusive; }

bool IsDotName(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// --- Fast path ------------------------------------------------------------------

// Set once openat2 is found missing (kernels before 5.6, emulators): every
// later resolution takes the walk at once.
std::atomic<bool> withoutOpenat2{false};

bool MeansNoOpenat2(int error) { return error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG; }

// The path opened in one call when no name on the way is a link: 0 with
// `opened` set, or the errno. `mode` is 0 unless the call creates (openat2
// refuses any other mode without O_CREAT).
int OpenWithoutLinks(int start, const char* path, int kernelFlags, mode_t mode, UniqueFd& opened)
{
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<uint64_t>(kernelFlags);
    how.mode = mode;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd =
        RetryOnEintr([&] { return static_cast<int>(::syscall(SYS_openat2, start, path, &how, sizeof how)); });
    if (fd < 0) {
        return errno;
    }
    opened.Reset(fd);
    return 0;
#else
    (void)start;
    (void)path;
    (void)kernelFlags;
    (void)mode;
    (void)opened;
    return ENOSYS;
#endif
}

// --- The walk -------------------------------------------------------------------

// The names still to resolve, as the rest of a path: the next name first. A
// piece that ends in '/' gets a "." after it, which opens that directory
// itself. One string for the whole walk; a link's target is put in front.
// It also keeps how much of the caller's own path is still ahead, for the
// failing prefix.
class PendingNames {
public:
    explicit PendingNames(uint32_t pathLength) : pathLength(pathLength) {}

    void Push(const char* text, size_t length)
    {
        std::string next(text, length);
        if (length > 0 && text[length - 1] == '/') {
            next += '.';
        }
        const bool first = !started;
        started = true;
        if (!IsEmpty()) {
            next += '/';
            next.append(rest, position, std::string::npos);
        }
        rest.swap(next);
        position = 0;
        if (first) {
            pathTotal = rest.size();
            pathTail = rest.size();
        }
        SkipSlashes();
    }
    bool IsEmpty() const { return position >= rest.size(); }
    // Copies the next name into `name`: 0, or ENAMETOOLONG for a name longer
    // than a file name may be, as the kernel would answer.
    int Pop(char (&name)[NAME_MAX + 1])
    {
        const size_t end = std::min(rest.find('/', position), rest.size());
        fromCaller = rest.size() - position <= pathTail;
        // What of the caller's path lies up to here.
        const size_t ahead = std::min(pathTail, rest.size() - end);
        consumed = static_cast<uint32_t>(std::min<size_t>(pathTotal - ahead, pathLength));
        if (end - position > NAME_MAX) {
            return ENAMETOOLONG;
        }
        rest.copy(name, end - position, position);
        name[end - position] = '\0';
        position = end;
        SkipSlashes();
        pathTail = std::min(pathTail, rest.size() - position);
        return 0;
    }
    // The caller's path up to the name popped last (a name inside a link's
    // target counts as the link's).
    uint32_t Consumed() const { return consumed; }
    // Whether the name popped last is one of the caller's path, not of a
    // link's target.
    bool FromCaller() const { return fromCaller; }

private:
    void SkipSlashes()
    {
        while (position < rest.size() && rest[position] == '/') {
            ++position;
        }
    }

    std::string rest;
    size_t position = 0;
    uint32_t pathLength;
    size_t pathTotal = 0; // the caller's path as first pushed
    size_t pathTail = 0;  // the bytes at the end of rest that are the caller's path
    uint32_t consumed = 0;
    bool fromCaller = true;
    bool started = false;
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
    int MoveToRoot()
    {
        UniqueFd root(RetryOnEintr([] { return ::open("/", kStepFlags); }));
        if (!root.IsValid()) {
            return errno;
        }
        MoveTo(std::move(root));
        return 0;
    }

private:
    UniqueFd owned;
    int current;
};

class ComponentWalk {
public:
    ComponentWalk(const ResolveRequest& request, const CreationModes& modes, uint32_t pathLength)
        : request(request), modes(modes), pending(pathLength)
    {
    }

    // Resolves `path` from `start` (an absolute path from "/"); the last name
    // by `step` with `mode`. 0 or the errno.
    int Run(int start, const NarrowString& path, LastStep step, mode_t mode, UniqueFd& result, Made& made)
    {
        pending.Push(path.CStr(), path.Length());
        Position position(start);
        if (*path.CStr() == '/') {
            if (const int error = position.MoveToRoot()) {
                return error;
            }
        }
        if (pending.IsEmpty()) {
            pending.Push(".", 1); // the path is "/" alone
        }
        // Never empty at the top: every link followed queues at least one name.
        for (;;) {
            char name[NAME_MAX + 1];
            if (const int error = pending.Pop(name)) {
                return error;
            }
            const int error =
                pending.IsEmpty() ? Last(position, name, step, mode, result, made) : OnTheWay(position, name);
            if (error == kFollowed) {
                continue;
            }
            if (error != 0 || pending.IsEmpty()) {
                return error;
            }
        }
    }

    uint32_t FailedAt() const { return pending.Consumed(); }

private:
    // Not an errno: the name was a trusted link, whose target is now queued.
    static constexpr int kFollowed = -1;

    // A directory on the way: one openat when it is one; anything else is
    // looked at once more to tell a link from a non-directory.
    int OnTheWay(Position& position, const char* name)
    {
        if (std::strcmp(name, ".") == 0) {
            return 0;
        }
        for (int attempt = 1;; ++attempt) {
            UniqueFd next(RetryOnEintr([&] { return ::openat(position.Get(), name, kStepFlags); }));
            const int error = errno;
            if (next.IsValid()) {
                position.MoveTo(std::move(next));
                return 0;
            }
            if (error == ENOENT && MakesParents(request) && !IsDotName(name)) {
                // Nothing is made inside a link's target: the kernel's mkdir
                // does not make one either, it finds the link (EEXIST).
                if (!pending.FromCaller()) {
                    return EEXIST;
                }
                UniqueFd made;
                const int makeError = MakeDirectory(position.Get(), name, modes.directory, made);
                if (makeError == 0) {
                    position.MoveTo(std::move(made));
                    return 0;
                }
                // EEXIST: another process made it meanwhile (open it again),
                // or a link to nowhere is in the way.
                if (makeError != EEXIST || attempt == kRaceTries) {
                    return makeError;
                }
                continue;
            }
            if ((error != ENOTDIR && error != ELOOP) || IsDotName(name)) {
                return error;
            }
            UniqueFd entry;
            if (const int entryError = OpenEntry(position.Get(), name, entry)) {
                return entryError;
            }
            const int followed = FollowLink(entry, position);
            return followed == 0 ? ENOTDIR : followed;
        }
    }

    // The last name: never through a link by the kernel.
    int Last(Position& position, const char* name, LastStep step, mode_t mode, UniqueFd& result, Made& made)
    {
        if (step == LastStep::kMakeDirectory && !IsDotName(name) && !pending.FromCaller()) {
            // The target of a link at the name to make: opened when it is
            // there, never made (EEXIST, as the kernel's mkdir answers).
            const int opened = OpenLast(position, name, LastStep::kOpen, mode, result);
            return opened == ENOENT ? EEXIST : opened;
        }
        if (step == LastStep::kMakeDirectory && !IsDotName(name)) {
            for (int attempt = 1;; ++attempt) {
                const int error = MakeDirectory(position.Get(), name, mode, result);
                if (error == 0) {
                    made = Made::kCreated;
                    return 0;
                }
                if (error != EEXIST || IsExclusive(request)) {
                    return error;
                }
                const int opened = OpenLast(position, name, LastStep::kOpen, mode, result);
                if (opened != ENOENT || attempt == kRaceTries) {
                    return opened;
                }
            }
        }
        const int error = OpenLast(position, name, step, mode, result);
        if (error == 0 && step == LastStep::kCreateFile) {
            made = Made::kCreated;
        }
        return error;
    }

    // The last name opened by `step` (kOpen or kCreateFile).
    int OpenLast(Position& position, const char* name, LastStep step, mode_t mode, UniqueFd& result)
    {
        const bool linkAllowed = request.links == LinkRule::kTrustedOwner && !IsExclusive(request) && !IsDotName(name);
        const int kernelFlags = KernelFlags(request, step);
        UniqueFd opened(RetryOnEintr([&] { return ::openat(position.Get(), name, kernelFlags | O_NOFOLLOW, mode); }));
        const int error = errno;
        if (opened.IsValid()) {
            // O_PATH | O_NOFOLLOW hands out the link itself rather than
            // failing, so look at what it is.
            if (request.access == FileAccess::kPathOnly && !IsDotName(name)) {
                struct stat info;
                if (RetryOnEintr([&] { return ::fstat(opened.Get(), &info); }) != 0) {
                    return errno;
                }
                if (S_ISLNK(info.st_mode)) {
                    if (!linkAllowed) {
                        return ELOOP;
                    }
                    return FollowLink(opened, position, &info);
                }
            }
            result = std::move(opened);
            return 0;
        }
        // A link as the last name fails with ELOOP (ENOTDIR under
        // O_DIRECTORY); the creation of a missing file (O_CREAT | O_EXCL,
        // which the caller did not ask to be exclusive) meets it as EEXIST,
        // and then makes the target of a trusted link, as the kernel would.
        const bool mayBeLink = step == LastStep::kCreateFile
                                   ? error == EEXIST
                                   : error == ELOOP || (error == ENOTDIR && request.type == FileType::kDirectory);
        if (!mayBeLink || !linkAllowed) {
            return error;
        }
        UniqueFd entry;
        if (const int entryError = OpenEntry(position.Get(), name, entry)) {
            return entryError;
        }
        const int followed = FollowLink(entry, position);
        return followed == 0 ? error : followed;
    }

    // The entry `name` of the directory as a descriptor of the entry itself.
    static int OpenEntry(int directory, const char* name, UniqueFd& entry)
    {
        entry.Reset(RetryOnEintr([&] { return ::openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
        return entry.IsValid() ? 0 : errno;
    }

    // When `entry` is a link of a trusted owner (and links may be followed),
    // queues its target (an absolute one restarts the walk at "/") and
    // answers kFollowed; 0 for anything that is not a link; ELOOP for a
    // foreign link, for any link under LinkRule::kNoLinks, and past
    // kMaxLinks.
    int FollowLink(const UniqueFd& entry, Position& position, const struct stat* known = nullptr)
    {
        struct stat info;
        if (known != nullptr) {
            info = *known;
        } else if (RetryOnEintr([&] { return ::fstat(entry.Get(), &info); }) != 0) {
            return errno;
        }
        if (!S_ISLNK(info.st_mode)) {
            return 0;
        }
        if (request.links == LinkRule::kNoLinks || !IsTrustedLinkOwner(info.st_uid) || ++linksFollowed > kMaxLinks) {
            return ELOOP;
        }
        char target[PATH_MAX];
        const ssize_t length = RetryOnEintr([&] { return ::readlinkat(entry.Get(), "", target, sizeof target); });
        if (length < 0) {
            return errno;
        }
        if (static_cast<size_t>(length) >= sizeof target) {
            return ENAMETOOLONG;
        }
        if (length == 0) {
            return ENOENT;
        }
        pending.Push(target, static_cast<size_t>(length));
        if (target[0] == '/') {
            if (const int error = position.MoveToRoot()) {
                return error;
            }
        }
        return kFollowed;
    }

    // Makes `name` in `parent` with `mode` (exactly, or filtered by the
    // umask, as `modes.rule` says), published: made under a temporary name,
    // given its mode on its own descriptor, synced and only then put in
    // place without replacing anything, the parent synced. Nobody meets it
    // with another mode, even when the caller dies or the power fails
    // between two steps. Leftovers of dead makers in `parent` go first
    // (this is the rare path of a missing directory). 0 with `made` open
    // for reading, or the errno (EEXIST when the name is taken).
    int MakeDirectory(int parent, const char* name, mode_t mode, UniqueFd& made) const
    {
        RemoveDeadTemporaries(parent);
        {
            Publication publication;
            int error = publication.Begin(parent, PublishedKind::kDirectory, mode, modes.rule);
            if (error == 0) {
                error = publication.Commit(name, Placing::kNoReplace);
            }
            if (error == 0) {
                made = publication.Release();
                return 0;
            }
            // A file system (or kernel) without RENAME_NOREPLACE.
            if (error != EINVAL && error != ENOSYS) {
                return error;
            }
        }
        return MakeDirectoryInPlace(parent, name, mode, made);
    }

    // mkdirat under the name itself, then the mode on the new directory's
    // descriptor (unless the umask is to decide it); a directory whose mode
    // cannot be set is removed again.
    int MakeDirectoryInPlace(int parent, const char* name, mode_t mode, UniqueFd& made) const
    {
        if (RetryOnEintr([&] { return ::mkdirat(parent, name, mode); }) != 0) {
            return errno;
        }
        UniqueFd opened(RetryOnEintr([&] { return ::openat(parent, name, kMadeDirectoryFlags); }));
        const bool exact = modes.rule == CreationModes::Rule::kExact;
        const bool changed =
            opened.IsValid() && (!exact || RetryOnEintr([&] { return ::fchmod(opened.Get(), mode); }) == 0);
        if (!changed) {
            // The error is the open's or the chmod's, not that of the undoing rmdir.
            const int error = errno;
            RetryOnEintr([&] { return ::unlinkat(parent, name, AT_REMOVEDIR); });
            return error;
        }
        if (RetryOnEintr([&] { return ::fsync(opened.Get()); }) != 0) {
            return errno;
        }
        if (const int error = SyncDirectory(parent)) {
            return error;
        }
        made = std::move(opened);
        return 0;
    }

    const ResolveRequest& request;
    const CreationModes& modes;
    PendingNames pending;
    int linksFollowed = 0;
};

// --- One resolution ----------------------------------------------------------------

// The path opened by `step` (kOpen or kCreateFile): by openat2 when no link
// is on the way, else by the walk. 0 or the errno; `failedAt` as in
// Resolved.
int Attempt(int start, const NarrowString& path, const ResolveRequest& request, const CreationModes& modes,
            LastStep step, mode_t mode, Resolved& out)
{
    int error = ENOSYS;
    if (!withoutOpenat2.load(std::memory_order_relaxed)) {
        error = OpenWithoutLinks(start, path.CStr(), KernelFlags(request, step), mode, out.fd);
        if (error == 0) {
            if (step == LastStep::kCreateFile) {
                out.made = Made::kCreated;
            }
            return 0;
        }
        if (error == ENOSYS) {
            withoutOpenat2.store(true, std::memory_order_relaxed);
        }
        // A link on the way (ELOOP; ENOTDIR for one where a directory is
        // asked for), the kernel's own refusal of a link in a sticky
        // world-writable directory (EACCES), a directory to make on the way
        // (ENOENT), a name taken where a file is made (EEXIST: perhaps a
        // link, whose target is made), or no openat2 (a filter may answer
        // EPERM): the walk decides by the library's rule.
        const bool walk = error == ELOOP || error == EACCES || MeansNoOpenat2(error) ||
                          (error == ENOTDIR && request.type == FileType::kDirectory) ||
                          (error == EEXIST && step == LastStep::kCreateFile && !IsExclusive(request)) ||
                          (error == ENOENT && MakesParents(request));
        if (!walk) {
            out.failedAt = path.Length();
            return error;
        }
    }
    ComponentWalk walk(request, modes, path.Length());
    error = walk.Run(start, path, step, mode, out.fd, out.made);
    if (error != 0) {
        out.fd.Reset();
        out.made = Made::kFound;
        out.failedAt = walk.FailedAt();
    }
    return error;
}

// The type and second-name checks on what was opened.
int Check(const ResolveRequest& request, Resolved& out)
{
    const bool regular = request.type == FileType::kRegularFile;
    const bool singleName = request.secondName == SecondName::kRefused;
    if (!regular && !singleName) {
        return 0;
    }
    // A file this call made exclusively is a regular file with one name.
    if (out.made == Made::kCreated && request.type != FileType::kDirectory) {
        return 0;
    }
    if (RetryOnEintr([&] { return ::fstat(out.fd.Get(), &out.info); }) != 0) {
        return errno;
    }
    if (regular && !S_ISREG(out.info.st_mode)) {
        return S_ISDIR(out.info.st_mode) ? EISDIR : ENXIO;
    }
    // A file removed or replaced by a rename since the open has no name at
    // all (0): no other file can be reached through it.
    if (singleName && S_ISREG(out.info.st_mode) && out.info.st_nlink > 1) {
        return EMLINK;
    }
    return 0;
}

// A file made by this call gets its mode; a failure leaves it with the
// narrower mode the umask gave it.
int SetCreatedFileMode(const CreationModes& modes, Resolved& out)
{
    if (out.made != Made::kCreated || modes.file == CreationModes::kModeByCaller ||
        modes.rule == CreationModes::Rule::kFilteredByUmask) {
        return 0;
    }
    return RetryOnEintr([&] { return ::fchmod(out.fd.Get(), modes.file); }) == 0 ? 0 : errno;
}

// The file of a creating request: opened when it exists (unless exclusive),
// made when it does not, again while another caller makes and removes it
// between the two.
int OpenOrCreateFile(int start, const NarrowString& path, const ResolveRequest& request, const CreationModes& modes,
                     Resolved& out)
{
    const bool exclusive = IsExclusive(request);
    const mode_t mode = modes.file == CreationModes::kModeByCaller ? kOwnerOnlyFileMode : modes.file;
    for (int attempt = 1;; ++attempt) {
        // An existing file is opened without O_CREAT: with it, a kernel with
        // protected_regular refuses another user's file in a sticky
        // world-writable directory, and it could not tell who made the file.
        if (!exclusive) {
            const int error = Attempt(start, path, request, modes, LastStep::kOpen, 0, out);
            if (error != ENOENT) {
                return error;
            }
        }
        const int error = Attempt(start, path, request, modes, LastStep::kCreateFile, mode, out);
        if (error != EEXIST || exclusive || attempt == kRaceTries) {
            return error != 0 ? error : SetCreatedFileMode(modes, out);
        }
    }
}

// The directory that holds the last name, and that name, for a creation of
// a directory: `parent` empty when the name lies directly in `start`.
void SplitLastName(const NarrowString& path, NarrowString& parent, NarrowString& name)
{
    uint32_t end = path.Length();
    while (end > 1 && *path.At(end - 1) == '/') {
        --end;
    }
    uint32_t begin = end;
    while (begin > 0 && *path.At(begin - 1) != '/') {
        --begin;
    }
    name = path.SubString(begin, end - begin);
    parent = path.SubString(0, begin);
}

int MakeDirectoryAt(int start, const NarrowString& path, const ResolveRequest& request, const CreationModes& modes,
                    Resolved& out)
{
    NarrowString parentPath;
    NarrowString name;
    SplitLastName(path, parentPath, name);
    if (name.IsEmpty()) {
        // "/" alone: nothing to make.
        return Attempt(start, path, request, modes, LastStep::kOpen, 0, out);
    }
    int parent = start;
    Resolved held;
    if (!parentPath.IsEmpty()) {
        // The directory that holds the name: reached by the request's own
        // rule for the names on the way (missing ones made when it says
        // so); what it asks of the last name is not asked of this one.
        ResolveRequest parentRequest = ResolveRequest::Directory().With(
            request.links == LinkRule::kNoLinks ? LinkRule::kNoLinks : LinkRule::kTrustedOwner);
        if (MakesParents(request)) {
            parentRequest.disposition = request.disposition;
        }
        const int error = Attempt(start, parentPath, parentRequest, modes, LastStep::kOpen, 0, held);
        if (error != 0) {
            out.failedAt = held.failedAt;
            return error;
        }
        parent = held.fd.Get();
    }
    ComponentWalk walk(request, modes, name.Length());
    const int error = walk.Run(parent, name, LastStep::kMakeDirectory, modes.directory, out.fd, out.made);
    if (error != 0) {
        out.fd.Reset();
        out.made = Made::kFound;
        out.failedAt = path.Length();
    }
    return error;
}

// What a resolution starts from: nothing open, nothing found. Cleared in
// place, not by moving in a new Resolved, which would be built and copied.
void Clear(Resolved& out)
{
    out.fd.Reset();
    out.info = {};
    out.made = Made::kFound;
    out.failedAt = 0;
}

} // namespace

bool IsTrustedLinkOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

int ResolvePathAt(int directory, const NarrowString& path, const ResolveRequest& request, const CreationModes& modes,
                  Resolved& out)
{
    Clear(out);
    if (path.IsEmpty()) {
        return ENOENT;
    }
    if (!request.IsPossible()) {
        return EINVAL;
    }
    int error = 0;
    if (!request.Creates()) {
        error = Attempt(directory, path, request, modes, LastStep::kOpen, 0, out);
    } else if (request.type == FileType::kDirectory) {
        // Found first without making anything on the way.
        error = IsExclusive(request) ? ENOENT
                                     : Attempt(directory, path, request.With(CreationDisposition::kCreate), modes,
                                               LastStep::kOpen, 0, out);
        if (error == ENOENT) {
            error = MakeDirectoryAt(directory, path, request, modes, out);
        }
    } else {
        error = OpenOrCreateFile(directory, path, request, modes, out);
    }
    if (error == 0) {
        error = Check(request, out);
        if (error != 0) {
            out.fd.Reset();
            out.failedAt = path.Length();
        }
    }
    if (error != 0) {
        while (out.failedAt > 1 && *path.At(out.failedAt - 1) == '/') {
            --out.failedAt;
        }
    }
    return error;
}

int ResolvePath(const NarrowString& path, const ResolveRequest& request, const CreationModes& modes, Resolved& out)
{
    if (path.IsEmpty() || *path.CStr() != '/') {
        Clear(out);
        return EINVAL;
    }
    return ResolvePathAt(AT_FDCWD, path, request, modes, out);
}


} // namespace osdep
} // namespace brx
} // namespace qo
