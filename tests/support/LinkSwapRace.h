// A race for removals that must never follow links: while a tree is removed,
// another thread keeps swapping its subdirectory for a link to a directory
// outside the tree, as a local user who can write in the tree could.
#pragma once

#include <functional>
#include <string>

namespace halvane {
namespace test {

// Runs `remove` on the tree /tmp/swap/tree (holding sub/{a,b,c,d}) for up to
// `rounds` rounds, each while the swapping thread runs, and answers how many
// files of /tmp/swap/outside (which holds the same names) were lost. Errors
// that `remove` raises are its business; a sound removal loses nothing.
int FilesLostToLinkSwaps(const std::function<void(const std::string& tree)>& remove, int rounds);

} // namespace test
} // namespace halvane
