// The closing rule that every file the library writes follows: on a real-time
// kernel a file open for writing is flushed and synchronised to the storage
// device before it is closed. The owners UniqueFd and UniqueFile apply it in
// their Close; the functions below serve callers that hold a raw handle.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qo {
namespace brx {
namespace osdep {

// The rule itself, without the close: 0 when the file may be closed now (an
// ordinary kernel, a file open only for reading, or one flushed and
// synchronised), otherwise the result of the call that failed, errno set. The
// stream form takes the descriptor with fileno (-1 when that fails) and
// flushes the stream before the fsync. Interrupted calls are resumed.
int SyncBeforeClose(int32_t descriptor) noexcept;
int SyncBeforeClose(std::FILE* stream) noexcept;

// Closes a stream: SyncBeforeClose, then fclose once. When the sync fails its
// result is returned and the stream is left OPEN for the caller; fclose
// itself is never repeated.
int CloseStream(std::FILE* stream) noexcept;

// The same for a descriptor: SyncBeforeClose, then close once; a failed sync
// returns -1 and leaves the descriptor open.
int CloseDescriptor(int32_t descriptor) noexcept;

// True when the access mode is write-only or read-write, and also when
// fcntl(F_GETFL) fails (better one needless sync than a lost one).
bool IsOpenForWriting(int32_t descriptor) noexcept;

} // namespace osdep
} // namespace brx
} // namespace qo
