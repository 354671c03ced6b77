// The configuration reader: loading (byte-order mark, line splitting, line
// classification, joining of " LineN" keys) and the unsigned lookup. Allocation
// failures are caught here and become kConfigOutOfMemory.
#include "trace/ConfigReader.h"

#include "brx/osdep/Resolve.h"
#include "brx/osdep/RetryOnEintr.h"
#include "brx/osdep/UniqueFd.h"
#include "brx/osdep/UniqueFile.h"
#include <halvane/brx/Exception.h>

#include <fcntl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qo {
namespace trace {

struct ConfigReader {
    struct Key {
        std::string name;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Key> keys;
    };

    std::vector<Section> sections;
    // Index into `sections` of the section found by the last lookup.
    size_t cachedSection = SIZE_MAX;
};

namespace {

using qo::brx::osdep::ResumeInterruptedTransfer;
using qo::brx::osdep::RetryOnEintr;
using qo::brx::osdep::UniqueFd;
using qo::brx::osdep::UniqueFile;

constexpr uint32_t kChunkSize = 2084;
constexpr uint32_t kFirstLineCapacity = 256;
constexpr size_t kNoSection = SIZE_MAX;

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view TrimLeft(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size() && IsSpace(text[begin])) {
        ++begin;
    }
    return text.substr(begin);
}

std::string_view TrimRight(std::string_view text)
{
    size_t end = text.size();
    while (end > 0 && IsSpace(text[end - 1])) {
        --end;
    }
    return text.substr(0, end);
}

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

bool NamesEqual(std::string_view left, std::string_view right)
{
    left = Trim(left);
    right = Trim(right);
    if (left.size() != right.size()) {
        return false;
    }
    for (size_t i = 0; i < left.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(left[i])) != std::toupper(static_cast<unsigned char>(right[i]))) {
            return false;
        }
    }
    return true;
}

// Reads until `size` bytes are in `buffer` or the file ends. Returns the number
// of bytes read, or -1 on a read error.
int32_t ReadUpTo(std::FILE* file, char* buffer, uint32_t size)
{
    const size_t filled = ResumeInterruptedTransfer(
        file, size, [&](size_t done) { return std::fread(buffer + done, 1, size - done, file); });
    if (filled < size && std::ferror(file)) {
        return -1;
    }
    return static_cast<int32_t>(filled);
}

// Where the text starts after the byte-order mark, or -1 for a UTF-16 or UTF-32
// mark. The UTF-32 little-endian mark begins with the UTF-16 one, so the
// four-byte marks are tested first.
int32_t TextStart(const unsigned char* head, int32_t length)
{
    if (length >= 4) {
        if ((head[0] == 0xFF && head[1] == 0xFE && head[2] == 0x00 && head[3] == 0x00) ||
            (head[0] == 0x00 && head[1] == 0x00 && head[2] == 0xFE && head[3] == 0xFF)) {
            return -1;
        }
    }
    if (length >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        return 3;
    }
    if (length >= 2 && ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF))) {
        return -1;
    }
    return 0;
}

size_t FindSection(const ConfigReader& reader, std::string_view name)
{
    for (size_t i = 0; i < reader.sections.size(); ++i) {
        if (NamesEqual(reader.sections[i].name, name)) {
            return i;
        }
    }
    return kNoSection;
}

ConfigReader::Key* FindKey(ConfigReader::Section& section, std::string_view name)
{
    for (ConfigReader::Key& key : section.keys) {
        if (NamesEqual(key.name, name)) {
            return &key;
        }
    }
    return nullptr;
}

// Adds one line of the file to the reader. `current` is the section that key
// lines go to, kNoSection before the first header.
void AddLine(ConfigReader& reader, std::string_view line, size_t& current)
{
    line = TrimLeft(line);
    if (line.empty() || line.front() == ';') {
        return;
    }
    if (line.front() == '[') {
        const std::string_view rest = TrimLeft(line.substr(1));
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) {
            return;
        }
        const std::string_view name = TrimRight(rest.substr(0, close));
        if (name.empty()) {
            return;
        }
        size_t found = FindSection(reader, name);
        if (found == kNoSection) {
            reader.sections.push_back(ConfigReader::Section{std::string(name), {}});
            found = reader.sections.size() - 1;
        }
        current = found;
        return;
    }
    if (current == kNoSection) {
        return;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
        return;
    }
    const std::string_view name = TrimRight(line.substr(0, equals));
    std::string_view value = Trim(line.substr(equals + 1));
    if (name.empty() || value.empty()) {
        return;
    }
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    ConfigReader::Section& section = reader.sections[current];
    if (ConfigReader::Key* key = FindKey(section, name)) {
        key->value.assign(value.data(), value.size());
    } else {
        section.keys.push_back(ConfigReader::Key{std::string(name), std::string(value)});
    }
}

