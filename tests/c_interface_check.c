/* A C caller of the shared library: builds its strings with malloc as the
 * interface requires and checks the answers with no lock present. */
#include <halvane/Halvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static HalvaneNarrowString MakeNarrow(const char* text)
{
    size_t n = strlen(text);
    HalvaneNarrowString s;
    s.begin = malloc(n + 1);
    memcpy(s.begin, text, n + 1);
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
    Expect("id cleared", (unsigned long)(id.end - id.begin), 0);
    Expect("GetCurrentActionDir", GetCurrentActionDir(&dir), HALVANE_S_FALSE);
    Expect("GetCurrentActionDir(NULL)", GetCurrentActionDir(NULL), HALVANE_E_POINTER);
    Expect("HasActionLock", HasActionLock(&action), 0);

    free(id.begin);
    free(action.begin);
    free(none.begin);
    free(dir.begin);
    printf("c interface: %s\n", failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
