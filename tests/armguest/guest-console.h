/* The console of a guest's first process, shared by the ARM guest's init
 * (guest-init.c) and the power-cut test's (tests/powercut/powercut-init.c):
 * lines that the host's runner finds by their prefix, and the way out. Define
 * GUEST_CONSOLE_PREFIX (a string literal) before including it. */
#ifndef GUEST_CONSOLE_H
#define GUEST_CONSOLE_H

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/reboot.h>
#include <unistd.h>

static void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Say(const char* format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    /* One write a line, so that the kernel's lines do not split ours. */
    dprintf(STDOUT_FILENO, GUEST_CONSOLE_PREFIX " %s\n", line);
}

static void PowerOff(void)
{
    sync();
    reboot(RB_POWER_OFF);
    _exit(1);
}

/* Says what failed and why (errno as it was at the call), and powers off. */
static void Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Fatal(const char* format, ...)
{
    char what[1024];
    const int error = errno;
    va_list args;
    va_start(args, format);
    vsnprintf(what, sizeof what, format, args);
    va_end(args);
    Say("fatal %s: %s", what, strerror(error));
    PowerOff();
}

#endif
