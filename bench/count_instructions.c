/* Counts the user-space instructions a program executes natively, between
 * the harness's marker calls access(HARNESS_BEGIN) and access(HARNESS_END)
 * (harness.h, --mark), by single-stepping the program through ptrace:
 *
 *   count_instructions [--retired] PROGRAM ARGUMENT...
 *
 * prints the instructions per window (their mean, rounded). Unlike a
 * simulator it runs the real kernel's system calls (openat2 included), so
 * that the path the program takes is the one it takes without a tracer.
 * Each system call counts as one instruction; the marker calls themselves
 * are left out. A repeated string instruction (rep stos, rep movs) stops
 * after each of its iterations, and each counts, as in callgrind's count;
 * with --retired it counts once, as in the processor's own count of retired
 * instructions. Only the program's first thread is followed.
 *
 * On 32-bit ARM, whose kernel offers no single steps to a tracer, the
 * processor counts instead: a counter of the program's user-space
 * instructions (perf_event_open, the kernel's own excluded) is started at
 * the begin marker's return and stopped at the end marker's entry, whose
 * system call instruction is taken off (so that every other system call
 * counts as one instruction, as above). Under qemu-system-arm the counter is
 * exact with -icount: a window counts what single steps of the same program
 * under the user-mode emulator count, to the instruction (without -icount it
 * counts nothing, which is refused).
 *
 * Exits 3 on another architecture, or where the processor has no counter. */
#include "markers.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__arm__)

#if defined(__arm__)
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#endif

/* Whether the NUL-terminated text at `address` in the tracee is `expected`. */
static int tracee_text_is(pid_t pid, uintptr_t address, const char* expected)
{
    const size_t length = strlen(expected) + 1;
    for (size_t at = 0; at < length; at += sizeof(long)) {
        errno = 0;
        const long word = ptrace(PTRACE_PEEKDATA, pid, (void*)(address + at), NULL);
        if (errno != 0) {
            return 0;
        }
        const size_t n = length - at < sizeof word ? length - at : sizeof word;
        if (memcmp(&word, expected + at, n) != 0) {
            return 0;
        }
    }
    return 1;
}

/* Resumes the tracee with `request` and waits for its next stop of the
 * tracer's own (a system call or a step); a signal meant for the program is
 * handed on to it on the way. 0 when the program has ended. */
static int resume(pid_t pid, enum __ptrace_request request)
{
    int signal = 0;
    for (;;) {
        int status;
        if (ptrace(request, pid, NULL, (void*)(long)signal) != 0 || waitpid(pid, &status, 0) != pid) {
            perror("count_instructions: ptrace");
            exit(1);
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (WIFSIGNALED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "count_instructions: the program failed\n");
                exit(1);
            }
            return 0;
        }
        signal = WSTOPSIG(status);
        if (signal == (SIGTRAP | 0x80) || signal == SIGTRAP) {
            return 1;
        }
    }
}

/* Starts PROGRAM traced, stopped at its first instruction, its output
 * (the timing) sent to /dev/null; its pid. */
static pid_t start_traced(char** argv)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
        }
        ptrace(PTRACE_TRACEME, 0, NULL, NULL);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
        fprintf(stderr, "count_instructions: %s did not start\n", argv[0]);
        exit(1);
    }
    ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)(long)(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    return pid;
}

static int print_mean(unsigned long long total, unsigned long long windows)
{
    if (windows == 0) {
        fprintf(stderr, "count_instructions: no marked window (run the program with --mark)\n");
        return 1;
    }
    printf("%llu\n", (total + windows / 2) / windows);
    return 0;
}

#if defined(__arm__)

/* A counter of the user-space instructions of `pid`, stopped; -1 when the
 * processor has none. */
static int open_counter(pid_t pid)
{
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return (int)syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC);
}

int main(int argc, char** argv)
{
    if (argc < 2 || strcmp(argv[1], "--retired") == 0) {
        fprintf(stderr, "usage: %s PROGRAM ARGUMENT...\n", argv[0]);
        return 2;
    }
    const pid_t pid = start_traced(argv + 1);
    const int counter = open_counter(pid);
    if (counter < 0) {
        perror("count_instructions: no instruction counter");
        return 3;
    }
    unsigned long long total = 0, windows = 0;
    int counting = 0;
    /* From system call stop to system call stop. At an entry the ip
     * register holds 0, at an exit 1; r7 holds the call's number and ORIG_r0
     * its first argument. */
    while (resume(pid, PTRACE_SYSCALL)) {
        struct user_regs regs;
        ptrace(PTRACE_GETREGS, pid, NULL, &regs);
        if (regs.uregs[12] != 0 || regs.uregs[7] != SYS_access) {
            continue;
        }
        if (!counting && tracee_text_is(pid, regs.uregs[17], HARNESS_BEGIN)) {
            if (!resume(pid, PTRACE_SYSCALL)) { /* its exit */
                break;
            }
            ioctl(counter, PERF_EVENT_IOC_RESET, 0);
            ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
            counting = 1;
        } else if (counting && tracee_text_is(pid, regs.uregs[17], HARNESS_END)) {
            ioctl(counter, PERF_EVENT_IOC_DISABLE, 0);
            unsigned long long count = 0;
            if (read(counter, &count, sizeof count) != (ssize_t)sizeof count || count == 0) {
                fprintf(stderr,
                        "count_instructions: the processor counted no instructions (under qemu, give it -icount)\n");
                return 1;
            }
            total += count - 1; /* the end marker's own svc */
            ++windows;
            counting = 0;
        }
    }
    return print_mean(total, windows);
}

#else

int main(int argc, char** argv)
{
    const int retired = argc > 1 && strcmp(argv[1], "--retired") == 0;
    if (retired) {
        --argc;
        ++argv;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: %s [--retired] PROGRAM ARGUMENT...\n", argv[0]);
        return 2;
    }
    const pid_t pid = start_traced(argv + 1);
    unsigned long long total = 0, windows = 0;
    struct user_regs_struct regs;
    for (;;) {
        /* Outside a window: from system call stop to system call stop until
         * the entry of the begin marker, then to its exit. */
        int begun = 0;
        while (!begun) {
            if (!resume(pid, PTRACE_SYSCALL)) {
                goto done;
            }
            ptrace(PTRACE_GETREGS, pid, NULL, &regs);
            if (regs.orig_rax == SYS_access && regs.rax == (unsigned long long)-ENOSYS &&
                tracee_text_is(pid, regs.rdi, HARNESS_BEGIN)) {
                begun = resume(pid, PTRACE_SYSCALL); /* its exit */
                if (!begun) {
                    goto done;
                }
            }
        }
        /* Inside: one step at a time. A stop right after a system call
         * carries its number in orig_rax; a plain step's carries -1. A
         * string instruction that has iterations left stops where it
         * stands: a step that leaves the instruction pointer where the last
         * one left it is one more iteration of the same instruction. */
        unsigned long long steps = 0;
        unsigned long long at = regs.rip;
        for (;;) {
            if (!resume(pid, PTRACE_SINGLESTEP)) {
                goto done;
            }
            ptrace(PTRACE_GETREGS, pid, NULL, &regs);
            if (regs.orig_rax == SYS_access && tracee_text_is(pid, regs.rdi, HARNESS_END)) {
                break; /* the end marker: not counted */
            }
            if (!retired || regs.rip != at) {
                ++steps;
            }
            at = regs.rip;
        }
        total += steps;
        ++windows;
    }
done:
    return print_mean(total, windows);
}

#endif

#else

int main(void) { return 3; }

#endif
