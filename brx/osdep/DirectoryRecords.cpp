/*
 * Wraps a single getdents64 read; the descriptor's own position carries the listing on from call
 * to call.
 */
#include "brx/osdep/DirectoryRecords.h"

#include "brx/osdep/RetryOnEintr.h"

#include <cerrno>

namespace qo {
namespace brx {
namespace osdep {

int ReadDirectoryRecords(int descriptor, char* buffer, size_t room, size_t& filled)
{
    const ssize_t got = RetryOnEintr([&] { return ::getdents64(descriptor, buffer, room); });
    if (got < 0) {
        return errno;
    }
    // Negative results have returned above, so the cast cannot wrap.
    filled = static_cast<size_t>(got);
    return 0;
}

} // namespace osdep
} // namespace brx
} // namespace qo
