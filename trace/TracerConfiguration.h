// The tracer configuration: the once-per-process start of the tracer from
// "swdiag.ini" in the shared configuration directory, and the registration
// that the library makes when it is loaded.
#pragma once

#include "trace/TraceWriter.h"
#include <halvane/brx/StringBase.h>

#include <cstdint>

namespace qo {
namespace trace {

// The configuration file and the first choice of log directory.
constexpr wchar_t kSharedConfigDirectory[] = L"/etc/velmar/share/";
constexpr wchar_t kLogDirectoryName[] = L"qosyslog";
constexpr wchar_t kConfigFileName[] = L"swdiag.ini";
// Mode of a log directory the tracer creates: world-writable like the shared
// one, with the sticky bit so that users cannot remove or replace each
// other's log files.
constexpr unsigned kLogDirectoryMode = 01777;

// The trace flag word. While the writer is not open and a callback is
// registered (SetTracerInitCallback of TraceWriter.h; at load the library
// registers InitializeTracer), runs the callback first, one thread at a time
// (under traceInitLock); once it has opened the writer no thread runs it
// again. The library's own start is not run (nor the lock taken) while
// ConfigurationPresent() is false, since it would do nothing. After the
// first successful start it is one test and a load. Raises
// what the callback raises; the next call then tries again.
uint32_t GetTraceFlags();

// True when the configuration file is a regular file (links followed). A
// path that cannot be examined counts as no file.
bool ConfigurationPresent();

// Without a configuration file (ConfigurationPresent false) does nothing: no
// log directory is made and the writer stays closed, so that the next
// GetTraceFlags looks again. Otherwise reads "Severity", "Target" and
// "LowDiskThreshold" (section "hvn", falling back to "AllComponents";
// defaults 1, 1 and 0), opens the writer with them and, with flag 0x20,
// writes "  Halvane: Tracer Initialized" first.
void InitializeTracer();

// The log directory, ending in '/': "/etc/velmar/share/qosyslog" when that is a
// directory, else "qosyslog" in the per-user application-data directory,
// created (with parents, mode kLogDirectoryMode) when missing; a failure to
// create it is ignored. The configuration file path is always the shared one.
void GetTracePaths(brx::WideString& logDirectory, brx::NarrowString& configPath);

} // namespace trace
} // namespace qo
