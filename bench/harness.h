/* The measuring frame shared by the floor program (floor_baseline.c), the
 * library driver (export_driver.cpp) and the trace driver (trace_driver.cpp),
 * so that all are timed, traced and counted the same way:
 *
 *   PROGRAM OPERATION CALLS [--mark | --peak]
 *       makes CALLS measured calls after one warm-up call, each preceded by
 *       its unmeasured preparation, and prints the mean nanoseconds per call;
 *       with --mark every measured call lies between the marker system calls
 *       access(HARNESS_BEGIN) and access(HARNESS_END), for a tracer to count
 *       what lies between them; with --peak it prints instead the largest
 *       resident-memory peak of one call above the resident size just before
 *       it, in KiB (the kernel's high-water mark, reset before each call
 *       through /proc/self/clear_refs).
 *   PROGRAM contended[:PROCESSES] MILLISECONDS
 *       PROCESSES processes (default 4, at most 64) loop obtain + remove
 *       with their own ids for that long; prints the successful cycles per
 *       second of all of them together, then the serialised calls per second
 *       (a refused obtain is one call, a cycle two).
 *
 * Operations (a program answers 3 for one it does not offer):
 *   obtain             the lock is free; obtain it
 *   remove[:FILES]     remove the lock whose directory holds FILES files
 *   contents:FILES     empty the held lock's directory of FILES files
 *   query[:FILES]      read the id of the held lock, with FILES regular
 *                      files beside its directory in the lock directory
 *                      (named so that they sort after the lock's)
 *   convert[:BYTES]    convert a progress record: one line, or BYTES bytes
 *                      of step lines with the two attributes at their end
 *                      (the search goes through the whole record)
 *   trace              one trace statement: a detail line and its
 *                      thread-and-time line, to the log file
 *   tracedquery        query with every severity bit on (its trace lines
 *                      go to the log file); the library's own, compared
 *                      with its query with tracing off
 *
 * Every measured call goes through harness_measured(), which callgrind can
 * count alone (--toggle-collect=harness_measured).
 *
 * All programs run only inside the isolated view: they use the fixed paths. */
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

#include "markers.h"

#define HARNESS_RECORD "/etc/velmar/share/currentAction.xml"
#define HARNESS_RECORD_TEXT "<Action Id=\"17\" ActionType=\"Install\" Origin=\"bench\"/>\n"
#define HARNESS_TRACE_CONFIGURATION "/etc/velmar/share/swdiag.ini"
#define HARNESS_LOG_DIRECTORY "/etc/velmar/share/qosyslog"
#define HARNESS_LOCK_DIRECTORY "/.trevix-action"
#define HARNESS_ACTION_DIRECTORY HARNESS_LOCK_DIRECTORY "/Bench"

/* What a program under test supplies; a null member is an operation it does
 * not offer. Each function aborts on a result other than the expected one,
 * so that a broken run cannot pass for a fast one. */
struct harness_ops {
    void (*obtain)(const char* id);   /* the lock is free; obtain it */
    void (*remove)(const char* id);   /* the lock is held by id; remove it */
    void (*contents)(const char* id); /* the lock is held by id; empty it */
    void (*query)(void);              /* a lock is held; read its id */
    void (*convert)(void);            /* a record exists; convert it */
    void (*trace)(void);              /* the writer is open; one statement */
    int (*try_cycle)(const char* id); /* obtain + remove; 0 when the lock was held */
};

enum harness_operation {
    kHarnessObtain,
    kHarnessRemove,
    kHarnessContents,
    kHarnessQuery,
    kHarnessConvert,
    kHarnessTrace,
    kHarnessTracedQuery,
};

static const struct harness_ops* harness_current;
static enum harness_operation harness_operation;
/* FILES of remove/contents, BYTES of convert (0: the one-line record). */
static long harness_parameter;
static char* harness_record;
static size_t harness_record_length;

static void harness_fail(const char* what)
{
    fprintf(stderr, "bench: %s (errno %d)\n", what, errno);
    exit(1);
}

