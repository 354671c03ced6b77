// Makes each export's main path once between two marker system calls, after
// a warm-up round that builds what a process keeps (the request mutex and its
// lock file, the tracer's start, the owner-id caches), for check-budget to
// count the system calls in between:
//   access("/run/halvane-budget/begin/NAME") ... access("/run/halvane-budget/end/NAME")
// Run inside the isolated view only: it uses the library's fixed paths.
#include <halvane/Halvane.h>

#include "support/FixedPaths.h"
#include "support/InsideIsolatedView.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using halvane::test::kRecord;
using qo::brx::NarrowString;
using qo::brx::WideString;

const char kRecordText[] = "<Action Id=\"17\" ActionType=\"Install\" Origin=\"budget\"/>\n";

void Fail(const std::string& what)
{
    std::fprintf(stderr, "syscall_budget driver: %s\n", what.c_str());
    std::exit(1);
}

void Expect(uint32_t result, uint32_t expected, const char* call)
{
    if (result != expected) {
        char text[96];
        std::snprintf(text, sizeof text, "%s returned 0x%08X, expected 0x%08X", call, static_cast<unsigned>(result),
                      static_cast<unsigned>(expected));
        Fail(text);
    }
}

void WriteRecord()
{
    const int fd = open(kRecord.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const ssize_t length = static_cast<ssize_t>(sizeof kRecordText - 1);
    if (fd < 0 || write(fd, kRecordText, sizeof kRecordText - 1) != length || close(fd) != 0) {
        Fail(std::string("cannot write ") + kRecord);
    }
}

// The four main paths; with `name` set, each call lies between its markers.
void Round(bool counted)
{
    const NarrowString id("Install-42");
    const NarrowString noHolder;
    const auto measured = [counted](const char* name, auto&& call) {
        if (counted) {
            access((std::string("/run/halvane-budget/begin/") + name).c_str(), F_OK);
        }
        call();
        if (counted) {
            access((std::string("/run/halvane-budget/end/") + name).c_str(), F_OK);
        }
    };
    WideString actionDir;
    measured("ObtainActionLock", [&] { Expect(ObtainActionLock(&id, &noHolder, &actionDir), 0, "ObtainActionLock"); });
    NarrowString current;
    measured("GetCurrentActionId", [&] { Expect(GetCurrentActionId(&current), 0, "GetCurrentActionId"); });
    if (current.Length() != id.Length()) {
        Fail("GetCurrentActionId gave another id");
    }
    measured("RemoveActionLock", [&] { Expect(RemoveActionLock(&id), 0, "RemoveActionLock"); });
    WriteRecord();
    NarrowString actionType;
    measured("ConvertCurrentActionProgress",
             [&] { Expect(ConvertCurrentActionProgress(&actionType), 0, "ConvertCurrentActionProgress"); });
}

} // namespace

int main()
{
    if (!halvane::test::InsideIsolatedView()) {
        Fail("run me through tests/sandbox/run-isolated");
    }
    for (const char* dir : {"/etc/velmar", "/etc/velmar/share"}) {
        if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
            Fail(std::string("cannot create ") + dir);
        }
    }
    Round(false);
    Round(true);
    return 0;
}
