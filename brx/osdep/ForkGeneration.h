// ForkGeneration: the count of forks between the process that started the
// program and this one, kept by a fork handler of its own. State that must be
// made again in a child (a publication's maker, the named mutex's holds, the
// trace lock) records the generation it was made in; the fork policy
// (ForkPolicy.h) builds on it.
#pragma once

#include <cstdint>

namespace qo {
namespace brx {
namespace osdep {

// How many forks lie between the process that started the program and this
// one: a child tells that it is one without a system call (unlike getpid).
// Costs one atomic load. The first call registers the counting handler
// (pthread_atfork), so every fork after a generation was first read is
// counted; a child made without the fork handlers (a raw clone system call,
// _Fork) is not, and may only exec or _exit.
uint32_t ForkGeneration() noexcept;

} // namespace osdep
} // namespace brx
} // namespace qo
