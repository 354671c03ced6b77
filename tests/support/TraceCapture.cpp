/*
 * Puts the tracer's configuration in place and turns the log it leaves back into messages a test
 * can compare. EnableTracing builds the configuration text for WriteTraceConfig; once the traced
 * process has run, ReadSingleTraceLog finds its file through TraceLogFiles, and SplitTraceMessages
 * cuts the text with SplitLines and tells the lines apart with IsThreadAndTimeLine. A malformed
 * log or a wrong file count is a non-fatal test failure, so the caller goes on with what was
 * returned.
 */
#include "support/TraceCapture.h"

#include "support/TextShape.h"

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

// "YYYYMMDD_HHMMSS-tzTracer-XXXXXXXX.log" from `start` to the end of `name`.
bool IsLogName(const std::string& name, std::size_t start)
{
    ShapeReader reader(name, start);
    // AtEnd refuses a longer name such as one ending in ".log.1".
    return reader.Shape("########_######-tzTracer-%%%%%%%%.log") && reader.AtEnd();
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
        // A name shorter than the prefix compares unequal, so IsLogName never starts past the end
        // of the name.
        if (name.compare(0, namePrefix.size(), namePrefix) == 0 && IsLogName(name, namePrefix.size())) {
            names.push_back(name);
        }
    }
    closedir(dir);
    // readdir gives no fixed order; with the date and time of fixed width in front, sorting also
    // puts older logs first.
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
    // The directory is not empty here: opendir fails on an empty path, which leaves no names and
    // returns above.
    if (path.back() != '/') {
        path += '/';
    }
    return ReadFile(path + names.front());
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    // "a\n\nb\n" gives "a", "" and "b": after the last line feed start equals the size, so no
    // empty line is added.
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
    // "  A", "more" and a thread-and-time line give the one message "  A\nmore".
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
            // The initialisation line is complete by itself, so the next line starts a new
            // message.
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
    std::string digits;
    ShapeReader reader(line);
    if (!(reader.Shape("  Thread = 0x") && reader.Run(IsUpperHexDigit, &digits) &&
          reader.Shape(", Time = ######## ######~###") && reader.AtEnd())) {
        return false;
    }
    // Set only after the whole line matched, so a refused line leaves *thread unchanged.
    if (thread != nullptr) {
        *thread = digits;
    }
    return true;
}

} // namespace test
} // namespace halvane