constexpr std::string_view kLineEnding = " Line";
constexpr int32_t kNotContinued = -1;

// The number N of a key name ending in " Line" and decimal digits, with the
// length of the name before that ending in `baseLength`; kNotContinued when
// the name does not end that way or N does not fit a signed 32-bit integer.
int32_t ContinuationNumber(std::string_view name, size_t& baseLength)
{
    size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') {
        --digits;
    }
    if (digits == name.size() || digits < kLineEnding.size() ||
        name.substr(digits - kLineEnding.size(), kLineEnding.size()) != kLineEnding) {
        return kNotContinued;
    }
    int32_t number = 0;
    for (size_t i = digits; i < name.size(); ++i) {
        const int32_t digit = name[i] - '0';
        if (number > (INT32_MAX - digit) / 10) {
            return kNotContinued;
        }
        number = number * 10 + digit;
    }
    baseLength = digits - kLineEnding.size();
    return number;
}

// Replaces each run of keys "<name> Line1", "<any> LineN"... (N other than 1)
// by one key <name> holding the values of the run in order. The joined value is
// built before any key is touched, so a failed allocation leaves the section
// as it was.
void JoinContinuedKeys(ConfigReader::Section& section)
{
    std::vector<ConfigReader::Key>& keys = section.keys;
    for (size_t first = 0; first < keys.size(); ++first) {
        size_t baseLength = 0;
        if (ContinuationNumber(keys[first].name, baseLength) != 1) {
            continue;
        }
        size_t end = first + 1;
        size_t joinedLength = keys[first].value.size();
        for (; end < keys.size(); ++end) {
            size_t ignored = 0;
            const int32_t number = ContinuationNumber(keys[end].name, ignored);
            if (number == kNotContinued || number == 1) {
                break;
            }
            joinedLength += keys[end].value.size();
        }
        std::string joined;
        joined.reserve(joinedLength);
        for (size_t i = first; i < end; ++i) {
            joined += keys[i].value;
        }
        keys[first].name.resize(baseLength);
        keys[first].value = std::move(joined);
        keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(first + 1),
                   keys.begin() + static_cast<std::ptrdiff_t>(end));
    }
}

// Splits the rest of the file into lines and adds each to the reader. A line
// ends at LF, CR or NUL; CR LF and LF CR end one line together.
int32_t ReadLines(std::FILE* file, ConfigReader& reader)
{
    std::unique_ptr<char[]> chunk(new char[kChunkSize]);
    uint32_t capacity = kFirstLineCapacity;
    std::unique_ptr<char[]> line(new char[capacity]);
    uint32_t length = 0;
    size_t current = kNoSection;
    // The other half of a CR LF or LF CR pair when the last line ended with
    // its first half; a pair may straddle two chunks.
    char pairedEnd = 0;

    for (;;) {
        const int32_t got = ReadUpTo(file, chunk.get(), kChunkSize);
        if (got < 0) {
            return kConfigReadError;
        }
        for (int32_t i = 0; i < got; ++i) {
            const char c = chunk[i];
            if (pairedEnd != 0) {
                const bool secondHalf = c == pairedEnd;
                pairedEnd = 0;
                if (secondHalf) {
                    continue;
                }
            }
            if (c == '\n' || c == '\r' || c == '\0') {
                AddLine(reader, std::string_view(line.get(), length), current);
                length = 0;
                pairedEnd = c == '\n' ? '\r' : c == '\r' ? '\n' : 0;
                continue;
            }
            if (length == capacity) {
                if (capacity > UINT32_MAX / 2) {
                    return kConfigOutOfMemory;
                }
                std::unique_ptr<char[]> larger(new char[capacity * 2]);
                std::memcpy(larger.get(), line.get(), length);
                line = std::move(larger);
                capacity *= 2;
            }
            line[length++] = c;
        }
        if (static_cast<uint32_t>(got) < kChunkSize) {
            break;
        }
    }
    AddLine(reader, std::string_view(line.get(), length), current);
    for (ConfigReader::Section& section : reader.sections) {
        JoinContinuedKeys(section);
    }
    return kConfigLoaded;
}

