// The trace switch: the process-wide flag word that every trace statement of
// the library tests before it builds and writes a line.
#pragma once

#include <halvane/brx/StringBase.h>

#include <atomic>
#include <cstdint>

namespace qo {
namespace trace {

// Bits of the flag word that the library's statements test.
constexpr uint32_t kTraceFailure = 0x02; // failure lines
constexpr uint32_t kTraceEntry = 0x10;   // entry lines of exports and named routines
constexpr uint32_t kTraceDetail = 0x20;  // ids, paths, contents, progress
// The flag word of a configuration without "Severity": a bit that no
// statement of the library tests, so nothing is written.
constexpr uint32_t kTraceDefaultSeverity = 0x01;

// The character a message line starts with. Every statement of the library
// writes a blank; another character is printed as it is.
enum class TraceCategory : unsigned char { Blank = ' ' };

// Whether a statement's message line is followed by the thread-and-time line
// ("  Thread = 0x<id>, Time = <local time>").
enum class ThreadAndTime { Omitted, Appended };

// 0 until the tracer is opened; read without a lock by every statement. The
// exports start the tracer (GetTraceFlags of TracerConfiguration.h, through
// RunExport) before their first statement.
extern std::atomic<uint32_t> traceFlags;

inline bool TraceEnabled(uint32_t mask) { return (traceFlags.load(std::memory_order_relaxed) & mask) != 0; }

// Writes the message line "<category> <message>" and, when asked, the
// thread-and-time line to the tracer's targets; each line is cut to 2047
// bytes. Writes nothing while the writer is not open, or when the
// cross-process trace lock cannot be built or taken. The lock is the named
// mutex called after the log file (traceLock of TraceWriter.h): the threads
// of a process and every process that writes the same log file (a parent and
// the children it forked) take turns on it. Both lines of a statement go to
// each target in one write, so a statement's lines never come apart. With
// the file target and no low-disk threshold a statement costs three system
// calls (the lock's flock, the write, the unlock; with a threshold one
// statvfs more): the lock file is the process's own, so its name needs no
// check after the flock (Mutex.h). The first one of a process or forked
// child also builds the lock (opening its lock file; a child, which did not
// make the file, checks its name after every flock) and the first one of a
// process opens the log file. Raises only what building the thread or time
// text raises.
void Trace(TraceCategory category, const char* message, ThreadAndTime threadAndTime);

// Trace with a blank category when traceFlags has a bit of mask set; the
// form without the last argument appends the thread-and-time line.
void TraceIfEnabled(const char* message, uint32_t mask, ThreadAndTime threadAndTime);
void TraceIfEnabled(const char* message, uint32_t mask);

// The form used by the action services: a blank category with thread and time,
// after the test of the statement's bit. Build the message only when
// TraceEnabled(mask) is true; this re-tests the bit for the one-liners.
inline void TraceLine(uint32_t mask, const brx::NarrowString& message) { TraceIfEnabled(message.CStr(), mask); }

// The one form for a statement whose text must be built: the bit is tested
// once, and only when it is set is build() called (it returns the line as a
// NarrowString), so that with the bit clear no text is built, converted or
// formatted. A blank category with thread and time, as TraceLine.
template <typename BuildMessage>
inline void TraceIf(uint32_t mask, BuildMessage&& build)
{
    if (TraceEnabled(mask)) {
        const brx::NarrowString message = build();
        Trace(TraceCategory::Blank, message.CStr(), ThreadAndTime::Appended);
    }
}

} // namespace trace
} // namespace qo
