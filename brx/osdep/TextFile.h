// TextFile, a byte-exact line reader and writer on one standard I/O stream,
// closed by the closing rule of every file the library writes (CloseRule.h).
#pragma once

#include "brx/Noncopyable.h"
#include "brx/StringBase.h"
#include "brx/osdep/UniqueFile.h"

#include <cstdint>
#include <cstdio>

namespace qo {
namespace brx {
namespace osdep {

// Owns one FILE*. No character-set conversion and no line-end translation:
// a line ends at the byte '\n', a '\r' stays in the line. Used by one thread at
// a time. Open only between a successful constructor and the destructor.
// Reads and writes interrupted by a signal are resumed. A file opened for
// writing that is not a regular file (a pipe, FIFO or device) is written
// unbuffered: the standard library empties its buffer also when writing it
// out fails, so bytes that Write had buffered would be lost, not resumed, if
// a signal interrupted that write. (Writes to regular files on local file
// systems are not interrupted.)
class TextFile : private Noncopyable {
public:
    // The fopen modes, by number.
    enum OpenMode : int32_t {
        kRead = 0,        // "r"
        kReadUpdate = 1,  // "r+"
        kWrite = 2,       // "w": created or truncated
        kWriteUpdate = 3, // "w+"
        kAppend = 4,      // "a"
        kAppendUpdate = 5 // "a+"
    };

    // Opens the file through the resolver (Resolve.h: a link on the way is
    // followed only when root or the caller made it, and the open never
    // waits for a FIFO's other end), with the fopen mode's access, creation,
    // truncation and appending; a created file gets 0666 less the umask. On
    // failure raises PosixError with errno (source "qo/brx/osdep/TextFile"),
    // unless noThrow is 1: then the object is simply not open. An openMode
    // outside 0..5 fails as EINVAL.
    TextFile(const NarrowString& path, int32_t openMode, int32_t noThrow);
    // Closes by the closing rule, as Close does; the result is ignored (a
    // destructor cannot report it).
    ~TextFile();

    bool IsOpen() const noexcept { return stream.IsValid(); }

    // The next line with its '\n'. A last line without one gets a '\n' added;
    // at end of file there is first a line of a lone '\n' when the file ends
    // in '\n' (or is empty). Empty string: end reached, read error (the
    // partial line is dropped), or not open.
    NarrowString ReadLine();
    // Length (count) when every byte was written, else -1 (also when not
    // open). Bytes may sit in the stream buffer until Flush. Never raise.
    int Write(const NarrowString& text) noexcept;
    int Write(const void* bytes, uint32_t count) noexcept;
    // fflush, repeated on EINTR: 0, or -1 on failure or when not open.
    int Flush() noexcept;

    // Closes now by the closing rule (UniqueFile::Close: the stream is
    // released whatever happens) and tells whether everything reached the
    // file: 0, or -1 when the sync before closing or fclose failed, or when
    // not open. For writers that must not report a cut file as written.
    int Close() noexcept;

private:
    UniqueFile stream;
};

} // namespace osdep
} // namespace brx
} // namespace qo
