// TimeText: points in time as the tool shows them, in local time: ISO 8601
// with the offset for the JSON objects, a plain form for people. The status,
// the wait messages and the request mutex's holder show their times here.
#pragma once

#include <ctime>
#include <string>

namespace halvane_tool {

// "2024-03-09T07:05:09+01:00": local time, ISO 8601 with the offset.
std::string IsoTime(const struct timespec& when);

// "2024-03-09 07:05:09 CET": local time for people.
std::string LocalTime(const struct timespec& when);

} // namespace halvane_tool
