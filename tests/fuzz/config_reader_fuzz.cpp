// Fuzz target of the configuration reader: the input is a configuration file.
// It is loaded from a memory file twice (the second load replaces the first
// content and must answer the tracer's lookups alike), then looked up with
// names taken from the input, and the reader is destroyed.
#include "tests/fuzz/WriteInput.h"
#include "trace/ConfigReader.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace qo::trace;

constexpr uint32_t kUntouched = 0xA5A5A5A5u;

// The answer of one lookup, checked for its form: the result code and, for a
// found number, the number (kUntouched otherwise).
uint64_t Lookup(ConfigReader* reader, const char* section, const char* key)
{
    uint32_t value = kUntouched;
    const int32_t result = GetConfigUnsigned(reader, section, key, &value);
    if (result != kConfigFound && result != 0 && result != kConfigNotUnsigned) {
        std::fprintf(stderr, "lookup answered %d\n", result);
        std::abort();
    }
    if (result != kConfigFound && value != kUntouched) {
        std::fprintf(stderr, "lookup answered %d but wrote the value\n", result);
        std::abort();
    }
    return (static_cast<uint64_t>(static_cast<uint32_t>(result)) << 32) | value;
}

// The text of the input up to the first of `stops`, at most 64 bytes: a
// plausible section or key name that the input itself defines.
std::string NameFrom(const uint8_t* data, size_t size, size_t& offset, const char* stops)
{
    std::string name;
    while (offset < size && name.size() < 64 && std::strchr(stops, data[offset]) == nullptr) {
        name += static_cast<char>(data[offset++]);
    }
    if (offset < size) {
        ++offset;
    }
    return name;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A regular file of the run's own: the reader opens its path through the
    // library's resolver, which follows no magic link such as /proc/self/fd/N.
    static char path[] = "/tmp/config_reader_fuzz.XXXXXX";
    static const int fd = [] {
        const int made = mkstemp(path);
        std::atexit([] { unlink(path); });
        return made;
    }();
    if (fd < 0 || ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
        std::perror(path);
        std::abort();
    }
    WriteInputOrAbort(fd, data, size);

    ConfigReader* reader = CreateConfigReader(0);
    if (reader == nullptr) {
        std::abort();
    }
    // The second load replaces what the first one read, so both answer the
    // same: nothing of the first content or of its lookups may remain.
    uint64_t answers[2][6];
    for (int load = 0; load < 2; ++load) {
        const int32_t result = LoadConfigFile(reader, path);
        if (result != kConfigLoaded && result != kConfigUnicodeFile) {
            std::fprintf(stderr, "load answered %d\n", result);
            std::abort();
        }
        int n = 0;
        for (const char* section : {"hvn", "AllComponents"}) {
            for (const char* key : {"Severity", "Target", "LowDiskThreshold"}) {
                answers[load][n++] = Lookup(reader, section, key);
            }
        }
    }
    if (std::memcmp(answers[0], answers[1], sizeof answers[0]) != 0) {
        std::fprintf(stderr, "the second load answered otherwise than the first\n");
        std::abort();
    }
    // Names from the input, in the shape "[section]key=": the first header
    // line and the key after it, when there are such.
    size_t offset = 0;
    NameFrom(data, size, offset, "[");
    const std::string section = NameFrom(data, size, offset, "]");
    NameFrom(data, size, offset, "\n\r");
    const std::string key = NameFrom(data, size, offset, "=");
    Lookup(reader, section.c_str(), key.c_str());
    Lookup(reader, section.c_str(), (key + " Line1").c_str());
    Lookup(reader, "hvn", key.c_str());
    Lookup(reader, section.c_str(), key.c_str());

    DestroyConfigReader(reader);
    return 0;
}
