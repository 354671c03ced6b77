#include "support/ChildCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

namespace halvane {
namespace test {

namespace {

int reportDescriptor = -1; // set in a child only
std::atomic<bool> failed{false};

void Report(const std::string& line)
{
    failed.store(true);
    if (reportDescriptor < 0) {
        // Not in a child of RunInChild: the framework can report it.
        ADD_FAILURE() << line;
        return;
    }
    // One write per line, so that lines from threads of the child do not mix.
    const std::string text = line + "\n";
    ssize_t written;
    do {
        written = write(reportDescriptor, text.data(), text.size());
    } while (written < 0 && errno == EINTR);
}

} // namespace

bool ChildCheck(bool passed, const char* file, int line, const char* condition)
{
    if (!passed) {
        Report(std::string(file) + ":" + std::to_string(line) + ": " + condition);
    }
    return passed;
}

void ChildFailure(const std::string& text) { Report(text); }

namespace detail {

void BeginChildReport(int reportFd)
{
    reportDescriptor = reportFd;
    failed.store(false);
    // A report never blocks the child; a pipe holds far more than a case says.
    fcntl(reportFd, F_SETFL, fcntl(reportFd, F_GETFL) | O_NONBLOCK);
}

bool ChildCheckFailed() { return failed.load(); }

void PassOnChildReport(const std::string& text)
{
    if (reportDescriptor >= 0) {
        std::string::size_type start = 0;
        while (start < text.size()) {
            std::string::size_type end = text.find('\n', start);
            if (end == std::string::npos) {
                end = text.size();
            }
            Report(text.substr(start, end - start));
            start = end + 1;
        }
        return;
    }
    ADD_FAILURE() << "a child process reported:\n" << text;
}

void RunChildBody(int reportFd, const std::function<int()>& body)
{
    BeginChildReport(reportFd);
    int rc = 99;
    try {
        rc = body();
    } catch (const std::exception& error) {
        ChildFailure(std::string("the child ended with an exception: ") + error.what());
        rc = 98;
    } catch (...) {
        ChildFailure("the child ended with an exception");
        rc = 98;
    }
    if (rc == 0 && ChildCheckFailed()) {
        rc = 1;
    }
    std::fflush(nullptr);
    _exit(rc);
}

void CollectChildReport(int reportFd)
{
    fcntl(reportFd, F_SETFL, fcntl(reportFd, F_GETFL) | O_NONBLOCK);
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(reportFd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    if (!text.empty()) {
        PassOnChildReport(text);
    }
}

} // namespace detail

} // namespace test
} // namespace halvane
