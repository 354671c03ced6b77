// Errors of the operating-system layer: OSException and PosixError, which
// carries an errno value and, where one is involved, the failing path.
#pragma once

#include <halvane/brx/StringBase.h>

#include <cerrno>
#include <cstring>

namespace qo {
namespace brx {
namespace osdep {

class OSException : public exception::Exception {
public:
    OSException() = default;
    OSException(const NarrowString& text, int32_t error) : message(text), osError(error) {}
    const char* what() const noexcept override { return message.CStr(); }
    uint32_t GetErrorCode() const noexcept override { return 42u; }
    virtual int32_t GetOSError() const noexcept { return osError; }

protected:
    NarrowString message;
    int32_t osError = 0;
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
    // strerror_r, not strerror: the text is built on whatever thread fails.
    // The GNU form returns the text (perhaps a static one), the POSIX form
    // fills the buffer; either is accepted, so that programs including this
    // header compile in both modes.
    static const char* PickText(const char* text, const char* /*buffer*/) { return text; }
    static const char* PickText(int result, const char* buffer) { return result == 0 ? buffer : "Unknown error"; }
    static NarrowString ErrorText(int32_t error)
    {
        char buffer[256] = {};
        return NarrowString(PickText(strerror_r(error, buffer, sizeof buffer), buffer));
    }

    NarrowString path;
};

} // namespace osdep
} // namespace brx
} // namespace qo
