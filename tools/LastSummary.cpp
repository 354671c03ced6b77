#include "LastSummary.h"

#include "SystemCall.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane_tool {


namespace {

// The summary is one line of four values; anything this large is not one.
constexpr size_t kMaxSummaryBytes = 64 * 1024;

// Takes the literal `piece` at `at`, then a value up to the next double quote
// (values never hold one: the conversion ends them there).
bool TakeValue(const std::string& text, size_t& at, const char* piece, std::string& value)
{
    const std::string literal = piece;
    if (text.compare(at, literal.size(), literal) != 0) {
        return false;
    }
    at += literal.size();
    const size_t quote = text.find('"', at);
    if (quote == std::string::npos) {
        return false;
    }
    value = text.substr(at, quote - at);
    at = quote;
    return true;
}

bool Parse(const std::string& text, LastSummary& summary)
{
    size_t at = 0;
    std::string result;
    if (!TakeValue(text, at, "<Last Id=\"", summary.id) || !TakeValue(text, at, "\" ActionType=\"", summary.type) ||
        !TakeValue(text, at, "\" StopTime=\"", summary.stopTime) || !TakeValue(text, at, "\" Result=\"", result)) {
        return false;
    }
    // Decimal digits only (from_chars would take a sign), at most nine.
    const char* const end = result.data() + result.size();
    if (result.empty() || result.size() > 9 || result.find_first_not_of("0123456789") != std::string::npos ||
        std::from_chars(result.data(), end, summary.result).ptr != end) {
        return false;
    }
    const std::string rest = text.substr(at);
    return rest == "\"/>\n" || rest == "\"/>";
}

} // namespace

SummaryRead ReadLastSummary(LastSummary& summary, int& error)
{
    UniqueFd fd(RetryOnEintr([] { return ::open(kLastActionPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
    if (!fd.IsValid()) {
        error = errno;
        return error == ENOENT ? SummaryRead::Missing : SummaryRead::Unreadable;
    }
    struct stat info;
    if (::fstat(fd.Get(), &info) != 0) {
        error = errno;
        return SummaryRead::Unreadable;
    }
    if (!S_ISREG(info.st_mode)) {
        return SummaryRead::Malformed;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = RetryOnEintr([&] { return ::read(fd.Get(), buffer, sizeof buffer); });
        if (got < 0) {
            error = errno;
            return SummaryRead::Unreadable;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > kMaxSummaryBytes) {
            return SummaryRead::Malformed;
        }
    }
    return Parse(text, summary) ? SummaryRead::Found : SummaryRead::Malformed;
}

} // namespace halvane_tool
