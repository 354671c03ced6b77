// The closing rule: the synchronisation a real-time kernel asks for before a
// file open for writing is closed, and the closing functions built on it.
#include "brx/osdep/CloseRule.h"

#include "brx/osdep/RealtimeKernel.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

// The errno of a call that failed; EIO should it be 0, so that a failure
// never reads as success.
int FailureErrno() noexcept { return errno != 0 ? errno : EIO; }

// One rule for both forms; `stream` is null for a bare descriptor.
int SyncForClose(int32_t descriptor, std::FILE* stream) noexcept
{
    if (!IsRealtimeKernel()) {
        return 0;
    }
    if (stream != nullptr) {
        descriptor = ::fileno(stream);
        if (descriptor < 0) {
            return FailureErrno();
        }
    }
    if (!IsOpenForWriting(descriptor)) {
        return 0;
    }
    if (stream != nullptr) {
        if (RetryOnEintr([&] { return std::fflush(stream); }) != 0) {
            return FailureErrno();
        }
    }
    return RetryOnEintr([&] { return ::fsync(descriptor); }) == 0 ? 0 : FailureErrno();
}

} // namespace

int SyncBeforeClose(int32_t descriptor) noexcept { return SyncForClose(descriptor, /*stream=*/nullptr); }

int SyncBeforeClose(std::FILE* stream) noexcept { return SyncForClose(/*descriptor=*/-1, stream); }

int UniqueFd::Close() noexcept
{
    if (fd < 0) {
        return -1;
    }
    const int closing = Release();
    const int synced = SyncBeforeClose(closing);
    const int closed = ::close(closing);
    return synced == 0 && closed == 0 ? 0 : -1;
}

bool IsOpenForWriting(int32_t descriptor) noexcept
{
    const int flags = RetryOnEintr([&] { return ::fcntl(descriptor, F_GETFL); });
    if (flags == -1) {
        return true;
    }
    const int access = flags & O_ACCMODE;
    return access == O_WRONLY || access == O_RDWR;
}

} // namespace osdep
} // namespace brx
} // namespace qo
