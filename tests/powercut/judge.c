/* The judge of one power cut: compares what is on the remounted file system
 * with what the workload's log says was answered before the cut.
 *
 *   powercut-judge MODE ROOT LOG UID GID
 *
 * MODE library judges the lock and the conversion, wrong and right (the
 * controls) the conversion alone. ROOT is where the file system that was the
 * workload's root is mounted now; UID and GID the summary's owner and group.
 * Prints one line per finding ("finding KIND DETAIL"), per leftover hidden
 * temporary ("temporary PATH", not a finding) and a count of the log's calls;
 * exits 1 when there is a finding.
 *
 * The five changing calls are serialised by the library, but the workload's
 * processes run at once, so the order of two calls is known only when one
 * ended before the other started. Every rule therefore lets a call whose
 * place is unknown, or which was still running at the cut (started, never
 * answered), have come later, so that no correct run can fail:
 *   - a lock whose obtain answered 0 is there, with mode 0775 (and its
 *     holder directory, mode 0700), unless a removal (of that id, or forced)
 *     that may have changed something may have come after it;
 *   - after a removal answered 0 there is no lock, unless an obtain that may
 *     have made one may have come after it;
 *   - never two locks; whatever is there under a lock's name has mode 0775;
 *   - the summary, when there, is a whole line for a record that was written,
 *     owned by UID:GID with mode 0664;
 *   - a conversion answered 0 left its summary, or one of a record written
 *     after it started;
 *   - a record whose conversion answered 0 does not come back;
 *   - the record is gone only when the summary of the last record written
 *     is there.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_OPS 20000
#define MAX_LOCKS 16
#define HELD 0x800407E2u
#define INVALIDARG 0x80070057u

struct Op {
    int worker;
    unsigned sequence;
    char op[16];
    char arg[128];
    char extra[128];
    long long start;
    long long end; /* -1: running at the cut */
    unsigned result;
};

static struct Op ops[MAX_OPS];
static int opCount;
static int findings;
static const char* root;

