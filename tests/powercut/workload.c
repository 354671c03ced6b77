/* One process of the power-cut workload: runs a random mix of the library's
 * changing calls for ever (until the guest's first process kills it at the
 * cut), and logs every call on descriptor 3, a file in the guest's memory:
 *
 *   S WORKER SEQ OP ARG NANOSECONDS                 before the call
 *   E WORKER SEQ OP ARG RESULT EXTRA NANOSECONDS    after it returned
 *
 * Times are CLOCK_MONOTONIC. OP is obtain (ARG id/h with a holder, id/-
 * without), remove (ARG the id asked for), force, contents (ARG the id),
 * record (the workload's own writing of the progress record, ARG its Id;
 * RESULT 0 once it is on the disk) or convert (EXTRA the action type it
 * answered). Each line is one write to a file opened for appending, so the
 * lines of the processes do not mix.
 *
 *   powercut-workload library WORKER SEED    the library's exports
 *   powercut-workload cost WORKER CALLS      what the changing calls cost
 *   powercut-controls wrong|right WORKER SEED  conversions only, by a control
 *
 * Every record has a unique Id, and its action type names it too, so that the
 * judge knows which record a conversion consumed.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "workload.h"

#ifdef POWERCUT_LIBRARY
#include <halvane/Halvane.h>
#endif

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define LOG_FD 3

static int worker;
static unsigned sequence;
static unsigned long long randomState;

static unsigned Random(unsigned below)
{
    randomState = randomState * 6364136223846793005ULL + 1442695040888963407ULL;
    return (unsigned)(randomState >> 33) % below;
}

/* A pause of up to 120 ms after each step, as callers have work of their own
 * between calls: without it the workload's own syncs of the record would
 * put every change of a call that does not sync on the disk within a few
 * milliseconds, and a power cut would almost never find one missing. */
