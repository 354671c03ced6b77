// Tests of the error hierarchy: the text and code of every class, the
// classes each one is caught by, the source position a throw records, the
// composed messages and their deep copies, and PosixError's codes and texts.
#include "brx/osdep/PosixError.h"
#include <halvane/brx/Exception.h>
#include <halvane/brx/MessageException.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

namespace ex = qo::brx::exception;
using qo::brx::NarrowString;
using qo::brx::WideString;
using qo::brx::osdep::OSException;
using qo::brx::osdep::PosixError;

// One row of the table below: calling raise must throw an object whose what() equals text and
// whose GetErrorCode() equals code. The name serves only to label a failure.
struct ClassCase {
    const char* name;
    std::function<void()> raise; // throws a default-built object of the class
    const char* text;
    uint32_t code;
};

// The type sits in the template argument and the lambda captures nothing, so rows of unrelated
// classes share one std::function<void()> type. Error needs a default constructor; classes that
// take a message get their own lambda in the table.
template <typename Error>
std::function<void()> Raise()
{
    return [] { QO_THROW("qo/test/exception", Error()); };
}

TEST(ExceptionTest, EveryClassAnswersItsTextAndCodeAndIsARootError)
{
    // Codes do not identify a class: OutOfRange and BoundExceeded both answer 0x8ABC7007. The
    // classes made from a detail put the text of their kind before it, so "mode" becomes "Invalid
    // argument(s): mode", and an empty path still leaves "Access denied: ".
    const ClassCase cases[] = {
        {"Exception", Raise<ex::Exception>(), "unspecified exception", 0xFFFFFFFFu},
        {"OutOfRange", Raise<ex::OutOfRange>(), "Out of range", 0x8ABC7007u},
        {"BoundExceeded", Raise<ex::BoundExceeded>(), "A request was made that would exceed the bounds", 0x8ABC7007u},
        {"DeserializationError", Raise<ex::DeserializationError>(), "Failed to deserialize", 0x8ABC7014u},
        {"BufferOverflow", Raise<ex::BufferOverflow>(), "Buffer overflowed", 0x8ABC7017u},
        {"InvalidSequence", Raise<ex::InvalidSequence>(), "Invalid UTF8 encoding sequence", 0x8ABC7030u},
        {"InvalidArgument", Raise<ex::InvalidArgument>(), "Invalid argument(s)", 0x8ABC700Fu},
        {"InvalidLocale", Raise<ex::InvalidLocale>(), "Invalid locale", 0x8ABC7024u},
        {"Timeout", Raise<ex::Timeout>(), "Operation timed out", 0x8ABC7003u},
        {"InvalidOperation", Raise<ex::InvalidOperation>(), "Invalid operation", 0x8ABC700Eu},
        {"InitializationFailure", Raise<ex::InitializationFailure>(), "Initialization failed", 0x8ABC7010u},
        {"UnableToConvert", Raise<ex::UnableToConvert>(), "Unable to convert.", 0x8ABC7034u},
        {"NonexistentException", Raise<ex::NonexistentException>(), "The object does not exist", 0x8ABC700Au},
        {"FileAlreadyExists", Raise<ex::FileAlreadyExists>(), "File already exists", 0x8ABC701Bu},
        {"FileWriteFailed", Raise<ex::FileWriteFailed>(), "Write file operation failed", 0x8ABC7011u},
        {"FileReadFailed", Raise<ex::FileReadFailed>(), "Read file operation failed", 0x8ABC7012u},
        {"ObjectAlreadyExists", Raise<ex::ObjectAlreadyExists>(), "Object already exists", 0x8ABC7009u},
        {"NotImplemented", Raise<ex::NotImplemented>(), "Not implemented", 0x80004001u},
        {"OutOfRange2",
         [] { QO_THROW("qo/test/exception", ex::OutOfRange2(NarrowString("String offset out of range"))); },
         "Out of range: String offset out of range", 0x8ABC7007u},
        {"BoundExceeded2", [] { QO_THROW("qo/test/exception", ex::BoundExceeded2(NarrowString("12 > 10"))); },
         "A request was made that would exceed the bounds: 12 > 10", 0x8ABC7007u},
        {"InvalidArgument2", [] { QO_THROW("qo/test/exception", ex::InvalidArgument2(NarrowString("mode"))); },
         "Invalid argument(s): mode", 0x8ABC700Fu},
        {"AccessDenied", [] { QO_THROW("qo/test/exception", ex::AccessDenied(NarrowString("/etc/velmar/x"))); },
         "Access denied: /etc/velmar/x", 0x8ABC7019u},
        {"AccessDenied empty", [] { QO_THROW("qo/test/exception", ex::AccessDenied(NarrowString())); },
         "Access denied: ", 0x8ABC7019u},
        {"OSException", [] { QO_THROW("qo/test/exception", OSException(NarrowString("os text"), 5)); }, "os text", 42u},
        {"PosixError 0", [] { QO_THROW("qo/test/exception", PosixError(0)); }, std::strerror(0), 0u},
        {"PosixError ENOENT", [] { QO_THROW("qo/test/exception", PosixError(ENOENT)); }, std::strerror(ENOENT), 7u},
        {"PosixError EACCES", [] { QO_THROW("qo/test/exception", PosixError(EACCES)); }, std::strerror(EACCES), 42u},
        {"PosixError EINTR", [] { QO_THROW("qo/test/exception", PosixError(EINTR)); }, std::strerror(EINTR), 42u},
    };
    for (const ClassCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The expectations on the error stand inside the handler, so a raise that returned without
        // throwing would skip them all. This flag turns that case into a failure.
        bool caught = false;
        try {
            c.raise();
        } catch (const ex::Exception& error) {
            caught = true;
            EXPECT_STREQ(c.text, error.what());
            EXPECT_EQ(c.code, error.GetErrorCode());
            EXPECT_STREQ("qo/test/exception", error.SourceFile());
            EXPECT_GT(error.SourceLine(), 0);
            // The standard base sees the same text.
            const std::exception& standard = error;
            EXPECT_STREQ(c.text, standard.what());
        }
        EXPECT_TRUE(caught);
    }
}

