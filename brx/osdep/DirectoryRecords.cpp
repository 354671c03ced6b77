#include "brx/osdep/DirectoryRecords.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/RetryOnEintr.h"

#include <cerrno>

namespace qo {
namespace brx {
namespace osdep {

size_t ReadDirectoryRecords(int descriptor, char* buffer, size_t room, const NarrowString& path)
{
    const ssize_t filled = RetryOnEintr([&] { return ::getdents64(descriptor, buffer, room); });
    if (filled < 0) {
        const int error = errno;
        QO_THROW("qo/brx/osdep/FindFiles", PosixError(error, path));
    }
    return static_cast<size_t>(filled);
}

} // namespace osdep
} // namespace brx
} // namespace qo
