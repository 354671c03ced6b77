/*
 * Compares the kernel's machine name with the architecture this build was compiled for, and counts
 * a mismatch as emulation.
 */
#include "support/Emulation.h"

#include <fstream>
#include <sys/utsname.h>

namespace halvane {
namespace test {

std::string KernelMachine()
{
    std::ifstream file("/proc/sys/kernel/arch");
    std::string machine;
    if (std::getline(file, machine) && !machine.empty()) {
        return machine;
    }
    utsname name{};
    // With both sources failing the name is empty, which no branch of RunsNatively accepts, so the
    // run counts as emulated.
    return uname(&name) == 0 ? name.machine : "";
}

bool RunsNatively(const std::string& kernelMachine)
{
#if defined(__aarch64__)
    return kernelMachine == "aarch64";
#elif defined(__arm__)
    return kernelMachine.compare(0, 3, "arm") == 0 || kernelMachine == "aarch64";
#elif defined(__x86_64__)
    return kernelMachine == "x86_64";
#elif defined(__i386__)
    // Any character passes at index 1: "i686" has four characters, 'i' first and "86" from index
    // 2.
    return (kernelMachine.size() == 4 && kernelMachine[0] == 'i' && kernelMachine.compare(2, 2, "86") == 0) ||
           kernelMachine == "x86_64";
#else
    // No table for this architecture: take the kernel for a native one.
    return !kernelMachine.empty();
#endif
}

bool RunsUnderEmulator() { return !RunsNatively(KernelMachine()); }

} // namespace test
} // namespace halvane
