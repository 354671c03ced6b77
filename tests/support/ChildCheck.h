// Checks inside a forked child (RunInChild, RunAsTestUser). The test framework
// cannot report from a child, so CHILD_CHECK(condition) writes
// "file:line: condition" to a pipe that RunInChild reads; the case then fails
// with that text. Every check is evaluated (a failed one does not end the
// child), and a child with a failed check ends with a status other than 0
// even when its body returns 0, so a body ends with "return 0;" after its
// checks.
#pragma once

#include <functional>
#include <sstream>
#include <string>

#define CHILD_CHECK(condition) ::halvane::test::ChildCheck(static_cast<bool>(condition), __FILE__, __LINE__, #condition)

// Also shows both values (each must be printable with <<).
#define CHILD_CHECK_EQ(expected, actual) \
    ::halvane::test::ChildCheckEqual((expected), (actual), __FILE__, __LINE__, #expected " == " #actual)

namespace halvane {
namespace test {

// Returns `passed`; when false, reports "file:line: condition".
bool ChildCheck(bool passed, const char* file, int line, const char* condition);

template <typename Expected, typename Actual>
bool ChildCheckEqual(const Expected& expected, const Actual& actual, const char* file, int line, const char* condition)
{
    if (expected == actual) {
        return true;
    }
    std::ostringstream text;
    text << condition << " (" << expected << " vs " << actual << ")";
    return ChildCheck(false, file, line, text.str().c_str());
}

// Reports a failure of the child with a text of its own (one line).
void ChildFailure(const std::string& text);

namespace detail {

// In a new child: failures go to `reportFd` from now on.
void BeginChildReport(int reportFd);

// Whether a check of this child failed.
bool ChildCheckFailed();

// What a child of ours reported: passed on to our own parent when we are a
// child ourselves, a failure of the running case otherwise.
void PassOnChildReport(const std::string& text);

// In a new child, the one frame of every forked child of the tests: reports
// go to `reportFd`, `body` runs, and the child ends with its result; 98 (with
// the text) when it raised, 1 when it returned 0 after a failed check.
[[noreturn]] void RunChildBody(int reportFd, const std::function<int()>& body);

// In the parent, once the child has ended: reads what it reported on
// `reportFd` without waiting (a grandchild may still hold the pipe) and passes
// it on with PassOnChildReport. Does not close the descriptor.
void CollectChildReport(int reportFd);

} // namespace detail

} // namespace test
} // namespace halvane
