// Fuzz target of the configuration reader: the input is a configuration file.
// It is loaded from a memory file twice (the second load replaces the first
// content), then looked up with the tracer's own names and with names taken
// from the input, and the reader is destroyed.
#include "trace/ConfigReader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace qo::trace;

constexpr uint32_t kUntouched = 0xA5A5A5A5u;

void Lookup(ConfigReader* reader, const char* section, const char* key)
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
    const int fd = memfd_create("config_reader_fuzz", MFD_CLOEXEC);
    if (fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    for (size_t written = 0; written < size;) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) {
            std::perror("write");
            std::abort();
        }
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    ConfigReader* reader = CreateConfigReader(0);
    if (reader == nullptr) {
        std::abort();
    }
    for (int load = 0; load < 2; ++load) {
        const int32_t result = LoadConfigFile(reader, path.c_str());
        if (result != kConfigLoaded && result != kConfigUnicodeFile) {
            std::fprintf(stderr, "load answered %d\n", result);
            std::abort();
        }
        for (const char* section : {"hvn", "AllComponents"}) {
            for (const char* key : {"Severity", "Target", "LowDiskThreshold"}) {
                Lookup(reader, section, key);
            }
        }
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
    close(fd);
    return 0;
}
