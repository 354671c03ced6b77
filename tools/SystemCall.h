// SystemCall: the tool's own descriptor owner, EINTR retry and fork with a
// pipe from the child. The library keeps its equivalents to itself; the tool
// builds against the installed interface only.
#pragma once

#include <cerrno>
#include <fcntl.h>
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

// A child forked with a pipe (close-on-exec) from it to the parent. In the
// parent `pid` is the child's and `reader` is open; in the child `pid` is 0
// and `writer` is open; the other end is closed in each. When pipe2 or fork
// fails, `pid` is -1 and `error` says why.
struct ForkedWithPipe {
    pid_t pid = -1;
    int error = 0;
    UniqueFd reader;
    UniqueFd writer;
};

inline ForkedWithPipe ForkWithPipe()
{
    ForkedWithPipe forked;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        forked.error = errno;
        return forked;
    }
    forked.reader.Reset(ends[0]);
    forked.writer.Reset(ends[1]);
    forked.pid = ::fork();
    if (forked.pid < 0) {
        forked.error = errno;
    } else if (forked.pid == 0) {
        forked.reader.Reset();
    } else {
        forked.writer.Reset();
    }
    return forked;
}

} // namespace halvane_tool