TEST(ExceptionTest, DefaultObjectsHaveNoSource)
{
    const ex::Exception root;
    EXPECT_STREQ("unspecified exception", root.what());
    EXPECT_EQ(0xFFFFFFFFu, root.GetErrorCode());
    EXPECT_EQ(0, root.SourceLine());
    EXPECT_EQ(nullptr, root.SourceFile());
    // Built without a detail, the text is wholly empty: not even the "Out of range: " that the
    // constructor taking a detail puts in front.
    const ex::OutOfRange2 message;
    EXPECT_STREQ("", message.what());
    EXPECT_EQ(0, message.SourceLine());
    EXPECT_EQ(nullptr, message.SourceFile());
    // The code is 42 although the error number is 0. PosixError differs here, as its number 0
    // gives code 0.
    const OSException os;
    EXPECT_EQ(0, os.GetOSError());
    EXPECT_EQ(42u, os.GetErrorCode());
}

TEST(ExceptionTest, AThrowRecordsItsOwnLine)
{
    int32_t expectedLine = 0;
    try {
        // The assignment must stay on the line directly above the throw, since __LINE__ + 1 names
        // the next physical line. Even a comment or a blank line put between the two would make
        // the expectation fail.
        expectedLine = __LINE__ + 1;
        QO_THROW("qo/brx/osdep/path", ex::InvalidArgument());
    } catch (const ex::Exception& error) {
        EXPECT_EQ(expectedLine, error.SourceLine());
        EXPECT_STREQ("qo/brx/osdep/path", error.SourceFile());
    }
}

TEST(ExceptionTest, SubclassesAreCaughtByTheirBases)
{
    // EXPECT_THROW also accepts classes derived from the one it names, so each line here proves an
    // inheritance link and not the exact type thrown.
    EXPECT_THROW(QO_THROW("x", ex::InvalidArgument2(NarrowString("d"))), ex::InvalidArgument);
    EXPECT_THROW(QO_THROW("x", ex::OutOfRange2(NarrowString("d"))), ex::OutOfRange);
    EXPECT_THROW(QO_THROW("x", ex::BoundExceeded2(NarrowString("d"))), ex::BoundExceeded);
    EXPECT_THROW(QO_THROW("x", PosixError(EIO)), OSException);
    EXPECT_THROW(QO_THROW("x", ex::AccessDenied(NarrowString("p"))), ex::Exception);
    EXPECT_THROW(QO_THROW("x", ex::NotImplemented()), std::exception);
    // Siblings are not mixed up.
    bool wrongCatch = false;
    // BoundExceeded and OutOfRange share a code, but neither handler looks at codes. The inner
    // handler would run only if BoundExceeded derived from OutOfRange; otherwise the error passes
    // on to the outer one, which has nothing left to do.
    try {
        try {
            QO_THROW("x", ex::BoundExceeded());
        } catch (const ex::OutOfRange&) {
            wrongCatch = true;
        }
    } catch (const ex::BoundExceeded&) {
    }
    EXPECT_FALSE(wrongCatch);
}

TEST(ExceptionTest, MessagesAreCopiedDeeply)
{
    // Held on the heap so that the original can be destroyed while its copy lives on. A copy that
    // only shared the text's buffer would then be reading freed memory.
    auto original = std::make_unique<ex::OutOfRange2>(NarrowString("detail"));
    original->SetSource("qo/brx/StringBase", 17);
    const ex::OutOfRange2 copy(*original);
    const char* originalText = original->what();
    // This compares the two addresses, not the characters. It has to come before the reset, while
    // both buffers exist; equal addresses would mean a shared buffer.
    EXPECT_NE(originalText, copy.what());
    original.reset();
    EXPECT_STREQ("Out of range: detail", copy.what());
    EXPECT_EQ(17, copy.SourceLine());
    EXPECT_STREQ("qo/brx/StringBase", copy.SourceFile());

    // The same check for PosixError, whose path has to survive the original as well as its text
    // and number.
    auto posix = std::make_unique<PosixError>(ENOENT, NarrowString("/missing"));
    const PosixError posixCopy(*posix);
    posix.reset();
    EXPECT_STREQ(std::strerror(ENOENT), posixCopy.what());
    EXPECT_STREQ("/missing", posixCopy.Path().CStr());
    EXPECT_EQ(ENOENT, posixCopy.GetOSError());
}

