// The one place where interrupted system calls are repeated.
#pragma once

#include <cerrno>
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

} // namespace osdep
} // namespace brx
} // namespace qo
