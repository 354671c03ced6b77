// Uses the installed header and the C++ string types the way a caller does.
#include <halvane/Halvane.h>

int main()
{
    qo::brx::NarrowString id("stale");
    const uint32_t result = GetCurrentActionId(&id);
    // Either answer is fine; the point is that it compiles, links and runs.
    return (result == HALVANE_S_OK || result == HALVANE_S_FALSE) ? 0 : 1;
}
