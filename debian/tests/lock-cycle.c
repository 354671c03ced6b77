/* Obtains, reads and removes a real action lock through the installed
 * library, as a C caller does (strings from malloc, which the library grows
 * and frees). Needs root: the lock lives in "/". Fails when any lock is
 * already held, so that it never removes one it did not make. */
#include <halvane/Halvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

static HalvaneNarrowString Narrow(const char* text)
{
    const size_t length = strlen(text);
    HalvaneNarrowString s;
    s.begin = malloc(length + 1);
    memcpy(s.begin, text, length + 1);
    s.end = s.begin + length;
    s.capacityEnd = s.end;
    return s;
}

static int failures;
static void Expect(const char* what, unsigned long got, unsigned long want)
{
    if (got != want) {
        fprintf(stderr, "lock-cycle: %s: 0x%lX, not 0x%lX\n", what, got, want);
        ++failures;
    }
}

int main(void)
{
    HalvaneNarrowString id = Narrow("");
    HalvaneNarrowString action = Narrow("autopkgtest-7");
    HalvaneNarrowString none = Narrow("");
    HalvaneWideString dir;
    dir.begin = calloc(1, sizeof(wchar_t));
    dir.end = dir.capacityEnd = dir.begin;

    if (GetCurrentActionId(&id) != HALVANE_S_FALSE) {
        fprintf(stderr, "lock-cycle: an action (%s) holds the lock already\n", id.begin);
        return 1;
    }
    Expect("ObtainActionLock", ObtainActionLock(&action, &none, &dir), HALVANE_S_OK);
    Expect("its directory", wcscmp(dir.begin, L"/.trevix-action/autopkgtest-7/"), 0);
    Expect("GetCurrentActionId", GetCurrentActionId(&id), HALVANE_S_OK);
    Expect("the id", strcmp(id.begin, "autopkgtest-7"), 0);
    Expect("HasActionLock", HasActionLock(&action), 1);
    Expect("RemoveActionLock", RemoveActionLock(&action), HALVANE_S_OK);
    Expect("GetCurrentActionId after", GetCurrentActionId(&id), HALVANE_S_FALSE);
    if (failures == 0) {
        printf("lock-cycle: obtained, read and removed the lock of autopkgtest-7\n");
    }
    return failures == 0 ? 0 : 1;
}
