// Whether the process runs inside the private file-system view that
// tests/sandbox/run-isolated builds: the launcher's token is in the
// environment and in /run/halvane-isolated-view. Header-only, without the test
// framework, so that the benchmarks can refuse to run outside the view too.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace halvane {
namespace test {

inline bool InsideIsolatedView()
{
    const char* token = std::getenv("HALVANE_ISOLATED_VIEW");
    if (token == nullptr || *token == '\0') {
        return false;
    }
    std::ifstream marker("/run/halvane-isolated-view");
    std::string line;
    return std::getline(marker, line) && line == token;
}

} // namespace test
} // namespace halvane