static void Finding(const char* kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

#include <stdarg.h>

static void Finding(const char* kind, const char* format, ...)
{
    char detail[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    printf("finding %s %s\n", kind, detail);
    ++findings;
}

static struct Op* Find(int worker, unsigned sequence)
{
    for (int i = opCount - 1; i >= 0; --i) {
        if (ops[i].worker == worker && ops[i].sequence == sequence) {
            return &ops[i];
        }
    }
    return NULL;
}

static void ReadLog(const char* path)
{
    FILE* file = fopen(path, "re");
    if (file == NULL) {
        fprintf(stderr, "judge: %s: %s\n", path, strerror(errno));
        exit(2);
    }
    char line[1024];
    while (fgets(line, sizeof line, file) != NULL) {
        struct Op op = {0};
        if (line[0] == 'S' &&
            sscanf(line, "S %d %u %15s %127s %lld", &op.worker, &op.sequence, op.op, op.arg, &op.start) == 5) {
            if (opCount == MAX_OPS) {
                fprintf(stderr, "judge: more than %d calls in %s\n", MAX_OPS, path);
                exit(2);
            }
            op.end = -1;
            ops[opCount++] = op;
        } else if (line[0] == 'E' && sscanf(line, "E %d %u %15s %127s %x %127s %lld", &op.worker, &op.sequence, op.op,
                                            op.arg, &op.result, op.extra, &op.end) == 7) {
            struct Op* started = Find(op.worker, op.sequence);
            if (started == NULL || strcmp(started->op, op.op) != 0) {
                fprintf(stderr, "judge: %s: an answer without its start: %s", path, line);
                exit(2);
            }
            started->end = op.end;
            started->result = op.result;
            snprintf(started->extra, sizeof started->extra, "%s", op.extra);
        } else if (line[0] != '\0') {
            /* A line cut short: the process was killed inside its write. */
            fprintf(stderr, "judge: %s: ignored line %s", path, line);
        }
    }
    fclose(file);
}

static int Answered(const struct Op* op) { return op->end >= 0; }

/* Whether B may have run after A: B was running at the cut, or did not end
 * before A started. */
static int MayFollow(const struct Op* b, const struct Op* a) { return !Answered(b) || b->end > a->start; }

/* Whether a call may have changed the lock: answered 0, failed half-way
 * (an error other than "none" and "another's"/"held"), or still running. */
static int MayHaveChanged(const struct Op* op)
{
    if (!Answered(op)) {
        return 1;
    }
    return op->result != 1 && op->result != HELD && op->result != INVALIDARG;
}

static int IsRemoval(const struct Op* op) { return strcmp(op->op, "remove") == 0 || strcmp(op->op, "force") == 0; }

/* The obtain's id (ARG is id/h or id/-) and whether it asked for a holder. */
static void ObtainId(const struct Op* op, char* id, size_t size, int* holder)
{
    snprintf(id, size, "%s", op->arg);
    char* slash = strrchr(id, '/');
    *holder = slash != NULL && slash[1] == 'h';
    if (slash != NULL) {
        *slash = '\0';
    }
}

static void Printable(const char* text, char* out, size_t size)
{
    size_t n = 0;
    for (const char* at = text; *at != '\0' && n + 5 < size; ++at) {
        const unsigned char c = (unsigned char)*at;
        n += (size_t)snprintf(out + n, size - n, c > 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
    }
    out[n] = '\0';
}

/* Hidden entries of DIR (relative to the root), but those whose names begin
 * with IGNORE (the workload's own) and the lock directory itself. */
static void CountTemporaries(const char* dir, const char* ignore)
{
    char path[4096];
    snprintf(path, sizeof path, "%s%s", root, dir);
    DIR* listing = opendir(path);
    if (listing == NULL) {
        return;
    }
    for (struct dirent* entry; (entry = readdir(listing)) != NULL;) {
        const char* name = entry->d_name;
        if (name[0] != '.' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
            strcmp(name, ".trevix-action") == 0 || (ignore != NULL && strncmp(name, ignore, strlen(ignore)) == 0)) {
            continue;
        }
        printf("temporary %s/%s\n", strcmp(dir, "/") == 0 ? "" : dir, name);
    }
    closedir(listing);
}

static char locks[MAX_LOCKS][256];
static int lockCount;

static void JudgeLock(void)
{
    char path[8192];
    snprintf(path, sizeof path, "%s/.trevix-action", root);
    struct stat status;
    if (lstat(path, &status) == 0) {
        if (!S_ISDIR(status.st_mode)) {
            Finding("lock-directory", "/.trevix-action is not a directory (mode %o)", (unsigned)status.st_mode);
        } else if ((status.st_mode & 07777) != 0775) {
            Finding("lock-mode", "/.trevix-action has mode %04o", (unsigned)(status.st_mode & 07777));
        }
        DIR* listing = opendir(path);
        for (struct dirent* entry; listing != NULL && (entry = readdir(listing)) != NULL;) {
            if (entry->d_name[0] != '.' && lockCount < MAX_LOCKS) {
                snprintf(locks[lockCount++], sizeof locks[0], "%s", entry->d_name);
            }
        }
        if (listing != NULL) {
            closedir(listing);
        }
    }
    if (lockCount > 1) {
        Finding("two-locks", "%d locks: %s %s", lockCount, locks[0], locks[1]);
    }
    for (int i = 0; i < lockCount; ++i) {
        snprintf(path, sizeof path, "%s/.trevix-action/%.255s", root, locks[i]);
        if (lstat(path, &status) != 0 || !S_ISDIR(status.st_mode)) {
            Finding("lock-not-directory", "/.trevix-action/%s", locks[i]);
        } else if ((status.st_mode & 07777) != 0775) {
            Finding("lock-mode", "/.trevix-action/%s has mode %04o", locks[i], (unsigned)(status.st_mode & 07777));
        }
        char dir[512];
        snprintf(dir, sizeof dir, "/.trevix-action/%.255s", locks[i]);
        CountTemporaries(dir, NULL);
    }

    for (int i = 0; i < opCount; ++i) {
        const struct Op* obtain = &ops[i];
        if (strcmp(obtain->op, "obtain") != 0 || !Answered(obtain) || obtain->result != 0) {
            continue;
        }
        char id[128];
        int holder = 0;
        ObtainId(obtain, id, sizeof id, &holder);
        int removable = 0, emptiable = 0;
        for (int j = 0; j < opCount; ++j) {
            const struct Op* other = &ops[j];
            if (j == i || !MayHaveChanged(other) || !MayFollow(other, obtain)) {
                continue;
            }
            const int forId = strcasecmp(other->arg, id) == 0;
            if (strcmp(other->op, "force") == 0 || (strcmp(other->op, "remove") == 0 && forId)) {
                removable = emptiable = 1;
            } else if (strcmp(other->op, "contents") == 0 && forId) {
                emptiable = 1;
            }
        }
        int present = 0;
        for (int l = 0; l < lockCount; ++l) {
            present |= strcmp(locks[l], id) == 0;
        }
        if (!removable && !present) {
            Finding("lock-lost", "%s answered 0 by worker %d, no removal after it, is gone", id, obtain->worker);
        }
        if (holder && present && !emptiable) {
            struct stat status;
            snprintf(path, sizeof path, "%s/.trevix-action/%s/CustomActionLockHolder", root, id);
            if (lstat(path, &status) != 0 || !S_ISDIR(status.st_mode)) {
                Finding("holder-lost", "%s/CustomActionLockHolder of an obtain answered 0 is gone", id);
            } else if ((status.st_mode & 07777) != 0700) {
                Finding("holder-mode", "%s/CustomActionLockHolder has mode %04o", id,
                        (unsigned)(status.st_mode & 07777));
            }
        }
    }

    for (int i = 0; i < opCount && lockCount > 0; ++i) {
        const struct Op* removal = &ops[i];
        if (!IsRemoval(removal) || !Answered(removal) || removal->result != 0) {
            continue;
        }
        int recreatable = 0;
        for (int j = 0; j < opCount && !recreatable; ++j) {
            const struct Op* other = &ops[j];
            recreatable = strcmp(other->op, "obtain") == 0 && MayHaveChanged(other) && MayFollow(other, removal);
        }
        if (!recreatable) {
            Finding("removal-back", "%s %s answered 0 by worker %d, no obtain after it, but %s is there", removal->op,
                    removal->arg, removal->worker, locks[0]);
            break;
        }
    }
    CountTemporaries("/", NULL);
    CountTemporaries("/var/tmp", NULL);
    CountTemporaries("/var/tmp/velmar", NULL);
    CountTemporaries("/var/tmp/velmar/shared", NULL);
    CountTemporaries("/var/tmp/velmar/shared/mutex", NULL);
    CountTemporaries("/.trevix-action", NULL);
}

/* The Id of a record written by the workload, or 0. */
static unsigned RecordId(const char* text)
{
    unsigned id = 0;
    int end = 0;
    char expected[128];
    if (sscanf(text, "<Action Id=\"%u\"%n", &id, &end) != 1) {
        return 0;
    }
    snprintf(expected, sizeof expected, "<Action Id=\"%u\" ActionType=\"Install-%u\"/>\n", id, id);
    return strcmp(text, expected) == 0 ? id : 0;
}

/* The Id of a whole summary line, or 0. */
static unsigned SummaryId(const char* text)
{
    unsigned id = 0, typeId = 0;
    int afterType = 0;
    if (sscanf(text, "<Last Id=\"%u\" ActionType=\"Install-%u\" StopTime=\"%n", &id, &typeId, &afterType) != 2 ||
        afterType == 0 || id != typeId) {
        return 0;
    }
    const char* rest = strchr(text + afterType, '"');
    return rest != NULL && strcmp(rest, "\" Result=\"0\"/>\n") == 0 ? id : 0;
}

static int WasWritten(unsigned id)
{
    for (int i = 0; i < opCount; ++i) {
        if (strcmp(ops[i].op, "record") == 0 && strtoul(ops[i].arg, NULL, 10) == id) {
            return 1;
        }
    }
    return 0;
}

/* Reads ROOT + PATH: 1 and its text when it is there, 0 when it is not. */
static int ReadWhole(const char* path, char* text, size_t size, struct stat* status)
{
    char full[4096];
    snprintf(full, sizeof full, "%s%s", root, path);
    const int fd = open(full, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) {
            Finding("unreadable", "%s: %s", path, strerror(errno));
        }
        return 0;
    }
    fstat(fd, status);
    const ssize_t got = read(fd, text, size - 1);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    return 1;
}

static void JudgeConversion(unsigned uid, unsigned gid)
{
    char summary[1024], record[1024], shown[256];
    struct stat summaryStatus, recordStatus;
    const int haveSummary = ReadWhole("/etc/velmar/share/lastAction.xml", summary, sizeof summary, &summaryStatus);
    const int haveRecord = ReadWhole("/etc/velmar/share/currentAction.xml", record, sizeof record, &recordStatus);
    unsigned summaryId = 0;
    if (haveSummary) {
        summaryId = SummaryId(summary);
        if (summaryId == 0 || !WasWritten(summaryId)) {
            Printable(summary, shown, sizeof shown);
            Finding("summary-torn", "lastAction.xml holds \"%s\"", shown);
            summaryId = 0;
        }
        if (summaryStatus.st_uid != uid || summaryStatus.st_gid != gid || (summaryStatus.st_mode & 07777) != 0664 ||
            !S_ISREG(summaryStatus.st_mode)) {
            Finding("summary-owner-mode", "lastAction.xml is %u:%u %04o", (unsigned)summaryStatus.st_uid,
                    (unsigned)summaryStatus.st_gid, (unsigned)(summaryStatus.st_mode & 07777));
        }
    }
    unsigned recordId = 0;
    if (haveRecord) {
        recordId = RecordId(record);
        if (recordId == 0) {
            Printable(record, shown, sizeof shown);
            Finding("record-torn", "currentAction.xml holds \"%s\"", shown);
        }
    }

    int lost = 0;
    const struct Op* lastLost = NULL;
    for (int i = 0; i < opCount; ++i) {
        const struct Op* convert = &ops[i];
        if (strcmp(convert->op, "convert") != 0 || !Answered(convert) || convert->result != 0) {
            continue;
        }
        const unsigned consumed = (unsigned)strtoul(convert->extra + strlen("Install-"), NULL, 10);
        if (haveRecord && recordId == consumed) {
            Finding("record-back", "record %u, converted with answer 0 by worker %d, is back", consumed,
                    convert->worker);
        }
        int accepted = summaryId == consumed;
        for (int j = 0; j < opCount && !accepted && summaryId != 0; ++j) {
            accepted = strcmp(ops[j].op, "record") == 0 && strtoul(ops[j].arg, NULL, 10) == summaryId &&
                       MayFollow(&ops[j], convert);
        }
        if (!accepted) {
            ++lost;
            lastLost = convert;
        }
    }
    if (lost > 0) {
        Finding("conversion-lost",
                "%d conversions answered 0 lost, the last of record %s by worker %d; the summary is %s", lost,
                lastLost->extra, lastLost->worker, haveSummary ? (summaryId ? "older" : "not whole") : "missing");
    }

    if (!haveRecord) {
        /* Gone: then the summary is of a record that may have been the last
         * one written. */
        int anyWritten = 0, last = 0;
        for (int i = 0; i < opCount; ++i) {
            const struct Op* write = &ops[i];
            if (strcmp(write->op, "record") != 0) {
                continue;
            }
            const int written = Answered(write) && write->result == 0;
            anyWritten |= written;
            int superseded = 0;
            for (int j = 0; j < opCount && written && !superseded; ++j) {
                superseded = strcmp(ops[j].op, "record") == 0 && Answered(&ops[j]) && ops[j].result == 0 &&
                             ops[j].start > write->end;
            }
            if (!superseded && strtoul(write->arg, NULL, 10) == summaryId && summaryId != 0) {
                last = 1;
            }
        }
        if (anyWritten && !last) {
            Finding("record-gone-without-summary", "currentAction.xml is gone, the summary is %s",
                    haveSummary ? (summaryId ? "of an older record" : "not whole") : "missing");
        }
    }
    CountTemporaries("/etc/velmar", NULL);
    CountTemporaries("/etc/velmar/share", ".record-w");
}

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s library|wrong|right ROOT LOG UID GID\n", argv[0]);
        return 2;
    }
    root = argv[2];
    ReadLog(argv[3]);
    int answered = 0;
    for (int i = 0; i < opCount; ++i) {
        answered += Answered(&ops[i]);
    }
    printf("ops %d answered %d running %d\n", opCount, answered, opCount - answered);
    if (strcmp(argv[1], "library") == 0) {
        JudgeLock();
    }
    JudgeConversion((unsigned)strtoul(argv[4], NULL, 10), (unsigned)strtoul(argv[5], NULL, 10));
    return findings > 0 ? 1 : 0;
}
