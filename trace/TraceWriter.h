// The trace writer: the process's one tracer state, and the routines that
// open it, format lines and deliver them to the log file, standard output and
// standard error.
#pragma once

#include <halvane/brx/StringBase.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace Toolyard {
class CqoCS;
class CqoMutex;
} // namespace Toolyard

namespace qo {
namespace trace {

// Target bits of traceTargets.
constexpr uint32_t kTargetLogFile = 0x01;
constexpr uint32_t kTargetStdout = 0x02;
constexpr uint32_t kTargetStderr = 0x04;

// Both trace lines are built in a buffer of this size; longer text is cut to
// one byte less.
constexpr uint32_t kTraceLineBuffer = 2048;
// Size of the stored log directory and log file path, terminator included.
constexpr uint32_t kTracePathBuffer = 256;

// What replaces the line that finds the disk too full; the last line the file
// then receives in this process.
constexpr char kLowDiskText[] = "** Available disk space is below the desired threshold. Aborting tracing. **";

using TracerInitCallback = void (*)();

// One per process, statically initialised (nothing runs before it is usable),
// and written only by the routines of this file pair. The flag word itself is
// traceFlags of TraceSwitch.h. The fields that are not atomic are written by
// OpenTracer/CloseTracer (which the configuration calls under traceInitLock,
// or at unload) and by WriteTraceLine under traceLock.
struct TracerState {
    // Registered at load by the tracer configuration (RegisterTracerStart);
    // cleared again at unload.
    std::atomic<TracerInitCallback> traceInitCallback{nullptr};
    // Built at load and destroyed at unload (RegisterTracerStart,
    // UnregisterTracerStart); null outside that span.
    std::atomic<Toolyard::CqoCS*> traceInitLock{nullptr};
    // The open log file (append only), -1 while closed. Owned here: opened by
    // the first line for the file target and closed by CloseTracer or the
    // low-disk abort. A child made by fork writes through the descriptor it
    // inherited: every write appends, and traceLock keeps the lines apart.
    int logFile = -1;
    // Set once free space fell below the threshold; never cleared.
    bool tracingAborted = false;
    // Bytes; 0 disables the check, a negative value never aborts.
    int32_t lowDiskThreshold = 0;
    char logDirectory[kTracePathBuffer] = {};
    char logFilePath[kTracePathBuffer] = {};
    // True from OpenTracer to CloseTracer: the writer is open. Published last
    // by OpenTracer.
    std::atomic<bool> writerOpen{false};
    // The cross-process lock named after the log file name, built by the
    // first Trace of a process that has the writer open (see Trace); null
    // before that and after CloseTracer. A process that starts the tracer
    // and never writes a line leaves no lock file behind.
    std::atomic<Toolyard::CqoMutex*> traceLock{nullptr};
    // The name traceLock is built with, and the fork generation
    // (brx/osdep/ForkPolicy.h) it was built in: a child made by fork builds
    // a lock of its own under the same name (see Trace).
    wchar_t traceLockName[64] = {};
    std::atomic<uint32_t> traceLockGeneration{0};
    uint32_t traceTargets = kTargetStderr;
};

extern TracerState tracerState;

// The tracer's start, registered by the tracer configuration when the library
// is loaded: stores `callback` (as SetTracerInitCallback does), then builds
// traceInitLock. Raises std::bad_alloc, having built no lock.
void RegisterTracerStart(TracerInitCallback callback);

// Its undoing at unload, in reverse: clears the callback, destroys
// traceInitLock, then closes the writer (CloseTracer). Never raises.
void UnregisterTracerStart() noexcept;

// Stores the routine that GetTraceFlags (TracerConfiguration.h) runs to
// start the tracer; null unregisters.
void SetTracerInitCallback(TracerInitCallback callback) noexcept;

// Stores the flags, targets and threshold (on every call), and, unless the
// writer is already open, builds the log file name from the current time and
// the process id, keeps it as the name of traceLock (which the first line
// builds: every export starts the tracer, and a lock file made by each
// process that never traces would pile up in the shared directory) and, for
// the file target, stores the log directory (a '/' appended unless it ends
// with '/' or '\') and the file path; the file itself is opened by the first
// line. A directory whose narrow form and the file name do not fit the
// 256-byte path field (255 bytes and the terminator), or an empty one, leaves
// the file target off. Raises what building the name raises (string
// conversion); the writer then stays closed.
void OpenTracer(uint32_t flags, uint32_t targets, const brx::WideString& logDirectory, int32_t lowDiskThreshold);

// Closes the writer: the log file (by the closing rule of the library's
// files), and traceLock if a line built it (its lock file is removed when
// this process made it and no other process holds it at that moment; see
// LockFileLifetime in brx/osdep/Mutex.h); flags, targets and paths stay.
// Never raises. Not synchronised with Trace: call it when no thread traces
// (at unload, or in tests).
void CloseTracer() noexcept;

// Delivers one statement's finished lines (each ending in '\n') to the
// targets, in one write per target: the log file (opened for appending at
// the first line, with the low-disk test; its directory reached by the link
// rule of brx/osdep/Resolve.h, the file itself never through a link, only a
// regular file with one name whose owner is this process's effective user
// or root), then standard error, then standard output. When the low-disk
// test fails, the abort text replaces the lines in the file. Write errors
// are ignored. Must be called under traceLock (Trace does so), which is all
// that keeps the log file's state and the lines of several threads and
// processes apart.
void WriteTraceLine(std::string_view lines) noexcept;

} // namespace trace
} // namespace qo