bool ReadUnsigned(std::string_view text, uint32_t& number)
{
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || negative) {
        return false;
    }
    uint64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
        if (magnitude > UINT32_MAX) {
            return false;
        }
    }
    number = static_cast<uint32_t>(magnitude);
    return true;
}

} // namespace

ConfigReader* CreateConfigReader(int reserved) noexcept
{
    if (reserved != 0) {
        return nullptr;
    }
    try {
        return new ConfigReader;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

int32_t LoadConfigFile(ConfigReader* reader, const char* path) noexcept
{
    if (reader == nullptr || path == nullptr) {
        return kConfigNoSuchFile;
    }
    // Opened without blocking: a FIFO put in its place (the configuration
    // directory is group-writable) would otherwise hold the caller in the
    // open, or in the first read, for ever. Read so, a FIFO without data reads
    // as a failed read or an empty file; a regular file is unaffected.
    // Reached through the resolver, so a link on the way is followed only
    // when root or the caller made it.
    // A file that cannot be opened but can be reached (as a stat reaches
    // it: with search permission on the way alone) exists.
    using brx::osdep::FileAccess;
    using brx::osdep::ResolveRequest;
    brx::osdep::Resolved opened;
    try {
        const brx::NarrowString name(path);
        if (brx::osdep::ResolvePathAt(AT_FDCWD, name, ResolveRequest::Open(FileAccess::kRead),
                                      brx::osdep::CreationModes(), opened) != 0) {
            const int reached = brx::osdep::ResolvePathAt(AT_FDCWD, name, ResolveRequest::Open(FileAccess::kPathOnly),
                                                          brx::osdep::CreationModes(), opened);
            return reached == 0 ? kConfigCannotOpen : kConfigNoSuchFile;
        }
    } catch (const std::bad_alloc&) {
        return kConfigOutOfMemory;
    } catch (const brx::exception::Exception&) {
        return kConfigOutOfMemory; // no room for the copy of the path
    }
    UniqueFd& descriptor = opened.fd;
    UniqueFile file(::fdopen(descriptor.Get(), "rb"));
    if (!file.IsValid()) {
        return kConfigOutOfMemory;
    }
    descriptor.Release();

    unsigned char head[4];
    const int32_t headLength = ReadUpTo(file.Get(), reinterpret_cast<char*>(head), sizeof head);
    if (headLength < 0) {
        return kConfigReadError;
    }
    const int32_t start = TextStart(head, headLength);
    if (start < 0) {
        return kConfigUnicodeFile;
    }
    const int sought = RetryOnEintr([&] { return std::fseek(file.Get(), start, SEEK_SET); });
    if (sought != 0) {
        return sought < 0 ? sought : -1;
    }

    reader->sections.clear();
    reader->cachedSection = kNoSection;
    try {
        return ReadLines(file.Get(), *reader);
    } catch (const std::bad_alloc&) {
        return kConfigOutOfMemory;
    } catch (const std::length_error&) {
        // A string or list would outgrow its size type: memory is short as well.
        return kConfigOutOfMemory;
    }
}

int32_t GetConfigUnsigned(ConfigReader* reader, const char* section, const char* key, uint32_t* value) noexcept
{
    if (reader == nullptr || section == nullptr || key == nullptr || value == nullptr) {
        return 0;
    }
    const size_t cached = reader->cachedSection;
    size_t found = cached;
    if (cached >= reader->sections.size() || !NamesEqual(reader->sections[cached].name, section)) {
        found = FindSection(*reader, section);
        if (found == kNoSection) {
            return 0;
        }
        reader->cachedSection = found;
    }
    const ConfigReader::Key* entry = FindKey(reader->sections[found], key);
    if (entry == nullptr || Trim(entry->value).empty()) {
        return 0;
    }
    uint32_t number = 0;
    if (!ReadUnsigned(entry->value, number)) {
        return kConfigNotUnsigned;
    }
    *value = number;
    return kConfigFound;
}

void DestroyConfigReader(ConfigReader* reader) noexcept { delete reader; }

} // namespace trace
} // namespace qo
