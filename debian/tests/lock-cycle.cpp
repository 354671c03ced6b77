// Obtains, reads and removes a real action lock through the installed
// library with the C++ string types of its header. Needs root; fails when
// any lock is already held.
#include <halvane/Halvane.h>

#include <cstdio>
#include <string>

int main()
{
    qo::brx::NarrowString id("stale");
    if (GetCurrentActionId(&id) != HALVANE_S_FALSE) {
        std::fprintf(stderr, "lock-cycle++: an action holds the lock already\n");
        return 1;
    }
    const qo::brx::NarrowString action("autopkgtest-8");
    const qo::brx::NarrowString none("");
    qo::brx::WideString dir(L"");
    const bool ok = ObtainActionLock(&action, &none, &dir) == HALVANE_S_OK &&
                    std::wstring(dir.CStr()) == L"/.trevix-action/autopkgtest-8/" &&
                    GetCurrentActionId(&id) == HALVANE_S_OK && std::string(id.CStr()) == "autopkgtest-8" &&
                    RemoveActionLock(&action) == HALVANE_S_OK && GetCurrentActionId(&id) == HALVANE_S_FALSE;
    std::printf("lock-cycle++: %s\n", ok ? "obtained, read and removed the lock of autopkgtest-8" : "failed");
    return ok ? 0 : 1;
}