static void Pause(void)
{
    struct timespec pause = {0, (long)Random(120000) * 1000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static long long Nanoseconds(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

static void Log(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (length <= 0 || length >= (int)sizeof line || write(LOG_FD, line, (size_t)length) != length) {
        fprintf(stderr, "workload %d: cannot log: %s\n", worker, strerror(errno));
        exit(1);
    }
}

static void Start(const char* op, const char* arg)
{
    Log("S %d %u %s %s %lld\n", worker, sequence, op, arg, Nanoseconds());
}

static void End(const char* op, const char* arg, unsigned result, const char* extra)
{
    Log("E %d %u %s %s %08X %s %lld\n", worker, sequence, op, arg, result, extra[0] ? extra : "-", Nanoseconds());
    ++sequence;
}

int SyncDirectory(const char* path)
{
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int synced = fsync(fd);
    close(fd);
    return synced;
}

/* The running action's progress record, written so that it is whole on the
 * disk when this returns 0: the record itself is not under test. */
static int WriteRecord(unsigned id)
{
    char temporary[128], text[128];
    snprintf(temporary, sizeof temporary, SHARE_DIR "/.record-w%d", worker);
    snprintf(text, sizeof text, "<Action Id=\"%u\" ActionType=\"Install-%u\"/>\n", id, id);
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    const int written = write(fd, text, strlen(text)) == (ssize_t)strlen(text) && fsync(fd) == 0;
    if (close(fd) != 0 || !written || rename(temporary, RECORD_PATH) != 0) {
        return -1;
    }
    return SyncDirectory(SHARE_DIR);
}

/* Holds the other workers off between writing a record and converting it,
 * with a lock on the shared log: the record's writer does not take the
 * library's request mutex, and a record written by another worker between
 * the conversion's reading and its removal of the record would be lost by
 * the workload itself, not by a power cut. */
static void Exclusive(int on)
{
    struct flock range = {.l_type = on ? F_WRLCK : F_UNLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1};
    while (fcntl(LOG_FD, F_SETLKW, &range) != 0) {
        if (errno != EINTR) {
            fprintf(stderr, "workload %d: lock the log: %s\n", worker, strerror(errno));
            exit(1);
        }
    }
}

static void ConvertOnce(Convert convert)
{
    Exclusive(1);
    const unsigned id = (unsigned)(worker + 1) * 1000000u + sequence;
    char arg[32];
    snprintf(arg, sizeof arg, "%u", id);
    Start("record", arg);
    const int written = WriteRecord(id);
    char error[32] = "";
    if (written != 0) {
        snprintf(error, sizeof error, "errno=%d", errno);
    }
    End("record", arg, written == 0 ? 0 : 1, error);
    if (written == 0) {
        char type[256] = "";
        Start("convert", "-");
        const unsigned result = convert(type, sizeof type);
        End("convert", "-", result, type);
    }
    Exclusive(0);
}

#ifdef POWERCUT_LIBRARY

/* The library's string objects: malloc'd buffers, terminated. */
static HalvaneNarrowString Narrow(const char* text)
{
    const size_t length = strlen(text);
    HalvaneNarrowString string;
    string.begin = malloc(length + 1);
    if (string.begin == NULL) {
        abort();
    }
    memcpy(string.begin, text, length + 1);
    string.end = string.begin + length;
    string.capacityEnd = string.end;
    return string;
}

static HalvaneWideString Wide(void)
{
    HalvaneWideString string;
    string.begin = calloc(1, sizeof(wchar_t));
    if (string.begin == NULL) {
        abort();
    }
    string.end = string.begin;
    string.capacityEnd = string.begin;
    return string;
}

static uint32_t LibraryConvert(char* type, size_t size)
{
    HalvaneNarrowString actionType = Narrow("");
    const uint32_t result = ConvertCurrentActionProgress(&actionType);
    snprintf(type, size, "%.*s", (int)(actionType.end - actionType.begin), actionType.begin);
    free(actionType.begin);
    return result;
}

/* The current action's id, or a made-up one (which the removal refuses). */
static void CurrentOrOther(char* id, size_t size)
{
    HalvaneNarrowString current = Narrow("");
    if (Random(5) != 0 && GetCurrentActionId(&current) == 0) {
        snprintf(id, size, "%.*s", (int)(current.end - current.begin), current.begin);
    } else {
        snprintf(id, size, "Z%dx%u", worker, sequence);
    }
    free(current.begin);
}

static void LibraryStep(void)
{
    const unsigned pick = Random(100);
    char id[128], arg[160];
    if (pick < 30) {
        const int holder = Random(2);
        snprintf(id, sizeof id, "A%dx%u", worker, sequence);
        snprintf(arg, sizeof arg, "%s/%s", id, holder ? "h" : "-");
        HalvaneNarrowString name = Narrow(id), holderName = Narrow(holder ? "Updater" : "");
        HalvaneWideString actionDir = Wide();
        Start("obtain", arg);
        const uint32_t result = ObtainActionLock(&name, &holderName, &actionDir);
        End("obtain", arg, result, "");
        free(name.begin);
        free(holderName.begin);
        free(actionDir.begin);
    } else if (pick < 55 || (pick >= 63 && pick < 85)) {
        const int contents = pick >= 63;
        CurrentOrOther(id, sizeof id);
        HalvaneNarrowString name = Narrow(id);
        Start(contents ? "contents" : "remove", id);
        const uint32_t result = contents ? RemoveActionContents(&name) : RemoveActionLock(&name);
        End(contents ? "contents" : "remove", id, result, "");
        free(name.begin);
    } else if (pick < 63) {
        Start("force", "-");
        const uint32_t result = ForceRemoveActionLock();
        End("force", "-", result, "");
    } else {
        ConvertOnce(LibraryConvert);
    }
}

/* What each changing call costs on the file system under test, its syncs
 * included: CALLS rounds of an obtain, a conversion (of a record written
 * just before it, not timed) and a removal; the mean nanoseconds per call of
 * each on standard output. */
static int MeasureCost(int calls)
{
    long long spent[3] = {0, 0, 0};
    for (int i = 0; i < calls; ++i) {
        HalvaneNarrowString name = Narrow("Cost"), holder = Narrow("");
        HalvaneWideString actionDir = Wide();
        long long start = Nanoseconds();
        const uint32_t obtained = ObtainActionLock(&name, &holder, &actionDir);
        spent[0] += Nanoseconds() - start;
        free(holder.begin);
        free(actionDir.begin);
        if (WriteRecord((unsigned)i + 1) != 0) {
            fprintf(stderr, "cost: the record: %s\n", strerror(errno));
            return 1;
        }
        char type[64];
        start = Nanoseconds();
        const uint32_t converted = LibraryConvert(type, sizeof type);
        spent[1] += Nanoseconds() - start;
        start = Nanoseconds();
        const uint32_t removed = RemoveActionLock(&name);
        spent[2] += Nanoseconds() - start;
        free(name.begin);
        if (obtained != 0 || converted != 0 || removed != 0) {
            fprintf(stderr, "cost: obtain %08X, convert %08X, remove %08X\n", obtained, converted, removed);
            return 1;
        }
    }
    printf("obtain %lld\nconvert %lld\nremove %lld\n", spent[0] / calls, spent[1] / calls, spent[2] / calls);
    return 0;
}

#else

static int correct;

static uint32_t ControlConvertHere(char* type, size_t size) { return ControlConvert(correct, type, size); }

#endif

/* The share directory the record lives in, made so that it lasts (the
 * library does not make it; the controls make it their own way). */
static int MakeShare(void)
{
#ifdef POWERCUT_LIBRARY
    static const char* const chain[] = {"/etc/velmar", SHARE_DIR};
    for (size_t i = 0; i < sizeof chain / sizeof chain[0]; ++i) {
        if (mkdir(chain[i], 0755) != 0 && errno != EEXIST) {
            return -1;
        }
        if (SyncDirectory(chain[i]) != 0 || SyncDirectory(i == 0 ? "/etc" : "/etc/velmar") != 0) {
            return -1;
        }
    }
    return 0;
#else
    return ControlMakeShareDirectory(correct);
#endif
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODE WORKER SEED\n", argv[0]);
        return 2;
    }
#ifdef POWERCUT_LIBRARY
    if (strcmp(argv[1], "cost") == 0) {
        worker = atoi(argv[2]);
        const int calls = atoi(argv[3]);
        return calls > 0 && MakeShare() == 0 ? MeasureCost(calls) : 2;
    }
    if (strcmp(argv[1], "library") != 0) {
        fprintf(stderr, "%s: mode %s: only library or cost\n", argv[0], argv[1]);
        return 2;
    }
#else
    if (strcmp(argv[1], "wrong") != 0 && strcmp(argv[1], "right") != 0) {
        fprintf(stderr, "%s: mode %s: wrong or right\n", argv[0], argv[1]);
        return 2;
    }
    correct = strcmp(argv[1], "right") == 0;
#endif
    worker = atoi(argv[2]);
    randomState = strtoull(argv[3], NULL, 10) + 1;
    Start("share", "-");
    const int made = MakeShare();
    char error[32] = "";
    if (made != 0) {
        snprintf(error, sizeof error, "errno=%d", errno);
    }
    End("share", "-", made == 0 ? 0 : 1, error);
    for (;;) {
#ifdef POWERCUT_LIBRARY
        LibraryStep();
#else
        ConvertOnce(ControlConvertHere);
#endif
        Pause();
    }
}
