// The closing rule that every file the library writes follows: on a real-time
// kernel a file open for writing is flushed and synchronised to the storage
// device before it is closed. The owners UniqueFd and UniqueFile apply it in
// their Close.
#pragma once

#include <cstdint>
#include <cstdio>

namespace qo {
namespace brx {
namespace osdep {

// The rule itself, without the close: 0 when the file may be closed now (an
// ordinary kernel, a file open only for reading, or one flushed and
// synchronised), otherwise the errno of the call that failed. The stream
// form takes the descriptor with fileno and flushes the stream before the
// fsync. Interrupted calls are resumed.
int SyncBeforeClose(int32_t descriptor) noexcept;
int SyncBeforeClose(std::FILE* stream) noexcept;

// True when the access mode is write-only or read-write, and also when
// fcntl(F_GETFL) fails (better one needless sync than a lost one).
bool IsOpenForWriting(int32_t descriptor) noexcept;

} // namespace osdep
} // namespace brx
} // namespace qo
