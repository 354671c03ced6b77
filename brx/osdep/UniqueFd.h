// UniqueFd: the one owner of a file descriptor, closed exactly once.
#pragma once

#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {

// Move-only. The destructor and Reset call close once and never retry it:
// the descriptor is released by the kernel when close returns, interrupted or
// not, and a second close could hit a descriptor another thread just opened.
// Close does the same by the closing rule (CloseRule.h) and reports the
// outcome; the destructor does not synchronise, so a descriptor of a file
// whose writing must reach the device is closed with Close. Release hands the
// descriptor to a caller that closes it some other way. UniqueFile is the
// owner of a stream, in the same form.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int descriptor) noexcept : fd(descriptor) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return fd; }
    bool IsValid() const noexcept { return fd >= 0; }

    int Release() noexcept
    {
        const int released = fd;
        fd = -1;
        return released;
    }

    // Closes now: on a real-time kernel a descriptor open for writing is
    // synchronised first, and it is closed whatever the sync answered. 0, or
    // -1 when the sync or close failed or nothing was held.
    // (Defined with the closing rule, in CloseRule.cpp, which this header
    // does not need to know.)
    int Close() noexcept;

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

} // namespace osdep
} // namespace brx
} // namespace qo
