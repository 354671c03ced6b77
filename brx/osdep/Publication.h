// Publication: the one way the library puts a new file or directory where
// others look for it. It is made whole under a temporary name of its own,
// given its mode (and, by the caller, its owner and content) on its own
// descriptor, synced, put in place, and the directory that holds it synced:
// nobody ever sees it half made, and once Commit answers 0 it lasts through a
// power cut.
//
// Durability rule of the library: a state change that a call answers 0 for
// is on the device before the answer. What is made is published here; what is
// removed for good (the lock, the progress record) is followed by a sync of
// the directory that held it (SyncDirectory).
#pragma once

#include "brx/Noncopyable.h"
#include "brx/osdep/UniqueFd.h"

#include <cstdint>
#include <sys/types.h>
#include <utility>

namespace qo {
namespace brx {
namespace osdep {

enum class PublishedKind : uint8_t { kFile, kDirectory };

// How the finished object takes its name.
enum class Placing : uint8_t {
    kNoReplace, // only where nothing is: EEXIST when the name is taken
    kReplace,   // over what is there (a file, or an empty directory for a directory)
    kExchange,  // swapped with what is there, which then holds the temporary
                // name until the Publication ends and removes it
};

// How the new object gets its mode.
enum class ModeRule : uint8_t {
    kExact,           // exactly `mode`, whatever the umask (fchmod on the descriptor)
    kFilteredByUmask, // `mode` filtered by the umask, as mkdir and open leave it
};

// Owns the object and its temporary name from Begin until Commit has put it in
// place; when it ends uncommitted, the temporary is removed (only while the
// name still names its own object). Not shared between threads. Every call
// answers 0 or an errno; nothing raises.
//
// Temporary names are hidden (".~hv." ...) and unguessable (64 random bits),
// so that no other local user can plant something at them in advance, and
// they carry the maker's boot, PID namespace and process id, so
// that RemoveDeadTemporaries can tell one whose maker is gone.
class Publication : private Noncopyable {
public:
    Publication() = default;
    ~Publication();

    // Makes the temporary in `directory` (any directory descriptor, O_PATH
    // included): a directory, or a regular file opened read-write. A name
    // that is taken is drawn again. Under kExact the object is made
    // accessible to its owner alone and then given `mode`; a file made for a
    // caller that sets owner and mode itself is made with 0600 and kExact
    // with that same mode, which costs no change.
    int Begin(int directory, PublishedKind kind, mode_t mode, ModeRule rule) noexcept;

    // The object's own descriptor (read-write for a file, read-only for a
    // directory), for its content, owner and mode.
    int Descriptor() const noexcept { return object.Get(); }
    const char* TemporaryName() const noexcept { return temporary; }

    // A directory `name` made inside an unpublished directory, with `mode`
    // filtered by the umask: it appears with the object, whole. 0 or the
    // errno.
    int MakeDirectoryInside(const char* name, mode_t mode) noexcept;

    // fsync of the object (content, owner and mode), the rename to `name`
    // by `placing`, fsync of the directory. 0 once it is in place and lasts;
    // otherwise the errno of the step that failed, and the temporary stays
    // this object's (removed at its end) unless the rename had happened.
    // Without RENAME_NOREPLACE (an old kernel or file system), kNoReplace
    // links a file to its name instead; a directory answers EINVAL.
    int Commit(const char* name, Placing placing) noexcept;

    // The object's descriptor, handed over (after Commit).
    UniqueFd Release() noexcept { return std::move(object); }

private:
    void Abandon() noexcept;

    int directory = -1;
    PublishedKind kind = PublishedKind::kFile;
    UniqueFd object;
    char temporary[96] = {};
    enum class State : uint8_t { kNone, kMade, kPlaced, kExchanged } state = State::kNone;
};

// fsync of a directory, so that the names made, renamed or removed in it
// last; `directory` may be an O_PATH descriptor (the directory is then opened
// for reading to be synced). 0, or the errno; a directory the caller may not
// read cannot be synced and answers 0 (its entries last at the file system's
// next commit).
int SyncDirectory(int directory) noexcept;

// Whether `name` has the form of a publication's temporary name.
bool IsTemporaryName(const char* name) noexcept;

// Removes from `directory` the temporaries whose makers are provably gone:
// made in an earlier boot, or in this boot and this PID namespace by a
// process id that no longer runs (kill(pid, 0) answers ESRCH). A temporary
// of another namespace, of a process id that runs (whichever process it is
// now), or one that cannot be judged (no /proc), is left alone, so a live
// maker's temporary is never removed. A directory temporary is removed with
// the empty directories directly inside it. Failures are ignored: a leftover
// is hidden and in nobody's way.
void RemoveDeadTemporaries(int directory) noexcept;

} // namespace osdep
} // namespace brx
} // namespace qo
