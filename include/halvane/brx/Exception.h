// The root of the library's error hierarchy and every error class that carries
// no message of its own. Header-only, so that programs using the string types
// see the same classes the library throws internally.
#pragma once

#include <cstdint>
#include <exception>

namespace qo {
namespace brx {
namespace exception {

// Every failure inside the library is an object of this hierarchy. An object
// answers a fixed text and a fixed code, and knows the source position of the
// statement that threw it (see QO_THROW). Errors never cross the exported
// interface: the exports turn them into result codes.
class Exception : public std::exception {
public:
    Exception() noexcept = default;
    const char* what() const noexcept override { return "unspecified exception"; }
    virtual uint32_t GetErrorCode() const noexcept { return 0xFFFFFFFFu; }

    int32_t SourceLine() const noexcept { return sourceLine; }
    // Static text such as "qo/brx/osdep/path"; null when not set. Never owned.
    const char* SourceFile() const noexcept { return sourceFile; }
    void SetSource(const char* file, int32_t line) noexcept
    {
        sourceFile = file;
        sourceLine = line;
    }

private:
    int32_t sourceLine = 0;
    const char* sourceFile = nullptr;
};

#define QO_DEFINE_EXCEPTION(Name, Base, Text, Code)                      \
    class Name : public Base {                                           \
    public:                                                              \
        const char* what() const noexcept override { return Text; }      \
        uint32_t GetErrorCode() const noexcept override { return Code; } \
    };

QO_DEFINE_EXCEPTION(OutOfRange, Exception, "Out of range", 0x8ABC7007u)
QO_DEFINE_EXCEPTION(BoundExceeded, Exception, "A request was made that would exceed the bounds", 0x8ABC7007u)
QO_DEFINE_EXCEPTION(DeserializationError, Exception, "Failed to deserialize", 0x8ABC7014u)
QO_DEFINE_EXCEPTION(BufferOverflow, Exception, "Buffer overflowed", 0x8ABC7017u)
QO_DEFINE_EXCEPTION(InvalidSequence, Exception, "Invalid UTF8 encoding sequence", 0x8ABC7030u)
QO_DEFINE_EXCEPTION(InvalidArgument, Exception, "Invalid argument(s)", 0x8ABC700Fu)
QO_DEFINE_EXCEPTION(InvalidLocale, Exception, "Invalid locale", 0x8ABC7024u)
QO_DEFINE_EXCEPTION(Timeout, Exception, "Operation timed out", 0x8ABC7003u)
QO_DEFINE_EXCEPTION(InvalidOperation, Exception, "Invalid operation", 0x8ABC700Eu)
QO_DEFINE_EXCEPTION(InitializationFailure, Exception, "Initialization failed", 0x8ABC7010u)
QO_DEFINE_EXCEPTION(UnableToConvert, Exception, "Unable to convert.", 0x8ABC7034u)
QO_DEFINE_EXCEPTION(NonexistentException, Exception, "The object does not exist", 0x8ABC700Au)
QO_DEFINE_EXCEPTION(FileAlreadyExists, Exception, "File already exists", 0x8ABC701Bu)
QO_DEFINE_EXCEPTION(FileWriteFailed, Exception, "Write file operation failed", 0x8ABC7011u)
QO_DEFINE_EXCEPTION(FileReadFailed, Exception, "Read file operation failed", 0x8ABC7012u)
QO_DEFINE_EXCEPTION(ObjectAlreadyExists, Exception, "Object already exists", 0x8ABC7009u)
QO_DEFINE_EXCEPTION(NotImplemented, Exception, "Not implemented", 0x80004001u)

#undef QO_DEFINE_EXCEPTION

// Records the throwing statement's position in the error, then throws it.
template <typename Error>
[[noreturn]] void ThrowWithSource(Error error, const char* sourceFile, int32_t sourceLine)
{
    error.SetSource(sourceFile, sourceLine);
    throw error;
}

} // namespace exception
} // namespace brx
} // namespace qo

// QO_THROW(kSource, PosixError(errno)): throws the error with the source file
// name given (a relative path without extension) and the current line.
#define QO_THROW(sourceFile, ...) ::qo::brx::exception::ThrowWithSource((__VA_ARGS__), (sourceFile), __LINE__)
