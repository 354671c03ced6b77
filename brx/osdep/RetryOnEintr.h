// The one place where interrupted calls are repeated: RetryOnEintr for system
// calls, ResumeInterruptedTransfer for standard I/O transfers.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <type_traits>

namespace qo {
namespace brx {
namespace osdep {

namespace detail {
template <typename Result>
constexpr bool IsFailureResult(Result result)
{
    if constexpr (std::is_pointer_v<Result>) {
        return result == nullptr;
    } else {
        return result == static_cast<Result>(-1);
    }
}
} // namespace detail

// Calls `call` again for as long as it fails with EINTR and returns its last
// result. A call fails when it returns -1 (or a null pointer, for calls such as
// fopen that return one); errno is left as the last attempt set it.
// Never use it for close() or fclose(): the descriptor is gone once they return,
// interrupted or not, and a second call could close someone else's descriptor.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call())
{
    for (;;) {
        auto result = call();
        if (!detail::IsFailureResult(result) || errno != EINTR) {
            return result;
        }
    }
}

// Resumes a standard I/O transfer (fread, fwrite) that a signal cut short.
// They tell of an interruption only by a short count with errno EINTR, so
// errno is cleared before each try. `transfer(done)` moves at most `count` -
// `done` units, starting `done` units in, and answers how many it moved; it is
// called again while units are outstanding and the last try was interrupted.
// The error indicator that the interruption set is cleared, so that ferror
// afterwards tells of a real failure only (clearerr would drop an end-of-file
// indicator too, so a stream at its end keeps both). Answers the units moved:
// `count`, or fewer when the file ended or another failure stopped it.
template <typename Transfer>
size_t ResumeInterruptedTransfer(std::FILE* stream, size_t count, Transfer transfer)
{
    size_t done = 0;
    while (done < count) {
        errno = 0;
        done += transfer(done);
        if (done == count || errno != EINTR) {
            break;
        }
        if (!std::feof(stream)) {
            std::clearerr(stream);
        }
    }
    return done;
}

} // namespace osdep
} // namespace brx
} // namespace qo
