/*
 * Keeps the first failure on standard output, so that later writes that succeed cannot hide it
 * from FinishOutput.
 */
#include "Output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace halvane_tool {

namespace {
int firstError = 0;
} // namespace

void WriteOut(const std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && firstError == 0) {
        // A zero errno becomes EIO, since 0 means no failure here.
        firstError = errno != 0 ? errno : EIO;
    }
}

int FinishOutput()
{
    if (std::fflush(stdout) != 0 && firstError == 0) {
        firstError = errno != 0 ? errno : EIO;
    }
    // Catches a failed write made outside WriteOut, its errno no longer known.
    if (std::ferror(stdout) && firstError == 0) {
        firstError = EIO;
    }
    return firstError;
}

void Complain(const std::string& command, const std::string& text)
{
    // Joined first, so that one fwrite carries the whole line.
    const std::string line = (command.empty() ? "halvane: " : "halvane " + command + ": ") + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string ErrorText(int error) { return std::strerror(error); }

} // namespace halvane_tool