static void harness_call(void)
{
    const struct harness_ops* ops = harness_current;
    switch (harness_operation) {
    case kHarnessObtain:
        ops->obtain("Bench");
        break;
    case kHarnessRemove:
        ops->remove("Bench");
        break;
    case kHarnessContents:
        ops->contents("Bench");
        break;
    case kHarnessQuery:
    case kHarnessTracedQuery:
        ops->query();
        break;
    case kHarnessConvert:
        ops->convert();
        break;
    case kHarnessTrace:
        ops->trace();
        break;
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

static void harness_write_file(const char* path, const char* text, size_t length)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        harness_fail(path);
    }
    for (size_t done = 0; done < length;) {
        const ssize_t written = write(fd, text + done, length - done);
        if (written <= 0) {
            harness_fail(path);
        }
        done += (size_t)written;
    }
    if (close(fd) != 0) {
        harness_fail(path);
    }
}

/* The record of `bytes` bytes: step lines, then the element that holds Id
 * and ActionType, padded with blanks to the exact size. */
static void harness_build_record(long bytes)
{
    static const char tail[] = "<Result Id=\"17\" ActionType=\"Install\"/>\n</Action>\n";
    static const char head[] = "<Action Progress=\"100\">\n";
    if (bytes == 0) {
        harness_record = strdup(HARNESS_RECORD_TEXT);
        harness_record_length = strlen(HARNESS_RECORD_TEXT);
        return;
    }
    const size_t size = (size_t)bytes;
    if (size < sizeof head + sizeof tail) {
        fprintf(stderr, "bench: a record needs at least %zu bytes\n", sizeof head + sizeof tail);
        exit(2);
    }
    harness_record = (char*)malloc(size + 1);
    if (harness_record == NULL) {
        harness_fail("no memory for the record");
    }
    size_t at = sizeof head - 1;
    memcpy(harness_record, head, at);
    const size_t end = size - (sizeof tail - 1);
    for (long step = 0; at < end; ++step) {
        char line[96];
        const int length = snprintf(line, sizeof line, "  <Step Name=\"step %ld\" State=\"done\"/>\n", step);
        const size_t room = end - at;
        if ((size_t)length <= room) {
            memcpy(harness_record + at, line, (size_t)length);
            at += (size_t)length;
        } else {
            memset(harness_record + at, ' ', room - 1);
            harness_record[end - 1] = '\n';
            at = end;
        }
    }
    memcpy(harness_record + at, tail, sizeof tail);
    harness_record_length = size;
}

/* The path of the i-th bench file in `directory`; the names sort after
 * "Bench" in every collation. */
static void harness_file_path(char* path, size_t room, const char* directory, long i)
{
    snprintf(path, room, "%s/file-%05ld", directory, i);
}

/* FILES empty files in `directory`. */
static void harness_fill_directory(const char* directory, long files)
{
    char path[128];
    for (long i = 0; i < files; ++i) {
        harness_file_path(path, sizeof path, directory, i);
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || close(fd) != 0) {
            harness_fail(path);
        }
    }
}

/* Removes what harness_fill_directory made. */
static void harness_empty_directory(const char* directory, long files)
{
    char path[128];
    for (long i = 0; i < files; ++i) {
        harness_file_path(path, sizeof path, directory, i);
        if (unlink(path) != 0) {
            harness_fail(path);
        }
    }
}

/* Tracing with every severity bit, to the shared log directory. */
static void harness_configure_tracing(void)
{
    static const char text[] = "[hvn]\nSeverity=4294967295\nTarget=1\n";
    if (mkdir(HARNESS_LOG_DIRECTORY, 01777) != 0 && errno != EEXIST) {
        harness_fail(HARNESS_LOG_DIRECTORY);
    }
    harness_write_file(HARNESS_TRACE_CONFIGURATION, text, sizeof text - 1);
}

