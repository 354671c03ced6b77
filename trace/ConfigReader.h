// Reader of INI-style configuration text: "[section]" headers, "key = value"
// lines and ';' comment lines, loaded into memory and looked up by name.
#pragma once

#include <cstdint>

namespace qo {
namespace trace {

// An opaque reader: the sections of the last loaded file in file order, each
// with its keys in file order, plus the section found by the last lookup.
// Every name and value is a copy owned by the reader.
//
// None of the functions below throws. Failures are negative result codes;
// running out of memory is one of them, never an exception. A reader is not
// synchronised: a lookup updates its section cache, so one reader must not be
// used by two threads at once.
//
// Section and key names compare without regard to letter case (each byte
// through toupper) and to leading or trailing white space (isspace), both in
// the file and in the names a caller looks up.
struct ConfigReader;

constexpr int32_t kConfigLoaded = 0;
constexpr int32_t kConfigFound = 1;
constexpr int32_t kConfigUnicodeFile = -3; // UTF-16 or UTF-32 byte-order mark
constexpr int32_t kConfigOutOfMemory = -12;
constexpr int32_t kConfigNoSuchFile = -22;   // cannot be opened and does not exist
constexpr int32_t kConfigCannotOpen = -5001; // exists but cannot be opened
constexpr int32_t kConfigReadError = -5002;
constexpr int32_t kConfigNotUnsigned = -5022;

// Returns a new empty reader owned by the caller (free it with
// DestroyConfigReader), or null when memory is short. `reserved` must be 0;
// any other value answers null.
ConfigReader* CreateConfigReader(int reserved) noexcept;

// Replaces the reader's content with that of the file at `path` (narrow text,
// opened for reading with O_NONBLOCK, so that a FIFO there is never waited
// for). A UTF-8 byte-order mark is skipped. Answers:
//   kConfigLoaded        the whole file was read;
//   kConfigUnicodeFile   the file starts with a UTF-16 or UTF-32 mark;
//   kConfigNoSuchFile    the open failed and nothing exists at the path (also for
//                        a null reader or path);
//   kConfigCannotOpen    the open failed although something exists at the path;
//   kConfigReadError     reading failed;
//   kConfigOutOfMemory   memory ran short (also for the stream itself);
//   another negative     fseek back to the start of the text failed; this is
//                        fseek's own result.
// The old content is dropped only once the file is open, its first bytes were
// read and the mark accepted; every failure before that leaves the reader as it
// was. A failure after that keeps the sections read up to that point. The file
// is closed before the call returns and is never written.
int32_t LoadConfigFile(ConfigReader* reader, const char* path) noexcept;

// Looks up `key` in `section` and reads its value as an unsigned decimal
// number: optional white space, an optional '+' (a '-' always fails, even on
// zero), digits up to 4294967295, optional white space. Answers kConfigFound and
// stores the number through `value`; 0 when the section or the key does not
// exist, its value is blank, or any argument is null; kConfigNotUnsigned when
// the value does not read as such a number. On every answer other than
// kConfigFound `*value` is left untouched.
int32_t GetConfigUnsigned(ConfigReader* reader, const char* section, const char* key, uint32_t* value) noexcept;

// Frees the reader and everything it holds. Null is accepted.
void DestroyConfigReader(ConfigReader* reader) noexcept;

} // namespace trace
} // namespace qo
