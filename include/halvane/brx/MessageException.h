// The error classes whose text is composed when they are built: a fixed
// prefix followed by a detail or a path, held in a NarrowString. They build
// on WithMessage, which the string header defines with the string's own
// such error, OutOfRange2.
#pragma once

#include <halvane/brx/StringBase.h>

namespace qo {
namespace brx {
namespace exception {

class BoundExceeded2 : public WithMessage<BoundExceeded> {
public:
    BoundExceeded2() = default;
    explicit BoundExceeded2(const NarrowString& detail)
        : WithMessage("A request was made that would exceed the bounds: ", detail)
    {
    }
};

class InvalidArgument2 : public WithMessage<InvalidArgument> {
public:
    InvalidArgument2() = default;
    explicit InvalidArgument2(const NarrowString& detail) : WithMessage("Invalid argument(s): ", detail) {}
};

// The path is the narrow (locale) form of the offending path. The error
// number is that of the failing call the error was made from (0 when none was
// given); it does not show in what(), which stays "Access denied: " and the
// path.
class AccessDenied : public WithMessage<Exception> {
public:
    AccessDenied() = default;
    explicit AccessDenied(const NarrowString& path) : AccessDenied(path, 0) {}
    AccessDenied(const NarrowString& path, int32_t error) : WithMessage("Access denied: ", path), osError(error) {}
    uint32_t GetErrorCode() const noexcept override { return 0x8ABC7019u; }
    int32_t GetOSError() const noexcept { return osError; }

private:
    int32_t osError = 0;
};

} // namespace exception

} // namespace brx
} // namespace qo