/* Puts the state in place that the next measured call expects. */
static void harness_prepare(int first)
{
    const struct harness_ops* ops = harness_current;
    switch (harness_operation) {
    case kHarnessRemove:
        ops->obtain("Bench");
        harness_fill_directory(HARNESS_ACTION_DIRECTORY, harness_parameter);
        break;
    case kHarnessContents:
        if (first) {
            ops->obtain("Bench");
        }
        harness_fill_directory(HARNESS_ACTION_DIRECTORY, harness_parameter);
        break;
    case kHarnessQuery:
        if (first) {
            ops->obtain("Bench");
            harness_fill_directory(HARNESS_LOCK_DIRECTORY, harness_parameter);
        }
        break;
    case kHarnessTracedQuery:
        if (first) {
            harness_configure_tracing();
            ops->obtain("Bench");
        }
        break;
    case kHarnessConvert:
        harness_write_file(HARNESS_RECORD, harness_record, harness_record_length);
        break;
    case kHarnessObtain:
    case kHarnessTrace:
        break;
    }
}

static void harness_after(void)
{
    if (harness_operation == kHarnessObtain) {
        harness_current->remove("Bench");
    }
}

static void harness_finish(void)
{
    if (harness_operation == kHarnessQuery || harness_operation == kHarnessTracedQuery ||
        harness_operation == kHarnessContents) {
        harness_current->remove("Bench");
    }
    if (harness_operation == kHarnessQuery) {
        harness_empty_directory(HARNESS_LOCK_DIRECTORY, harness_parameter);
    }
    /* The next program of the run starts without a configuration. */
    if (harness_operation == kHarnessTracedQuery && unlink(HARNESS_TRACE_CONFIGURATION) != 0) {
        harness_fail(HARNESS_TRACE_CONFIGURATION);
    }
}

static double harness_now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e9 + (double)now.tv_nsec;
}

/* A field of /proc/self/status in KiB ("VmRSS", "VmHWM"). */
static long harness_status_kib(const char* field)
{
    FILE* status = fopen("/proc/self/status", "re");
    if (status == NULL) {
        harness_fail("/proc/self/status");
    }
    char line[256];
    long value = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            value = strtol(line + length + 1, NULL, 10);
            break;
        }
    }
    fclose(status);
    if (value < 0) {
        harness_fail(field);
    }
    return value;
}

/* Resets the high-water mark to the present resident size, which it returns. */
static long harness_reset_peak(void)
{
    const int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "5", 1) != 1 || close(fd) != 0) {
        harness_fail("/proc/self/clear_refs");
    }
    return harness_status_kib("VmRSS");
}

static int harness_contended(int processes, long milliseconds)
{
    enum { kMostProcesses = 64 };
    int pipes[kMostProcesses][2];
    pid_t pids[kMostProcesses];
    if (processes < 1 || processes > kMostProcesses) {
        fprintf(stderr, "bench: 1 to %d contending processes, not %d\n", kMostProcesses, processes);
        exit(2);
    }
    for (int i = 0; i < processes; ++i) {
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
            long counts[2] = {0, 0}; /* cycles, calls */
            const double end = harness_now() + (double)milliseconds * 1e6;
            while (harness_now() < end) {
                const int cycled = harness_current->try_cycle(id);
                counts[0] += cycled;
                counts[1] += 1 + cycled;
            }
            if (write(pipes[i][1], counts, sizeof counts) != (ssize_t)sizeof counts) {
                _exit(1);
            }
            _exit(0);
        }
        close(pipes[i][1]);
    }
    long cycles = 0;
    long calls = 0;
    int failed = 0;
    for (int i = 0; i < processes; ++i) {
        long counts[2] = {0, 0};
        if (read(pipes[i][0], counts, sizeof counts) != (ssize_t)sizeof counts) {
            failed = 1;
        }
        cycles += counts[0];
        calls += counts[1];
        int status = 0;
        waitpid(pids[i], &status, 0);
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    if (failed) {
        harness_fail("a competing process failed");
    }
    printf("%.0f %.0f\n", (double)cycles * 1000.0 / (double)milliseconds,
           (double)calls * 1000.0 / (double)milliseconds);
    return 0;
}

