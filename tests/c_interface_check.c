/* A C caller of the shared library: builds its strings with malloc as the
 * interface requires and checks the answers with no lock present. */
#include <halvane/Halvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Takes a lock through one cycle over the C interface and counts mismatches in a counter that
   decides the exit code. A string is three pointers into one malloc buffer, passed by address so
   that the library can replace the buffer; main frees whatever begin points to at the end. The
   order of calls matters, since many answers depend on whether the lock is held at that point. */
static HalvaneNarrowString MakeNarrow(const char* text)
{
    size_t n = strlen(text);
    HalvaneNarrowString s;
    s.begin = malloc(n + 1);
    memcpy(s.begin, text, n + 1);
    /* The n + 1 bytes include the terminator, but both end pointers stand on it: "Install-42"
       takes 11 bytes and end is begin + 10. */
    s.end = s.begin + n;
    s.capacityEnd = s.end;
    return s;
}

static HalvaneWideString MakeEmptyWide(void)
{
    HalvaneWideString s;
    s.begin = malloc(sizeof(wchar_t));
    s.begin[0] = 0;
    s.end = s.begin;
    s.capacityEnd = s.begin;
    return s;
}

static int failures;
static void Expect(const char* what, unsigned long got, unsigned long want)
{
    if (got != want) {
        fprintf(stderr, "%s: got 0x%lX, want 0x%lX\n", what, got, want);
        ++failures;
    }
}

int main(void)
{
    HalvaneNarrowString id = MakeNarrow("stale-text");
    HalvaneNarrowString action = MakeNarrow("Install-42");
    HalvaneNarrowString none = MakeNarrow("");
    HalvaneWideString dir = MakeEmptyWide();

    Expect("GetCurrentActionId", GetCurrentActionId(&id), HALVANE_S_FALSE);
    /* id began as "stale-text", so a length of 0 shows that the call cleared it. */
    Expect("id cleared", (unsigned long)(id.end - id.begin), 0);
    Expect("GetCurrentActionDir", GetCurrentActionDir(&dir), HALVANE_S_FALSE);
    Expect("GetCurrentActionDir(NULL)", GetCurrentActionDir(NULL), HALVANE_E_POINTER);
    Expect("HasActionLock", HasActionLock(&action), 0);
    Expect("ObtainActionLock(NULL)", ObtainActionLock(&action, &none, NULL), HALVANE_E_POINTER);

    /* A whole cycle: the library grows and frees the caller's malloc buffers. */
    Expect("ObtainActionLock", ObtainActionLock(&action, &none, &dir), HALVANE_S_OK);
    Expect("actionDir", wcscmp(dir.begin, L"/.trevix-action/Install-42/"), 0);
    /* wcscmp stops at the terminator, so end is compared by itself: 27 characters for this path. */
    Expect("actionDir end", (unsigned long)(dir.end - dir.begin), wcslen(L"/.trevix-action/Install-42/"));
    Expect("GetCurrentActionId", GetCurrentActionId(&id), HALVANE_S_OK);
    Expect("id", strcmp(id.begin, "Install-42"), 0);
    Expect("HasActionLock", HasActionLock(&action), 1);
    Expect("RemoveActionLock", RemoveActionLock(&action), HALVANE_S_OK);
    Expect("ForceRemoveActionLock", ForceRemoveActionLock(), HALVANE_S_FALSE);
    Expect("RemoveActionContents", RemoveActionContents(&action), HALVANE_S_FALSE);
    Expect("ConvertCurrentActionProgress", ConvertCurrentActionProgress(&id), HALVANE_S_FALSE);

    free(id.begin);
    free(action.begin);
    free(none.begin);
    free(dir.begin);
    printf("c interface: %s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
