// The main of every test program: it runs only inside the isolated view, so
// that a test started by hand cannot change the machine's own fixed paths.
#include "support/IsolatedView.h"

#include <cstdio>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!halvane::test::InsideIsolatedView()) {
        std::fprintf(stderr, "%s: run me through tests/sandbox/run-isolated (or ctest), not directly\n", argv[0]);
        return 2;
    }
    return RUN_ALL_TESTS();
}
