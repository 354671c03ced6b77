// Whether the test program runs under an emulator of user programs (qemu-user
// and its kind) rather than on a kernel of its own architecture. Under such an
// emulator a tracer outside sees the emulator's system calls, not the
// program's, so the cases that trace or count calls are skipped there and
// nowhere else: a 32-bit build on a real 32-bit kernel runs them.
#pragma once

#include <string>

namespace halvane {
namespace test {

// The machine name of the running kernel. Read from /proc/sys/kernel/arch,
// which an emulator passes through from the real kernel, unlike uname(2),
// whose machine field it replaces with the emulated one; uname(2) only
// where the kernel is too old to have that file.
std::string KernelMachine();

// Whether a kernel of that machine runs this build's code natively (an arm64
// kernel runs 32-bit ARM programs itself, an x86-64 kernel 32-bit x86 ones).
bool RunsNatively(const std::string& kernelMachine);

// !RunsNatively(KernelMachine()).
bool RunsUnderEmulator();

} // namespace test
} // namespace halvane