/* The operation named by `text` (with its ":PARAMETER"); 0 when known. */
static int harness_parse_operation(const char* text)
{
    static const struct {
        const char* name;
        enum harness_operation operation;
        int takesParameter; /* 1 may, 2 must */
    } known[] = {
        {"obtain", kHarnessObtain, 0},           {"remove", kHarnessRemove, 1},
        {"contents", kHarnessContents, 2},       {"query", kHarnessQuery, 1},
        {"convert", kHarnessConvert, 1},         {"trace", kHarnessTrace, 0},
        {"tracedquery", kHarnessTracedQuery, 0},
    };
    const char* colon = strchr(text, ':');
    const size_t length = colon != NULL ? (size_t)(colon - text) : strlen(text);
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
        if (strlen(known[i].name) != length || strncmp(known[i].name, text, length) != 0) {
            continue;
        }
        if ((colon != NULL && known[i].takesParameter == 0) || (colon == NULL && known[i].takesParameter == 2)) {
            return -1;
        }
        harness_operation = known[i].operation;
        harness_parameter = colon != NULL ? strtol(colon + 1, NULL, 10) : 0;
        return harness_parameter >= 0 ? 0 : -1;
    }
    return -1;
}

static int harness_offers(const struct harness_ops* ops)
{
    switch (harness_operation) {
    case kHarnessObtain:
        return ops->obtain != NULL && ops->remove != NULL;
    case kHarnessRemove:
        return ops->obtain != NULL && ops->remove != NULL;
    case kHarnessContents:
        return ops->obtain != NULL && ops->remove != NULL && ops->contents != NULL;
    case kHarnessQuery:
    case kHarnessTracedQuery:
        return ops->obtain != NULL && ops->remove != NULL && ops->query != NULL;
    case kHarnessConvert:
        return ops->convert != NULL;
    case kHarnessTrace:
        return ops->trace != NULL;
    }
    return 0;
}

static int harness_main(int argc, char** argv, const struct harness_ops* ops)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s OPERATION CALLS [--mark | --peak] | contended[:PROCESSES] MILLISECONDS\n", argv[0]);
        return 2;
    }
    harness_current = ops;
    const long count = strtol(argv[2], NULL, 10);
    const int mark = argc > 3 && strcmp(argv[3], "--mark") == 0;
    const int peak = argc > 3 && strcmp(argv[3], "--peak") == 0;
    harness_make_directories();
    if (strncmp(argv[1], "contended", 9) == 0 && (argv[1][9] == '\0' || argv[1][9] == ':')) {
        if (ops->try_cycle == NULL) {
            return 3;
        }
        return harness_contended(argv[1][9] == ':' ? atoi(argv[1] + 10) : 4, count);
    }
    if (harness_parse_operation(argv[1]) != 0) {
        fprintf(stderr, "%s: unknown operation %s\n", argv[0], argv[1]);
        return 2;
    }
    if (!harness_offers(ops)) {
        return 3;
    }
    if (harness_operation == kHarnessConvert) {
        harness_build_record(harness_parameter);
    }
    double total = 0;
    long largestPeak = 0;
    for (long i = -1; i < count; ++i) {
        harness_prepare(i == -1);
        long base = 0;
        if (peak && i >= 0) {
            base = harness_reset_peak();
        }
        /* The markers lie right around the call (inside the timing, whose
         * results a marked run does not use), so that an instruction counter
         * (count_instructions.c) sees little more than the call. */
        const double start = harness_now();
        if (mark && i >= 0) {
            access(HARNESS_BEGIN, F_OK);
        }
        if (i >= 0) {
            harness_measured();
        } else {
            harness_call();
        }
        if (mark && i >= 0) {
            access(HARNESS_END, F_OK);
        }
        const double stop = harness_now();
        if (peak && i >= 0) {
            const long above = harness_status_kib("VmHWM") - base;
            largestPeak = above > largestPeak ? above : largestPeak;
        }
        if (i >= 0) {
            total += stop - start;
        }
        harness_after();
    }
    harness_finish();
    if (peak) {
        printf("%ld\n", largestPeak);
    } else {
        printf("%.1f\n", count > 0 ? total / (double)count : 0.0);
    }
    return 0;
}

#endif
