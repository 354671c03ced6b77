// The trace writer: opening and closing the tracer, the two line formats of
// Trace, and WriteTraceLine with its three targets and the low-disk test of
// the log file. Like the operating-system layer, it calls the system directly.
#include "trace/TraceWriter.h"

#include "brx/osdep/AbsTime.h"
#include "brx/osdep/AbsTimeToString.h"
#include "brx/osdep/DirectoryChain.h"
#include "brx/osdep/ForkPolicy.h"
#include "brx/osdep/IntegerToString.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/UniqueFd.h"
#include "brx/osdep/UniqueFile.h"
#include "trace/SyncObjects.h"
#include "trace/TraceSwitch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <type_traits>

namespace qo {
namespace trace {

TracerState tracerState;

namespace {

using brx::NarrowString;
using brx::WideString;
using brx::osdep::AbsTime;
using brx::osdep::AbsTimeToString;
using brx::osdep::RetryOnEintr;
using brx::osdep::UniqueFd;

// The thread-and-time line writes pthread_self() through IntegerToString as
// the unsigned long it is (32 bits on the controller): the cast loses nothing.
static_assert(std::is_same_v<pthread_t, unsigned long>, "pthread_t is an unsigned long on every target");

// Local "%Y%m%d %H%M%S" of now, with `fractionDigits` digits after the seconds.
NarrowString LocalStamp(uint32_t fractionDigits)
{
    return NarrowString(AbsTimeToString(AbsTime::Now(), L"%Y%m%d", L"%H%M%S", fractionDigits, /*local=*/1,
                                        /*timeFirst=*/0, /*timeSuffix=*/nullptr, /*separatorKind=*/0));
}

// "<date>_<time>-tzTracer-<pid>.log", at most `size` - 1 bytes.
void BuildLogFileName(char* name, size_t size)
{
    NarrowString stamp = LocalStamp(0);
    if (stamp.Length() > 8) {
        *stamp.At(8) = '_';
    }
    std::snprintf(name, size, "%s-tzTracer-%08lX.log", stamp.CStr(), static_cast<unsigned long>(::getpid()));
}

// Free space of the log directory's file system as the unsigned 32-bit
// product of block size and free blocks (which wraps on large file systems:
// that is the rule the threshold was always compared with). Too low when the
// product is below 2^31 and smaller than the signed threshold; a failed
// statvfs counts as -1 bytes.
bool DiskSpaceTooLow()
{
    const int32_t threshold = tracerState.lowDiskThreshold;
    struct statvfs info;
    if (RetryOnEintr([&] { return ::statvfs(tracerState.logDirectory, &info); }) != 0) {
        return threshold > -1;
    }
    const uint32_t product = static_cast<uint32_t>(info.f_bsize) * static_cast<uint32_t>(info.f_bfree);
    if (product >= 0x80000000u) {
        return false;
    }
    return threshold > static_cast<int32_t>(product);
}

// Opens the log file for appending. The log directory is reached by the
// link rule of the shared directories (DirectoryChain.h): root's and the
// caller's own links are followed, another user's link anywhere in it makes
// the directory unusable, so that a link planted by another user never
// points a privileged caller's lines at a directory of that user's choosing.
// The directory is world-writable and the file name predictable, so the file
// itself is never reached through a link, and only a regular file is
// accepted; the open does not wait: a FIFO planted there would block it (and
// with it every caller of Trace) until someone opened the other end. The
// mode is the one fopen "a" gives (0666 less umask). An empty owner when the
// file cannot be opened.
brx::osdep::UniqueFile OpenLogFile()
{
    // The file is the name after the last '/' (a directory given with a
    // trailing backslash makes that a name in the directory above it).
    const char* path = tracerState.logFilePath;
    const char* lastSlash = std::strrchr(path, '/');
    if (lastSlash == nullptr) {
        return brx::osdep::UniqueFile();
    }
    const char* fileName = lastSlash + 1;
    const UniqueFd directory =
        brx::osdep::OpenExistingDirectory(NarrowString(path, static_cast<uint32_t>(fileName - path)));
    if (!directory.IsValid()) {
        return brx::osdep::UniqueFile();
    }
    UniqueFd file(RetryOnEintr([&] {
        return ::openat(directory.Get(), fileName, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                        0666);
    }));
    if (!file.IsValid()) {
        return brx::osdep::UniqueFile();
    }
    struct stat info;
    const int flags = RetryOnEintr([&] { return ::fcntl(file.Get(), F_GETFL); });
    if (RetryOnEintr([&] { return ::fstat(file.Get(), &info); }) != 0 || !S_ISREG(info.st_mode) || flags == -1 ||
        RetryOnEintr([&] { return ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK); }) == -1) {
        return brx::osdep::UniqueFile();
    }
    brx::osdep::UniqueFile stream(::fdopen(file.Get(), "a"));
    if (stream.IsValid()) {
        file.Release();
    }
    return stream;
}

// Closes the log file by the closing rule of the library's files (every line
// has been flushed already). Unlike CloseStream, a failed sync does not keep
// the stream open: the tracer has no later chance to close it.
void CloseLogFile() noexcept
{
    brx::osdep::UniqueFile file(tracerState.logFile);
    tracerState.logFile = nullptr;
    if (file.IsValid()) {
        file.Close();
    }
}

void WriteLogFileLine(const char* line)
{
    if (tracerState.logFile == nullptr) {
        if (tracerState.tracingAborted) {
            return;
        }
        if (tracerState.lowDiskThreshold != 0 && DiskSpaceTooLow()) {
            tracerState.tracingAborted = true;
            return;
        }
        tracerState.logFile = OpenLogFile().Release();
        if (tracerState.logFile == nullptr) {
            return;
        }
    }
    if (tracerState.lowDiskThreshold != 0 && DiskSpaceTooLow()) {
        tracerState.tracingAborted = true;
        line = kLowDiskText;
    }
    std::fputs(line, tracerState.logFile);
    std::fputc('\n', tracerState.logFile);
    std::fflush(tracerState.logFile);
    if (tracerState.tracingAborted) {
        CloseLogFile();
    }
}

// Serialises the building of traceLock among the threads of a process. Built
// at its first use and kept for the process, so that a line traced by a late
// destructor still finds it. A child forked while another thread of the
// parent was building the lock finds it free (ForkCopy::AsLeft) and builds
// the lock itself.
brx::osdep::ForkRenewedSection& BuildLock()
{
    static brx::osdep::ForkRenewedSection* const lock =
        new brx::osdep::ForkRenewedSection(brx::osdep::ForkCopy::AsLeft);
    return *lock;
}

// traceLock as this process must use it, built by the first line of each fork
// generation. A child made by fork inherits the parent's traceLock object,
// which on its own would serve the child (the mutex opens its lock file anew
// in a child, see brx/osdep/Mutex.h) except in one case: a child forked
// while another thread of the parent was writing a line inherits that
// thread's hold, which the mutex refuses (EDEADLK) for the life of the child,
// and so would drop every line of the child. The child therefore replaces
// the inherited lock by a fresh one of the same name, as the fork rule of
// brx/osdep/ForkPolicy.h has it for a lock held by a parent's other thread.
// Every thread passes this test before it touches traceLock; the generation
// is published after the lock, so a thread that finds it current finds the
// lock built in it.
Toolyard::CqoMutex* LockOfThisProcess()
{
    const uint32_t generation = brx::osdep::ForkGeneration();
    if (tracerState.traceLockGeneration.load(std::memory_order_acquire) == generation) {
        if (Toolyard::CqoMutex* lock = tracerState.traceLock.load(std::memory_order_acquire)) {
            return lock;
        }
    }
    // A lock that cannot be built drops this line; the next line tries again.
    try {
        const std::lock_guard<brx::osdep::ForkRenewedSection> building(BuildLock());
        Toolyard::CqoMutex* lock = tracerState.traceLock.load(std::memory_order_acquire);
        if (lock != nullptr && tracerState.traceLockGeneration.load(std::memory_order_acquire) == generation) {
            return lock;
        }
        delete tracerState.traceLock.exchange(nullptr, std::memory_order_acq_rel);
        // Every process writes a log file of its own and so makes a lock
        // file of its own: it removes it again when it closes the tracer.
        lock = new Toolyard::CqoMutex(tracerState.traceLockName, /*initiallyOwned=*/0,
                                      brx::osdep::LockFileLifetime::RemovedByCreator);
        tracerState.traceLock.store(lock, std::memory_order_release);
        tracerState.traceLockGeneration.store(generation, std::memory_order_release);
        return lock;
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void RegisterTracerStart(TracerInitCallback callback)
{
    SetTracerInitCallback(callback);
    tracerState.traceInitLock.store(new Toolyard::CqoCS, std::memory_order_release);
}

void UnregisterTracerStart() noexcept
{
    SetTracerInitCallback(nullptr);
    delete tracerState.traceInitLock.exchange(nullptr, std::memory_order_acq_rel);
    CloseTracer();
}

void SetTracerInitCallback(TracerInitCallback callback) noexcept
{
    tracerState.traceInitCallback.store(callback, std::memory_order_release);
}

void OpenTracer(uint32_t flags, uint32_t targets, const WideString& logDirectory, int32_t lowDiskThreshold)
{
    traceFlags.store(flags, std::memory_order_relaxed);
    tracerState.traceTargets = targets;
    tracerState.lowDiskThreshold = lowDiskThreshold;
    if (tracerState.writerOpen.load(std::memory_order_acquire)) {
        return;
    }

    char fileName[64];
    BuildLogFileName(fileName, sizeof fileName);
    wchar_t lockName[sizeof tracerState.traceLockName / sizeof(wchar_t)];
    const WideString wideName(fileName);
    std::wcsncpy(lockName, wideName.CStr(), sizeof lockName / sizeof(wchar_t) - 1);
    lockName[sizeof lockName / sizeof(wchar_t) - 1] = L'\0';

    if ((targets & kTargetLogFile) != 0 && tracerState.logFilePath[0] == '\0' && !logDirectory.IsEmpty()) {
        NarrowString directory(logDirectory);
        const wchar_t last = *logDirectory.At(logDirectory.Length() - 1);
        if (last != L'/' && last != L'\\') {
            directory.Append("/");
        }
        // A path that does not fit is refused rather than cut: a cut
        // directory names some other directory, and a cut file name loses
        // the process id that keeps each process in a file of its own.
        const size_t fileNameLength = std::strlen(fileName);
        if (directory.Length() + fileNameLength < kTracePathBuffer) {
            std::memcpy(tracerState.logDirectory, directory.CStr(), directory.Length() + 1);
            std::memcpy(tracerState.logFilePath, directory.CStr(), directory.Length());
            std::memcpy(tracerState.logFilePath + directory.Length(), fileName, fileNameLength + 1);
        }
    }

    std::memcpy(tracerState.traceLockName, lockName, sizeof lockName);
    tracerState.writerOpen.store(true, std::memory_order_release);
}

void CloseTracer() noexcept
{
    CloseLogFile();
    tracerState.writerOpen.store(false, std::memory_order_release);
    delete tracerState.traceLock.exchange(nullptr, std::memory_order_acq_rel);
}

void WriteTraceLine(const char* line) noexcept
{
    const uint32_t targets = tracerState.traceTargets;
    if ((targets & kTargetLogFile) != 0 && tracerState.logFilePath[0] != '\0') {
        WriteLogFileLine(line);
    }
    if ((targets & kTargetStderr) != 0) {
        std::fputs(line, stderr);
        std::fputc('\n', stderr);
    }
    if ((targets & kTargetStdout) != 0) {
        std::puts(line);
    }
}

void Trace(int category, const char* message, int withThreadAndTime)
{
    if (!tracerState.writerOpen.load(std::memory_order_acquire)) {
        return;
    }
    Toolyard::CqoMutex* lock = LockOfThisProcess();
    if (lock == nullptr) {
        return;
    }
    // A lock that cannot be taken (its Lock raises: flock refused, or the name
    // already held by this thread through another object) drops the line, as
    // a lock that cannot be built does: a trace line never fails the call
    // that writes it, and no line is written without the lock, which also
    // guards the log file's state. The guard gives it back on every path out.
    std::unique_lock<Toolyard::CqoMutex> held(*lock, std::defer_lock);
    try {
        held.lock();
    } catch (...) {
        return;
    }

    char line[kTraceLineBuffer];
    std::snprintf(line, sizeof line, "%c %s", category, message != nullptr ? message : "");
    WriteTraceLine(line);
    if (withThreadAndTime != 0) {
        const NarrowString thread(
            brx::osdep::IntegerToString(static_cast<unsigned long>(::pthread_self()), /*base=*/16));
        const NarrowString time = LocalStamp(3);
        std::snprintf(line, sizeof line, "  Thread = 0x%s, Time = %s", thread.CStr(), time.CStr());
        WriteTraceLine(line);
    }
}

} // namespace trace
} // namespace qo
