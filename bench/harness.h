/* The measuring frame shared by the floor program (floor_baseline.c) and the
 * library driver (export_driver.cpp), so that both are timed, traced and
 * counted the same way:
 *
 *   PROGRAM obtain|remove|query|convert CALLS [--mark]
 *       makes CALLS measured calls after one warm-up call, each preceded by
 *       its unmeasured preparation, and prints the mean nanoseconds per call;
 *       with --mark every measured call lies between the marker system calls
 *       access(HARNESS_BEGIN) and access(HARNESS_END), for a tracer to count
 *       what lies between them.
 *   PROGRAM contended MILLISECONDS
 *       four processes loop obtain + remove with their own ids for that long;
 *       prints the lock cycles per second of all four together.
 *
 * Every measured call goes through harness_measured(), which callgrind can
 * count alone (--toggle-collect=harness_measured).
 *
 * Both programs run only inside the isolated view: they use the fixed paths. */
#ifndef HALVANE_BENCH_HARNESS_H
#define HALVANE_BENCH_HARNESS_H

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define HARNESS_BEGIN "/run/halvane-bench-begin"
#define HARNESS_END "/run/halvane-bench-end"
#define HARNESS_RECORD "/etc/velmar/share/currentAction.xml"
#define HARNESS_RECORD_TEXT "<Action Id=\"17\" ActionType=\"Install\" Origin=\"bench\"/>\n"

/* What a program under test supplies. Each function aborts on a result
 * other than the expected one, so that a broken run cannot pass for a fast one. */
struct harness_ops {
    void (*obtain)(const char* id);   /* the lock is free; obtain it */
    void (*remove)(const char* id);   /* the lock is held by id; remove it */
    void (*query)(void);              /* a lock is held; read its id */
    void (*convert)(void);            /* a one-line record exists; convert it */
    int (*try_cycle)(const char* id); /* obtain + remove; 0 when the lock was held */
};

static const struct harness_ops* harness_current;
static const char* harness_operation;

static void harness_call(void)
{
    const struct harness_ops* ops = harness_current;
    if (strcmp(harness_operation, "obtain") == 0) {
        ops->obtain("Bench");
    } else if (strcmp(harness_operation, "remove") == 0) {
        ops->remove("Bench");
    } else if (strcmp(harness_operation, "query") == 0) {
        ops->query();
    } else {
        ops->convert();
    }
}

/* The measured calls only (the warm-up call does not come through here). */
#ifdef __cplusplus
extern "C" {
#endif
__attribute__((noinline)) void harness_measured(void)
{
    harness_call();
    __asm__ volatile("" ::: "memory");
}
#ifdef __cplusplus
}
#endif

static void harness_fail(const char* what)
{
    fprintf(stderr, "bench: %s (errno %d)\n", what, errno);
    exit(1);
}

/* The share directory of the progress record; the shared directory of the
 * request lock is each program's own business. */
static void harness_make_directories(void)
{
    static const char* const dirs[] = {"/etc/velmar", "/etc/velmar/share"};
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        if (mkdir(dirs[i], 0755) != 0 && errno != EEXIST) {
            harness_fail(dirs[i]);
        }
    }
}

static void harness_write_record(void)
{
    const int fd = open(HARNESS_RECORD, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const size_t length = strlen(HARNESS_RECORD_TEXT);
    if (fd < 0 || write(fd, HARNESS_RECORD_TEXT, length) != (ssize_t)length || close(fd) != 0) {
        harness_fail("cannot write the progress record");
    }
}

/* Puts the state in place that the next measured call expects. */
static void harness_prepare(const char* operation, int first)
{
    const struct harness_ops* ops = harness_current;
    if (strcmp(operation, "remove") == 0) {
        ops->obtain("Bench");
    } else if (strcmp(operation, "query") == 0) {
        if (first) {
            ops->obtain("Bench");
        }
    } else if (strcmp(operation, "convert") == 0) {
        harness_write_record();
    }
}

static void harness_after(const char* operation)
{
    if (strcmp(operation, "obtain") == 0) {
        harness_current->remove("Bench");
    }
}

static double harness_now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

static int harness_contended(long milliseconds)
{
    enum { kProcesses = 4 };
    int pipes[kProcesses][2];
    pid_t pids[kProcesses];
    for (int i = 0; i < kProcesses; ++i) {
        if (pipe(pipes[i]) != 0) {
            harness_fail("pipe");
        }
        fflush(NULL);
        pids[i] = fork();
        if (pids[i] < 0) {
            harness_fail("fork");
        }
        if (pids[i] == 0) {
            char id[32];
            snprintf(id, sizeof id, "Competitor-%d", i);
            long cycles = 0;
            const double end = harness_now() + (double)milliseconds * 1e6;
            while (harness_now() < end) {
                cycles += harness_current->try_cycle(id);
            }
            if (write(pipes[i][1], &cycles, sizeof cycles) != (ssize_t)sizeof cycles) {
                _exit(1);
            }
            _exit(0);
        }
        close(pipes[i][1]);
    }
    long total = 0;
    int failed = 0;
    for (int i = 0; i < kProcesses; ++i) {
        long cycles = 0;
        if (read(pipes[i][0], &cycles, sizeof cycles) != (ssize_t)sizeof cycles) {
            failed = 1;
        }
        total += cycles;
        int status = 0;
        waitpid(pids[i], &status, 0);
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    if (failed) {
        harness_fail("a competing process failed");
    }
    printf("%.0f\n", (double)total * 1000.0 / (double)milliseconds);
    return 0;
}

static int harness_main(int argc, char** argv, const struct harness_ops* ops)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s obtain|remove|query|convert CALLS [--mark] | contended MILLISECONDS\n", argv[0]);
        return 2;
    }
    harness_current = ops;
    harness_operation = argv[1];
    const long count = strtol(argv[2], NULL, 10);
    const int mark = argc > 3 && strcmp(argv[3], "--mark") == 0;
    harness_make_directories();
    if (strcmp(argv[1], "contended") == 0) {
        return harness_contended(count);
    }
    if (strcmp(argv[1], "obtain") != 0 && strcmp(argv[1], "remove") != 0 && strcmp(argv[1], "query") != 0 &&
        strcmp(argv[1], "convert") != 0) {
        fprintf(stderr, "%s: unknown operation %s\n", argv[0], argv[1]);
        return 2;
    }
    double total = 0;
    for (long i = -1; i < count; ++i) {
        harness_prepare(argv[1], i == -1);
        if (mark && i >= 0) {
            access(HARNESS_BEGIN, F_OK);
        }
        const double start = harness_now();
        if (i >= 0) {
            harness_measured();
        } else {
            harness_call();
        }
        const double stop = harness_now();
        if (mark && i >= 0) {
            access(HARNESS_END, F_OK);
        }
        if (i >= 0) {
            total += stop - start;
        }
        harness_after(argv[1]);
    }
    if (strcmp(argv[1], "query") == 0) {
        ops->remove("Bench");
    }
    printf("%.1f\n", count > 0 ? total / (double)count : 0.0);
    return 0;
}

#endif
