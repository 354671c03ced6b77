// SystemCall: the tool's own descriptor owner and EINTR retry. The library
// keeps its equivalents to itself; the tool builds against the installed
// interface only.
#pragma once

#include <cerrno>
#include <unistd.h>

namespace halvane_tool {

// Calls `call` again while it fails with EINTR (returns -1 with that errno)
// and returns its last result, errno as that attempt left it. Never for
// close(): the descriptor is gone once close returns, interrupted or not.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call())
{
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// Move-only owner of one descriptor, closed once (never retried) by the
// destructor or Reset.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int descriptor) noexcept : fd(descriptor) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset(other.fd);
            other.fd = -1;
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return fd; }
    bool IsValid() const noexcept { return fd >= 0; }

    void Reset(int descriptor = -1) noexcept
    {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = descriptor;
    }

private:
    int fd = -1;
};

} // namespace halvane_tool
