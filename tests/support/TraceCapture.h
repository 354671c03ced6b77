// Helpers for tests that read what the tracer wrote: the configuration file
// "/etc/velmar/share/swdiag.ini", the shared log directory, and the log file
// of a process. The tracer starts once per process, so a test configures it,
// runs the traced calls in a child (RunInChild) and reads the log from the
// parent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvane {
namespace test {

constexpr char kTraceConfigPath[] = "/etc/velmar/share/swdiag.ini";
constexpr char kSharedLogDirectory[] = "/etc/velmar/share/qosyslog/";

// Writes swdiag.ini with the given text (creating /etc/velmar/share).
void WriteTraceConfig(const std::string& content);

// Writes swdiag.ini with Severity and Target in section "hvn" and creates the
// shared log directory (mode 01777), so that the next process that starts the
// tracer logs there.
void EnableTracing(uint32_t severity, uint32_t target = 1);

// The names of the trace log files in a directory, sorted: names of the form
// "<8 digits>_<6 digits>-tzTracer-<8 upper-case hex digits>.log", after
// `namePrefix` (for a log directory given without a separator at its end,
// whose files lie beside it with the directory's last component in front).
std::vector<std::string> TraceLogFiles(const std::string& directory = kSharedLogDirectory,
                                       const std::string& namePrefix = std::string());

// The content of the one log file in the directory; a test failure (and an
// empty string) when there is none or more than one.
std::string ReadSingleTraceLog(const std::string& directory = kSharedLogDirectory);

// The text split at '\n'; a final line end ends the last line.
std::vector<std::string> SplitLines(const std::string& text);

// The messages of a log's text, in order, without the thread-and-time lines.
// A message of several lines comes back as one text with its line feeds: a
// line that does not start with the two blanks of a message line continues
// the message before it (so the later lines of a message must not start with
// two blanks). Every message except the tracer's own "  Halvane: Tracer
// Initialized" must be followed by exactly one thread-and-time line; a test
// failure names each one that is not.
std::vector<std::string> SplitTraceMessages(const std::string& log);

// True when `line` is a thread-and-time line: "  Thread = 0x<hex>, Time =
// <8 digits> <6 digits><separator><3 digits>". Stores the hex digits in
// *thread when given.
bool IsThreadAndTimeLine(const std::string& line, std::string* thread = nullptr);

} // namespace test
} // namespace halvane
