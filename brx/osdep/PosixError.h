// Errors of the operating-system layer: OSException and PosixError, which
// carries an errno value and, where one is involved, the failing path.
#pragma once

#include "brx/StringBase.h"

#include <cerrno>
#include <cstring>

namespace qo {
namespace brx {
namespace osdep {

class OSException : public exception::Exception {
public:
    OSException(const NarrowString& text, int32_t error) : message(text), osError(error) {}
    const char* what() const noexcept override { return message.CStr(); }
    uint32_t GetErrorCode() const noexcept override { return 42u; }
    virtual int32_t GetOSError() const noexcept { return osError; }

protected:
    NarrowString message;
    int32_t osError;
};

// what() is exactly the system's strerror text for the error number, copied
// when the error is built. The optional path names the object the failing
// call worked on; it is kept apart so that what() stays the system's text.
class PosixError : public OSException {
public:
    PosixError() : PosixError(errno) {}
    explicit PosixError(int32_t error) : OSException(ErrorText(error), error) {}
    PosixError(int32_t error, const NarrowString& failingPath) : OSException(ErrorText(error), error), path(failingPath)
    {
    }

    uint32_t GetErrorCode() const noexcept override
    {
        if (osError == 0) {
            return 0u;
        }
        return osError == ENOENT ? 7u : 42u;
    }
    const NarrowString& Path() const noexcept { return path; }

private:
    static NarrowString ErrorText(int32_t error)
    {
        char buffer[256];
        return NarrowString(strerror_r(error, buffer, sizeof buffer));
    }

    NarrowString path;
};

} // namespace osdep
} // namespace brx
} // namespace qo
