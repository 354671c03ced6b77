// The tracer configuration: the load-time registration of the tracer's start
// (and of its closing at unload), GetTraceFlags, and the reading of
// "swdiag.ini" that opens the writer.
#include "trace/TracerConfiguration.h"

#include "brx/osdep/Accounts.h"
#include "brx/osdep/DirectoryChain.h"
#include "brx/osdep/PathTests.h"
#include "brx/osdep/path.h"
#include "trace/ConfigReader.h"
#include "trace/SyncObjects.h"
#include "trace/TraceSwitch.h"
#include <halvane/brx/Exception.h>

#include <memory>
#include <mutex>

namespace qo {
namespace trace {

namespace {

using brx::NarrowString;
using brx::WideString;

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

// Load-time registration; its destructor runs at unload or exit and undoes it
// in reverse: traceInitLock goes first, then the writer is closed. The
// pointers are cleared before the objects go, so that a trace statement of a
// later destructor finds the tracer simply closed. (A child forked while
// another thread of the parent was starting the tracer finds traceInitLock
// free, see CqoCS, and starts the tracer again.)
class TracerRegistration {
public:
    TracerRegistration() { RegisterTracerStart(&InitializeTracer); }
    ~TracerRegistration() { UnregisterTracerStart(); }
    TracerRegistration(const TracerRegistration&) = delete;
    TracerRegistration& operator=(const TracerRegistration&) = delete;
};

TracerRegistration registration;

} // namespace

uint32_t GetTraceFlags()
{
    if (!tracerState.writerOpen.load(std::memory_order_acquire)) {
        const TracerInitCallback callback = tracerState.traceInitCallback.load(std::memory_order_acquire);
        Toolyard::CqoCS* lock = tracerState.traceInitLock.load(std::memory_order_acquire);
        // Without a configuration the library's own start does nothing: that
        // is found out before the lock is taken, so that an export of an
        // unconfigured process pays the one look for the file and no more.
        // The start looks again under the lock.
        if (callback != nullptr && lock != nullptr && (callback != &InitializeTracer || ConfigurationPresent())) {
            const std::lock_guard<Toolyard::CqoCS> held(*lock);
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
    // Both directories are walked by the link rule of Resolve.h: a shared
    // log directory behind another user's link counts as missing, and no
    // directory is made through such a link.
    if (!OpenExistingDirectory(NarrowString(logDirectory)).IsValid()) {
        logDirectory = JoinPath(GetUserAppDataDirectory(), logDirectoryName);
    }
    configPath = JoinPath(NarrowString(kSharedConfigDirectory), NarrowString(kConfigFileName));
    AppendTrailingSlash(logDirectory);
    // When it cannot be made, tracing finds no directory to write to.
    Resolved made;
    static_cast<void>(OpenDirectoryChain(NarrowString(logDirectory), kLogDirectoryMode, made));
}

bool ConfigurationPresent()
{
    // Asked by every export of a process without a configuration: the path
    // is made once (and never freed, so that a call during exit finds it).
    static const NarrowString& configPath =
        *new NarrowString(brx::osdep::JoinPath(WideString(kSharedConfigDirectory), WideString(kConfigFileName)));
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

    uint32_t severity = kTraceDefaultSeverity;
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
        Trace(TraceCategory::Blank, "Halvane: Tracer Initialized", ThreadAndTime::Omitted);
    }
}

} // namespace trace
} // namespace qo
