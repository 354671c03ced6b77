/*
 * Races a caller's removal against a thread that keeps renaming a subdirectory away and putting a
 * link to an outside directory in its place. Each round rebuilds /tmp/swap, starts the swapper,
 * runs the removal, joins the thread and only then counts the missing outside files. The first
 * round with a loss ends the run, so the answer is 0 to 4, or -1 when the set-up fails.
 */
#include "support/LinkSwapRace.h"

#include "support/IsolatedView.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace halvane {
namespace test {

int FilesLostToLinkSwaps(const std::function<void(const std::string& tree)>& remove, int rounds)
{
    const char* const names[] = {"a", "b", "c", "d"};
    int lost = 0;
    for (int round = 0; round < rounds && lost == 0; ++round) {
        RemoveTree("/tmp/swap");
        MakeDirectories("/tmp/swap/outside");
        MakeDirectories("/tmp/swap/tree/sub");
        // HasFailure covers the whole running test, so a failure recorded before this call gives
        // -1 as well.
        if (::testing::Test::HasFailure()) {
            return -1; // /tmp/swap could not be set up
        }
        for (const char* name : names) {
            WriteFile(std::string("/tmp/swap/outside/") + name, "keep");
            WriteFile(std::string("/tmp/swap/tree/sub/") + name, "go");
        }
        std::atomic<bool> stop{false};
        std::thread swapper([&] {
            while (!stop) {
                std::rename("/tmp/swap/tree/sub", "/tmp/swap/tree/real");
                symlink("/tmp/swap/outside", "/tmp/swap/tree/sub");
                unlink("/tmp/swap/tree/sub");
                std::rename("/tmp/swap/tree/real", "/tmp/swap/tree/sub");
            }
        });
        remove("/tmp/swap/tree");
        stop = true;
        swapper.join();
        for (const char* name : names) {
            lost += !Exists(std::string("/tmp/swap/outside/") + name);
        }
    }
    return lost;
}

} // namespace test
} // namespace halvane