TEST(ExceptionTest, AccessDeniedNamesTheNarrowFormOfAWidePath)
{
    // The name is copied into a string because a later setlocale call may overwrite the storage
    // behind the returned pointer.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    // The "C" locale has no narrow form for U+00E9, so the conversion puts '?' in its place. The
    // locale belongs to the whole process, hence it is put back once the object is built.
    std::setlocale(LC_CTYPE, "C");
    const ex::AccessDenied denied{NarrowString(WideString(L"/tmp/caf\u00E9"))};
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_STREQ("Access denied: /tmp/caf?", denied.what());
}

TEST(ExceptionTest, AccessDeniedKeepsTheErrorNumberItWasMadeFrom)
{
    // The error number is kept beside the text, which stays the same with or
    // without it; it survives the throw and a copy.
    const struct {
        int error;
        const char* path;
    } cases[] = {{EACCES, "/etc/velmar/x"}, {ENOTEMPTY, "/.trevix-action/Install-42"}, {EROFS, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The thrown object ends with its handler, so a copy is kept here for the checks that
        // follow.
        std::unique_ptr<ex::AccessDenied> caught;
        try {
            QO_THROW("qo/test/exception", ex::AccessDenied(NarrowString(c.path), c.error));
        } catch (const ex::Exception& error) {
            // The handler takes the root class on purpose: the cast succeeds only if the throw
            // kept the full AccessDenied object, error number included. The pointer form gives
            // null on a mismatch instead of throwing.
            const auto* denied = dynamic_cast<const ex::AccessDenied*>(&error);
            ASSERT_NE(denied, nullptr);
            caught = std::make_unique<ex::AccessDenied>(*denied);
        }
        ASSERT_NE(caught, nullptr);
        EXPECT_EQ(c.error, caught->GetOSError());
        EXPECT_EQ(std::string("Access denied: ") + c.path, caught->what());
        // The code stays the same for all three error numbers, whereas PosixError derives its code
        // from the number.
        EXPECT_EQ(0x8ABC7019u, caught->GetErrorCode());
        EXPECT_STREQ("qo/test/exception", caught->SourceFile());
    }
    // Zero stands for an object that was made without an error number.
    EXPECT_EQ(0, ex::AccessDenied().GetOSError());
    EXPECT_EQ(0, ex::AccessDenied(NarrowString("/p")).GetOSError());
    EXPECT_STREQ(ex::AccessDenied(NarrowString("/p")).what(), ex::AccessDenied(NarrowString("/p"), EACCES).what());
}

TEST(ExceptionTest, PosixErrorCarriesTheErrorNumberAndTheSystemText)
{
    struct Case {
        int error;
        uint32_t code;
    };
    // Zero maps to 0, ENOENT to 7 and the other numbers to 42, including 9999, which is not a
    // number the system defines.
    const Case cases[] = {{0, 0u}, {ENOENT, 7u}, {EACCES, 42u}, {ENOTDIR, 42u}, {EEXIST, 42u}, {9999, 42u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const PosixError explicitNumber(c.error);
        EXPECT_EQ(c.error, explicitNumber.GetOSError());
        EXPECT_EQ(c.code, explicitNumber.GetErrorCode());
        EXPECT_STREQ(std::strerror(c.error), explicitNumber.what());
        EXPECT_TRUE(explicitNumber.Path().IsEmpty());

        // The default constructor takes its number from errno, so it must directly follow this
        // assignment; a library call in between could change the value.
        errno = c.error;
        const PosixError fromErrno;
        EXPECT_EQ(c.error, fromErrno.GetOSError());
        EXPECT_EQ(c.code, fromErrno.GetErrorCode());
        EXPECT_STREQ(std::strerror(c.error), fromErrno.what());

        // The path is kept apart: the text stays the system's.
        const PosixError withPath(c.error, NarrowString("/etc/velmar/safemode"));
        EXPECT_STREQ(std::strerror(c.error), withPath.what());
        EXPECT_STREQ("/etc/velmar/safemode", withPath.Path().CStr());
        EXPECT_EQ(c.code, withPath.GetErrorCode());
    }
    // The code is decided by the error number only: 2 and nothing else is 7.
    const OSException& asBase = PosixError(ENOENT);
    // A plain OSException answers 42, so 7 shows that PosixError's code is reached through a
    // reference to its base. Binding the temporary to that const reference keeps it alive to the
    // end of the test.
    EXPECT_EQ(7u, asBase.GetErrorCode());
    EXPECT_EQ(ENOENT, asBase.GetOSError());
}

} // namespace
