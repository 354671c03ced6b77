// Fuzz target of the progress record reader: the input is the record's bytes
// as the file holds them. Each input is written to a real file, read with
// ReadProgressRecord under the C and the C.UTF-8 locales and, where
// localedef can make one, a GBK locale (two-byte characters whose second byte
// may be an ASCII letter's), and checked against the plain model of
// tests/support/ProgressRecordModel.h: the lines a line reader gives (each
// with its line feed, a last line without one given one, a lone line feed
// after a final one), converted one by one, and the attributes found with
// std::wstring::find. The content must be the bytes as read with the line
// feed, and the traced content their conversion and back.
#include "action/ProgressRecord.h"
#include "brx/osdep/TextFile.h"
#include "tests/fuzz/WriteInput.h"
#include "tests/support/ProgressRecordModel.h"

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

using qo::brx::NarrowString;
using qo::brx::WideString;

// The record and the compiled locale live in one directory of the run's own,
// made at the start and removed at the end.
char workDirectory[] = "/tmp/progress_record_fuzz.XXXXXX";

std::string RecordPath() { return std::string(workDirectory) + "/currentAction.xml"; }

void WriteRecord(const uint8_t* data, size_t size)
{
    const int fd = open(RecordPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror("open");
        std::abort();
    }
    WriteInputOrAbort(fd, data, size);
    close(fd);
}

std::wstring Wide(const WideString& text) { return std::wstring(text.CStr(), text.Length()); }

std::vector<std::string>& Locales()
{
    static std::vector<std::string> locales = {"C", "C.UTF-8"};
    return locales;
}

void Fail(const char* what, const char* locale)
{
    std::fprintf(stderr, "%s differs from the model under %s\n", what, locale);
    std::abort();
}

} // namespace

// The work directory is made, and the GBK locale compiled into it, once.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    if (mkdtemp(workDirectory) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(workDirectory, ignored);
    });
    const std::string name = halvane::test::CompileTwoByteLocale(workDirectory);
    if (name.empty()) {
        std::fprintf(stderr, "(no GBK locale from localedef here: C and C.UTF-8 only)\n");
    } else {
        Locales().push_back(name);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) {
        return 0;
    }
    WriteRecord(data, size);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (const std::string& name : Locales()) {
        const char* locale = name.c_str();
        if (std::setlocale(LC_CTYPE, locale) == nullptr) {
            std::fprintf(stderr, "no locale %s\n", locale);
            std::abort();
        }
        qo::brx::osdep::TextFile record;
        if (record.Open(NarrowString(RecordPath().c_str()),
                        qo::brx::osdep::ResolveRequest::Open(qo::brx::osdep::FileAccess::kRead)) !=
            qo::brx::osdep::TextFile::Found::kRegular) {
            std::abort();
        }
        const qo::action::ProgressRecord values = qo::action::ReadProgressRecord(record);
        if (std::string(values.content.CStr(), values.content.Length()) != bytes + "\n") {
            Fail("content", locale);
        }
        const std::wstring content = halvane::test::ModelContent(bytes);
        const WideString wideContent(content.data(), static_cast<uint32_t>(content.size()));
        const NarrowString traced = values.ConvertedContent();
        const NarrowString expectedTraced(wideContent);
        if (std::string(traced.CStr(), traced.Length()) !=
            std::string(expectedTraced.CStr(), expectedTraced.Length())) {
            Fail("converted content", locale);
        }
        if (Wide(values.id) != halvane::test::ModelValue(content, L"Id")) {
            Fail("Id", locale);
        }
        if (Wide(values.type) != halvane::test::ModelValue(content, L"ActionType")) {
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
