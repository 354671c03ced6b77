// The tracer configuration: the load-time registration (initialisation
// routine, closing at unload, traceInitLock), GetTraceFlags, and the reading
// of "swdiag.ini" that opens the writer.
#include "trace/TracerConfiguration.h"

#include "brx/Exception.h"
#include "brx/osdep/DirectoryChain.h"
#include "brx/osdep/path.h"
#include "trace/ConfigReader.h"
#include "trace/SyncObjects.h"
#include "trace/TraceSwitch.h"

#include <pthread.h>
#include <memory>

namespace qo {
namespace trace {

namespace {

using brx::NarrowString;
using brx::WideString;

constexpr uint32_t kNoTimeOut = 0xFFFFFFFFu;

// The number of the key in "hvn", else in "AllComponents"; a lookup that does
// not succeed leaves `value` as it is.
void ReadSetting(ConfigReader* reader, const char* key, uint32_t& value)
{
    if (GetConfigUnsigned(reader, "hvn", key, &value) != kConfigFound) {
        GetConfigUnsigned(reader, "AllComponents", key, &value);
    }
}

struct ReaderDeleter {
    void operator()(ConfigReader* reader) const noexcept { DestroyConfigReader(reader); }
};

Toolyard::CqoCS* abandonedInitLock = nullptr;

// Load-time registration; its destructor runs at unload or exit in reverse:
// traceInitLock goes first, then the writer is closed. The pointers are
// cleared before the objects go, so that a trace statement of a later
// destructor finds the tracer simply closed.
// A child forked while another thread of the parent was starting the tracer
// inherits traceInitLock held by a thread it does not have; its first export
// would wait for it forever. The child gets a fresh lock (the copy is left
// allocated: destroying a held lock is undefined) and starts the tracer again.
void FreshInitLockInChild() noexcept
{
    if (tracerState.traceInitLock.load(std::memory_order_acquire) == nullptr) {
        return;
    }
    try {
        Toolyard::CqoCS* fresh = new Toolyard::CqoCS;
        abandonedInitLock = tracerState.traceInitLock.exchange(fresh, std::memory_order_acq_rel);
    } catch (...) {
    }
}

class TracerRegistration {
public:
    TracerRegistration()
    {
        SetTracerInitCallback(&InitializeTracer);
        tracerState.traceInitLock.store(new Toolyard::CqoCS, std::memory_order_release);
        pthread_atfork(nullptr, nullptr, FreshInitLockInChild);
    }
    ~TracerRegistration()
    {
        SetTracerInitCallback(nullptr);
        delete tracerState.traceInitLock.exchange(nullptr, std::memory_order_acq_rel);
        CloseTracer();
    }
    TracerRegistration(const TracerRegistration&) = delete;
    TracerRegistration& operator=(const TracerRegistration&) = delete;
};

TracerRegistration registration;

class HeldInitLock {
public:
    explicit HeldInitLock(Toolyard::CqoCS* lock) : lock(lock) { lock->Lock(kNoTimeOut); }
    ~HeldInitLock() { lock->Unlock(); }
    HeldInitLock(const HeldInitLock&) = delete;
    HeldInitLock& operator=(const HeldInitLock&) = delete;

private:
    Toolyard::CqoCS* lock;
};

} // namespace

void SetTracerInitCallback(TracerInitCallback callback) noexcept
{
    tracerState.traceInitCallback.store(callback, std::memory_order_release);
}

uint32_t GetTraceFlags()
{
    if (!tracerState.writerOpen.load(std::memory_order_acquire)) {
        const TracerInitCallback callback = tracerState.traceInitCallback.load(std::memory_order_acquire);
        Toolyard::CqoCS* lock = tracerState.traceInitLock.load(std::memory_order_acquire);
        if (callback != nullptr && lock != nullptr) {
            HeldInitLock held(lock);
            if (!tracerState.writerOpen.load(std::memory_order_acquire)) {
                callback();
            }
        }
    }
    return traceFlags.load(std::memory_order_relaxed);
}

void GetTracePaths(WideString& logDirectory, NarrowString& configPath)
{
    using namespace brx::osdep;
    const WideString logDirectoryName(kLogDirectoryName);
    logDirectory = JoinPath(WideString(kSharedConfigDirectory), logDirectoryName);
    // Both directories are walked by the link rule of TrustedPath.h: a shared
    // log directory behind another user's link counts as missing, and no
    // directory is made through such a link.
    if (!OpenExistingDirectory(NarrowString(logDirectory)).IsValid()) {
        logDirectory = JoinPath(GetUserAppDataDirectory(), logDirectoryName);
    }
    configPath = JoinPath(NarrowString(kSharedConfigDirectory), NarrowString(kConfigFileName));
    AppendTrailingSlash(logDirectory);
    try {
        OpenDirectoryChain(NarrowString(logDirectory), kLogDirectoryMode);
    } catch (const brx::exception::Exception&) {
        // Tracing then finds no directory to write to.
    }
}

bool ConfigurationPresent()
{
    const WideString configPath =
        brx::osdep::JoinPath(WideString(kSharedConfigDirectory), WideString(kConfigFileName));
    try {
        return brx::osdep::IsRegularFile(configPath);
    } catch (const brx::exception::Exception&) {
        // A path that cannot be looked at (a parent that is no directory or
        // that this process may not search) holds no file it could read.
        return false;
    }
}

void InitializeTracer()
{
    // Without a configuration the process writes nothing and creates no log
    // directory; the writer stays closed, so the next export looks again.
    if (!ConfigurationPresent()) {
        return;
    }
    WideString logDirectory;
    NarrowString configPath;
    GetTracePaths(logDirectory, configPath);

    uint32_t severity = 1;
    uint32_t targets = kTargetLogFile;
    uint32_t threshold = 0;
    {
        std::unique_ptr<ConfigReader, ReaderDeleter> reader(CreateConfigReader(0));
        if (reader) {
            // A missing or unreadable file leaves every setting at its default.
            LoadConfigFile(reader.get(), configPath.CStr());
            ReadSetting(reader.get(), "Severity", severity);
            ReadSetting(reader.get(), "Target", targets);
            ReadSetting(reader.get(), "LowDiskThreshold", threshold);
        }
    }

    // The threshold is stored and compared as a signed number: 2^31 and more
    // read as negative and never abort tracing.
    OpenTracer(severity, targets, logDirectory, static_cast<int32_t>(threshold));
    if (TraceEnabled(kTraceDetail)) {
        Trace(32, "Halvane: Tracer Initialized", 0);
    }
}

} // namespace trace
} // namespace qo
