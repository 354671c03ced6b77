#include "support/TraceCapture.h"

#include "support/IsolatedView.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace halvane {
namespace test {

void WriteTraceConfig(const std::string& content)
{
    MakeDirectories("/etc/velmar/share");
    WriteFile(kTraceConfigPath, content);
}

void EnableTracing(uint32_t severity, uint32_t target)
{
    WriteTraceConfig("[hvn]\nSeverity=" + std::to_string(severity) + "\nTarget=" + std::to_string(target) + "\n");
    MakeDirectories("/etc/velmar/share/qosyslog", 01777);
}

namespace {

// Whether `text` from `at` to its end has the shape `shape`: '#' stands for a
// decimal digit, '%' for an upper-case hexadecimal digit, '~' for '.' or ',',
// every other character for itself. (Plain character tests rather than
// std::regex: the log names and the thread line have fixed shapes.)
bool HasShape(const std::string& text, std::string::size_type at, const char* shape)
{
    for (; *shape != '\0'; ++shape, ++at) {
        if (at == text.size()) {
            return false;
        }
        const char c = text[at];
        const bool digit = c >= '0' && c <= '9';
        const bool fits = *shape == '#'   ? digit
                          : *shape == '%' ? digit || (c >= 'A' && c <= 'F')
                          : *shape == '~' ? c == '.' || c == ','
                                          : c == *shape;
        if (!fits) {
            return false;
        }
    }
    return at == text.size();
}

} // namespace

std::vector<std::string> TraceLogFiles(const std::string& directory, const std::string& namePrefix)
{
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, namePrefix.size(), namePrefix) == 0 &&
            HasShape(name, namePrefix.size(), "########_######-tzTracer-%%%%%%%%.log")) {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadSingleTraceLog(const std::string& directory)
{
    const std::vector<std::string> names = TraceLogFiles(directory);
    if (names.size() != 1) {
        ADD_FAILURE() << names.size() << " trace log files in " << directory << ", expected one";
        return std::string();
    }
    std::string path = directory;
    if (path.back() != '/') {
        path += '/';
    }
    return ReadFile(path + names.front());
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const std::string::size_type end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> SplitTraceMessages(const std::string& log)
{
    static const std::string initialisationLine = "  Halvane: Tracer Initialized";
    std::vector<std::string> messages;
    // The last message still waits for its thread-and-time line.
    bool open = false;
    for (const std::string& line : SplitLines(log)) {
        if (IsThreadAndTimeLine(line)) {
            if (!open) {
                ADD_FAILURE() << "a thread-and-time line follows no message, after: "
                              << (messages.empty() ? std::string("(the start)") : messages.back());
            }
            open = false;
        } else if (open && line.compare(0, 2, "  ") != 0) {
            messages.back() += "\n" + line;
        } else {
            if (open) {
                ADD_FAILURE() << "no thread-and-time line after: " << messages.back();
            }
            messages.push_back(line);
            open = line != initialisationLine;
        }
    }
    if (open) {
        ADD_FAILURE() << "no thread-and-time line after: " << messages.back();
    }
    return messages;
}

bool IsThreadAndTimeLine(const std::string& line, std::string* thread)
{
    // "  Thread = 0x<upper-case hex>, Time = YYYYMMDD HHMMSS.mmm" (or ',').
    static const std::string prefix = "  Thread = 0x";
    if (line.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    std::string::size_type end = prefix.size();
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || (line[end] >= 'A' && line[end] <= 'F'))) {
        ++end;
    }
    if (end == prefix.size() || !HasShape(line, end, ", Time = ######## ######~###")) {
        return false;
    }
    if (thread != nullptr) {
        *thread = line.substr(prefix.size(), end - prefix.size());
    }
    return true;
}

} // namespace test
} // namespace halvane
