#include "TimeText.h"

namespace halvane_tool {

namespace {

// The local time of `when` in a strftime format; empty when it cannot be had.
std::string FormatLocalTime(const struct timespec& when, const char* format)
{
    struct tm local;
    char text[64];
    if (::localtime_r(&when.tv_sec, &local) == nullptr || std::strftime(text, sizeof text, format, &local) == 0) {
        return std::string();
    }
    return text;
}

} // namespace

std::string IsoTime(const struct timespec& when)
{
    // %z gives +0100; ISO 8601's extended form wants +01:00.
    std::string iso = FormatLocalTime(when, "%Y-%m-%dT%H:%M:%S%z");
    if (iso.size() >= 5) {
        iso.insert(iso.size() - 2, ":");
    }
    return iso;
}

std::string LocalTime(const struct timespec& when) { return FormatLocalTime(when, "%Y-%m-%d %H:%M:%S %Z"); }

} // namespace halvane_tool
