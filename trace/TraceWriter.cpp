// The trace writer: opening and closing the tracer, the two line formats of
// Trace, traceLock, and WriteTraceLine with its three targets and the log
// file with its low-disk test. Like the operating-system layer, it calls the
// system directly.
#include "trace/TraceWriter.h"

#include "brx/osdep/AbsTime.h"
#include "brx/osdep/AbsTimeToString.h"
#include "brx/osdep/DirectoryChain.h"
#include "brx/osdep/ForkPolicy.h"
#include "brx/osdep/IntegerToString.h"
#include "brx/osdep/Resolve.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/UniqueFd.h"
#include "trace/SyncObjects.h"
#include "trace/TraceSwitch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace qo {
namespace trace {

TracerState tracerState;

namespace {

using brx::NarrowString;
using brx::WideString;
using brx::osdep::AbsTime;
using brx::osdep::AbsTimeToString;
using brx::osdep::CreationDisposition;
using brx::osdep::FileAccess;
using brx::osdep::FileType;
using brx::osdep::LinkRule;
using brx::osdep::ResolveRequest;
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

// The mode fopen "a" gives a file it makes: 0666 less the process's umask,
// read from the kernel's status of the process (umask itself cannot be
// read without setting it, which would race with the caller's other
// threads); 0644, the usual umask's, when that cannot be read.
mode_t LogFileMode()
{
    constexpr mode_t kUsual = 0644;
    brx::osdep::Resolved status;
    if (brx::osdep::ResolvePath(NarrowString("/proc/self/status"),
                                ResolveRequest::Open(FileAccess::kRead, FileType::kRegularFile),
                                brx::osdep::CreationModes(), status) != 0) {
        return kUsual;
    }
    char text[2048];
    const ssize_t length = RetryOnEintr([&] { return ::read(status.fd.Get(), text, sizeof text - 1); });
    if (length <= 0) {
        return kUsual;
    }
    text[length] = '\0';
    const char* field = std::strstr(text, "\nUmask:");
    if (field == nullptr) {
        return kUsual;
    }
    char* end = nullptr;
    const unsigned long umask = std::strtoul(field + 7, &end, 8);
    return end == field + 7 ? kUsual : static_cast<mode_t>(0666 & ~umask);
}

// Opens the log file for appending. The log directory is reached by the
// link rule of the resolver (Resolve.h): root's and the caller's own links
// are followed, another user's link anywhere in it makes the directory
// unusable, so that a link planted by another user never points a
// privileged caller's lines at a directory of that user's choosing. The
// directory is world-writable and the file name predictable, so the file
// itself is never reached through a link, only a regular file is accepted
// (the open does not wait: a FIFO planted there would block it, and with it
// every caller of Trace), and only one with no other name: a hard link
// planted at the name before the file exists would otherwise have a
// privileged caller's lines appended to whatever file it names. A file made
// at the name by another user (not root, not this process's effective user)
// is refused too: its owner could read every line a privileged caller
// writes. A file it makes gets the mode fopen "a" would give it. An empty
// owner when the file cannot be opened or is refused.
UniqueFd OpenLogFile()
{
    // The file is the name after the last '/' (a directory given with a
    // trailing backslash makes that a name in the directory above it).
    const char* path = tracerState.logFilePath;
    const char* lastSlash = std::strrchr(path, '/');
    if (lastSlash == nullptr) {
        return UniqueFd();
    }
    const char* fileName = lastSlash + 1;
    const UniqueFd directory =
        brx::osdep::OpenExistingDirectory(NarrowString(path, static_cast<uint32_t>(fileName - path)));
    if (!directory.IsValid()) {
        return UniqueFd();
    }
    constexpr ResolveRequest kLogFile = ResolveRequest::SingleNameFile(FileAccess::kAppend)
                                            .With(CreationDisposition::kCreate)
                                            .With(LinkRule::kNoLastLink);
    brx::osdep::CreationModes modes;
    modes.file = LogFileMode();
    brx::osdep::Resolved file;
    if (brx::osdep::ResolvePathAt(directory.Get(), NarrowString(fileName), kLogFile, modes, file) != 0) {
        return UniqueFd();
    }
    if (file.info.st_uid != 0 && file.info.st_uid != ::geteuid()) {
        return UniqueFd();
    }
    return std::move(file.fd);
}

// Closes the log file by the closing rule of the library's files (every line
// has gone out with its own write already). A failed sync does not keep the
// file open: the tracer has no later chance to close it.
void CloseLogFile() noexcept
{
    UniqueFd file(tracerState.logFile);
    tracerState.logFile = -1;
    if (file.IsValid()) {
        file.Close();
    }
}

// Writes all of `text`: one write, more only after a short one. A failure
// (a full disk) drops the rest; write errors are ignored.
void AppendAll(int descriptor, std::string_view text) noexcept
{
    while (!text.empty()) {
        const ssize_t written = RetryOnEintr([&] { return ::write(descriptor, text.data(), text.size()); });
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

// The log file, opened by the first line for the file target (with the
// low-disk test first); -1 when the file target takes no line.
int OpenedLogFile()
{
    if (tracerState.logFile < 0) {
        if (tracerState.tracingAborted) {
            return -1;
        }
        if (tracerState.lowDiskThreshold != 0 && DiskSpaceTooLow()) {
            tracerState.tracingAborted = true;
            return -1;
        }
        tracerState.logFile = OpenLogFile().Release();
    }
    return tracerState.logFile;
}

// One statement's lines to the log file in one write. The low-disk test
// comes first; when it fails, the abort text (with its line end) replaces
// the lines and the file is closed for good, so that the abort text is the
// file's last line.
void WriteLogFile(std::string_view lines) noexcept
{
    const int file = OpenedLogFile();
    if (file < 0) {
        return;
    }
    char abortLine[sizeof kLowDiskText + 1];
    if (tracerState.lowDiskThreshold != 0 && DiskSpaceTooLow()) {
        tracerState.tracingAborted = true;
        std::memcpy(abortLine, kLowDiskText, sizeof kLowDiskText - 1);
        abortLine[sizeof kLowDiskText - 1] = '\n';
        lines = std::string_view(abortLine, sizeof kLowDiskText);
    }
    AppendAll(file, lines);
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
// in a child, see brx/osdep/Mutex.h) except when another thread of the parent
// was inside Trace at the fork: a thread that held the lock leaves a hold
// that the mutex refuses (EDEADLK) for the life of the child, and a thread
// that waited for the file lock leaves the name's thread lock taken by a
// thread the child does not have. Either would drop or block every line of
// the child. The child therefore replaces the inherited lock by a fresh one
// of the same name, as the fork rule of brx/osdep/ForkPolicy.h has it for a
// lock held by a parent's other thread. Every thread passes this test before
// it touches traceLock; the generation is published after the lock, so a
// thread that finds it current finds the lock built in it.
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

// Appends one line to `buffer` at `used`: the formatted text cut to
// kTraceLineBuffer - 1 bytes, then '\n'. `buffer` has room for two lines.
template <typename... Arguments>
size_t AppendLine(char* buffer, size_t used, const char* format, Arguments... arguments)
{
    char* line = buffer + used;
    const int length = std::snprintf(line, kTraceLineBuffer, format, arguments...);
    const size_t kept = length < 0 ? 0 : std::min<size_t>(static_cast<size_t>(length), kTraceLineBuffer - 1);
    line[kept] = '\n';
    return used + kept + 1;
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

void WriteTraceLine(std::string_view lines) noexcept
{
    const uint32_t targets = tracerState.traceTargets;
    if ((targets & kTargetLogFile) != 0 && tracerState.logFilePath[0] != '\0') {
        WriteLogFile(lines);
    }
    if ((targets & kTargetStderr) != 0) {
        std::fwrite(lines.data(), 1, lines.size(), stderr);
    }
    if ((targets & kTargetStdout) != 0) {
        std::fwrite(lines.data(), 1, lines.size(), stdout);
    }
}

void Trace(TraceCategory category, const char* message, ThreadAndTime threadAndTime)
{
    if (!tracerState.writerOpen.load(std::memory_order_acquire)) {
        return;
    }
    Toolyard::CqoMutex* lock = LockOfThisProcess();
    if (lock == nullptr) {
        return;
    }
    // The thread text is built before the lock is taken; the time is taken
    // under it, so that the times of a file's lines never go backwards.
    NarrowString thread;
    if (threadAndTime == ThreadAndTime::Appended) {
        thread = NarrowString(brx::osdep::IntegerToString(static_cast<unsigned long>(::pthread_self()), /*base=*/16));
    }
    // A lock that cannot be taken (its Lock raises: flock refused, or the name
    // already held by this thread through another object) drops the line, as
    // a lock that cannot be built does: a trace line never fails the call
    // that writes it, and no line is written without the lock, which also
    // guards the log file's state. The guard gives it back on every path out,
    // also when building the time text raises.
    std::unique_lock<Toolyard::CqoMutex> held(*lock, std::defer_lock);
    try {
        held.lock();
    } catch (...) {
        return;
    }
    char lines[2 * kTraceLineBuffer];
    size_t used = AppendLine(lines, 0, "%c %s", static_cast<int>(category), message != nullptr ? message : "");
    if (threadAndTime == ThreadAndTime::Appended) {
        const NarrowString time = LocalStamp(3);
        used = AppendLine(lines, used, "  Thread = 0x%s, Time = %s", thread.CStr(), time.CStr());
    }
    WriteTraceLine(std::string_view(lines, used));
}

} // namespace trace
} // namespace qo
