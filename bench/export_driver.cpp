// The library side of bench/run-baseline: the operations of the floor
// program (floor_baseline.c) made through the library's exports, as a calling
// program makes them (linked against the shared library). Same command line
// (harness.h). The trace statement is trace_driver's: the writer is not an
// export. The strings that the exports fill are kept from call to call, as a
// program that asks again and again keeps them (a fresh one per call would
// add its allocation, the growth to the answer and its release to every
// call); the floor writes into buffers of its own stack.
#include <halvane/Halvane.h>

#include "harness.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

using qo::brx::NarrowString;
using qo::brx::WideString;

void Expect(uint32_t result, uint32_t expected, const char* call)
{
    if (result != expected) {
        std::fprintf(stderr, "bench: %s returned 0x%08X, expected 0x%08X\n", call, static_cast<unsigned>(result),
                     static_cast<unsigned>(expected));
        std::exit(1);
    }
}

void LibraryObtain(const char* id)
{
    const NarrowString name(id);
    const NarrowString noHolder;
    static WideString actionDir;
    Expect(ObtainActionLock(&name, &noHolder, &actionDir), HALVANE_S_OK, "ObtainActionLock");
}

void LibraryRemove(const char* id)
{
    const NarrowString name(id);
    Expect(RemoveActionLock(&name), HALVANE_S_OK, "RemoveActionLock");
}

void LibraryContents(const char* id)
{
    const NarrowString name(id);
    Expect(RemoveActionContents(&name), HALVANE_S_OK, "RemoveActionContents");
}

void LibraryQuery()
{
    static NarrowString id;
    Expect(GetCurrentActionId(&id), HALVANE_S_OK, "GetCurrentActionId");
}

void LibraryConvert()
{
    static NarrowString actionType;
    Expect(ConvertCurrentActionProgress(&actionType), HALVANE_S_OK, "ConvertCurrentActionProgress");
}

int LibraryTryCycle(const char* id)
{
    const NarrowString name(id);
    const NarrowString noHolder;
    WideString actionDir;
    const uint32_t obtained = ObtainActionLock(&name, &noHolder, &actionDir);
    if (obtained == HALVANE_E_ACTION_LOCK_HELD) {
        return 0;
    }
    Expect(obtained, HALVANE_S_OK, "ObtainActionLock");
    Expect(RemoveActionLock(&name), HALVANE_S_OK, "RemoveActionLock");
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    std::setlocale(LC_ALL, "");
    static const harness_ops ops = {LibraryObtain,  LibraryRemove, LibraryContents, LibraryQuery,
                                    LibraryConvert, nullptr,       LibraryTryCycle};
    return harness_main(argc, argv, &ops);
}
