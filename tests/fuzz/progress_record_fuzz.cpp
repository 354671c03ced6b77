// Fuzz target of the progress record reader: the input is the record's bytes
// as the file holds them. Each input is written to a real file, read with
// ReadProgressRecord under the C and the C.UTF-8 locales, and checked against
// a plain model: the lines a line reader gives (each with its line feed, a
// last line without one given one, a lone line feed after a final one),
// converted one by one, and the attributes found with std::wstring::find.
#include "action/ProgressRecord.h"
#include "brx/osdep/RegularFile.h"
#include "tests/fuzz/WriteInput.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using qo::brx::NarrowString;
using qo::brx::WideString;

const char* const kLocales[] = {"C", "C.UTF-8"};

std::string RecordPath()
{
    static const std::string path = [] {
        char name[] = "/tmp/progress_record_fuzz.XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        close(fd);
        return std::string(name);
    }();
    return path;
}

void WriteRecord(const uint8_t* data, size_t size)
{
    const int fd = open(RecordPath().c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) {
        std::perror("open");
        std::abort();
    }
    WriteInputOrAbort(fd, data, size);
    close(fd);
}

std::wstring Wide(const WideString& text) { return std::wstring(text.CStr(), text.Length()); }

// The content by the model: line by line, as the lines of a line reader.
std::wstring ModelContent(const uint8_t* data, size_t size)
{
    std::wstring content;
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            const NarrowString line(reinterpret_cast<const char*>(data) + start, static_cast<uint32_t>(i + 1 - start));
            content += Wide(WideString(line));
            start = i + 1;
        }
    }
    NarrowString last(reinterpret_cast<const char*>(data) + start, static_cast<uint32_t>(size - start));
    last.Append(1, '\n');
    content += Wide(WideString(last));
    return content;
}

std::wstring ModelValue(const std::wstring& content, const std::wstring& name)
{
    const std::wstring needle = name + L"=\"";
    const size_t found = content.find(needle);
    if (found == std::wstring::npos) {
        return std::wstring();
    }
    const size_t start = found + needle.size();
    const size_t end = content.find(L'"', start);
    return content.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

void Fail(const char* what, const char* locale)
{
    std::fprintf(stderr, "%s differs from the model under %s\n", what, locale);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    WriteRecord(data, size);
    for (const char* locale : kLocales) {
        if (std::setlocale(LC_CTYPE, locale) == nullptr) {
            std::fprintf(stderr, "no locale %s\n", locale);
            std::abort();
        }
        qo::brx::osdep::RegularFile record;
        if (record.Open(NarrowString(RecordPath().c_str()), qo::brx::osdep::ResolveFlags::kRead) !=
            qo::brx::osdep::RegularFile::Found::kRegular) {
            std::abort();
        }
        const qo::action::ProgressRecord values = qo::action::ReadProgressRecord(record);
        const std::wstring content = ModelContent(data, size);
        if (Wide(values.content) != content) {
            Fail("content", locale);
        }
        if (Wide(values.id) != ModelValue(content, L"Id")) {
            Fail("Id", locale);
        }
        if (Wide(values.type) != ModelValue(content, L"ActionType")) {
            Fail("ActionType", locale);
        }
        // The value handed to the caller goes back to the locale's bytes.
        const NarrowString narrowType(values.type);
        if (narrowType.Length() > 4 * values.type.Length()) {
            Fail("narrow ActionType", locale);
        }
    }
    return 0;
}
