/* The floor: each operation of the library done with only the system work
 * its behaviour needs, in plain C, for bench/run-baseline to compare the
 * library with. Same command line as the library driver (harness.h).
 *
 * - The tracer's configuration: every export of a process that has none looks
 *   for "swdiag.ini" once (a stat), so that a configuration put in place
 *   later takes effect at the next export; the bench runs without one.
 * - The request lock: the lock file stays open; after flock, the path must
 *   still name the locked file (same device and inode, link count > 0).
 * - The current action: the safe-mode marker test, then the lock directory
 *   read through one descriptor; the first name in strcoll order (names
 *   beginning with '.' skipped) is the action when it is a directory. The
 *   directory is opened through its "." entry, which succeeds only when it may
 *   be searched: only then does an entry listed as a directory count without
 *   a stat (in a directory that may only be read, the stat that tells a
 *   directory fails, and there is no current action).
 * - Durability: every change answered is on the device first. What is made
 *   is made under an unguessable hidden name (64 bits of getrandom), given
 *   its mode (and owner) on its descriptor, fsynced, renamed into place and
 *   the directory fsynced; a removal is followed by an fsync of the
 *   directory that held it.
 * - Obtain: the action directory made so in the lock directory held by the
 *   lookup's descriptor, given exactly 0775 through a descriptor of it
 *   opened without following a link, renamed into place without replacing
 *   anything, so that nobody meets it with another mode.
 * - Remove: rmdir of the action directory; when it is not empty, its
 *   entries unlinked through its descriptor as the listing returns them (the
 *   files of the bench; no order: the floor needs none), then the rmdir
 *   again, then the lock directory synced. Contents: the entries unlinked,
 *   without the rmdir.
 * - Convert: both files reached through the share directory held by one
 *   descriptor; the record opened non-blocking, checked to be a regular file,
 *   read whole into one buffer of its size, the two attributes found in the
 *   bytes as read; what stands at the summary's name looked at (a regular
 *   file is replaced); the share directory listed for leftover temporaries;
 *   the new summary made under a temporary name (exclusively, not through a
 *   link), written, given owner gxuser:qo and mode 0664 on its descriptor,
 *   fsynced, renamed over the old one, the directory synced; only then the
 *   record unlinked and the directory synced again.
 * - Trace: one statement, its message line and thread-and-time line built
 *   in one buffer and appended with one write under the log file's flock
 *   (the lock of every process writing that file), the threads of the
 *   process kept apart by a mutex; the file opened at the first statement
 *   without following a link, non-blocking, checked to be a regular file
 *   with one name. */
#include "harness.h"

#include <dirent.h>
#include <grp.h>
#include <locale.h>
#include <pthread.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/syscall.h>

#define LOCK_FILE "/var/tmp/velmar/shared/mutex/HalvaneRequestReady"
#define SAFE_MODE "/etc/velmar/safemode"
#define LOCK_ROOT "/.trevix-action"
#define SAFE_LOCK_ROOT "/mnt/userfs/.trevix-action"
#define LOCK_ROOT_DOT LOCK_ROOT "/."
#define SAFE_LOCK_ROOT_DOT SAFE_LOCK_ROOT "/."
#define SHARE "/etc/velmar/share"
#define RECORD_NAME "currentAction.xml"
#define SUMMARY_NAME "lastAction.xml"
#define TRACE_CONFIGURATION "/etc/velmar/share/swdiag.ini"

static int lockFd = -1;
static uid_t summaryOwner;
static gid_t summaryGroup;

static int open_lock_file(void) { return open(LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666); }

static void setup(void)
{
    static const char* const dirs[] = {"/var/tmp/velmar", "/var/tmp/velmar/shared", "/var/tmp/velmar/shared/mutex"};
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        if (mkdir(dirs[i], 01777) != 0 && errno != EEXIST) {
            harness_fail(dirs[i]);
        }
    }
    const struct passwd* user = getpwnam("gxuser");
    const struct group* group = getgrnam("qo");
    if (user == NULL || group == NULL) {
        harness_fail("no account gxuser or group qo");
    }
    summaryOwner = user->pw_uid;
    summaryGroup = group->gr_gid;
}

/* Called first by every operation, as by every export. */
static void look_for_configuration(void)
{
    struct stat configuration;
    if (stat(TRACE_CONFIGURATION, &configuration) == 0) {
        harness_fail("the bench runs without a tracer configuration");
    }
}

static void lock_request(void)
{
    look_for_configuration();
    for (;;) {
        if (lockFd < 0 && (lockFd = open_lock_file()) < 0) {
            harness_fail("cannot open the request lock file");
        }
        while (flock(lockFd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                harness_fail("flock");
            }
        }
        struct stat locked, named;
        if (fstat(lockFd, &locked) != 0) {
            harness_fail("fstat of the lock file");
        }
        if (stat(LOCK_FILE, &named) == 0 && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino &&
            locked.st_nlink > 0) {
            return;
        }
        close(lockFd); /* replaced under us: lock the file the path names now */
        lockFd = -1;
    }
}

static void unlock_request(void) { flock(lockFd, LOCK_UN); }

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

/* The current action's name into `name` (empty when none); its root into
 * `root`. The lock directory's descriptor, which the caller closes, or -1. */
static int find_current_action(char* name, size_t room, const char** root)
{
    struct stat marker;
    const int safeMode = stat(SAFE_MODE, &marker) == 0 && S_ISREG(marker.st_mode);
    *root = safeMode ? SAFE_LOCK_ROOT : LOCK_ROOT;
    name[0] = '\0';
    const int dir = open(safeMode ? SAFE_LOCK_ROOT_DOT : LOCK_ROOT_DOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return -1; /* the bench's lock directory may be searched: no second try */
    }
    char buffer[4096];
    unsigned char type = DT_UNKNOWN;
    for (;;) {
        const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (long at = 0; at < got;) {
            const struct linux_dirent64* entry = (const struct linux_dirent64*)(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] == '.' || strlen(entry->d_name) >= room) {
                continue;
            }
            if (name[0] == '\0' || strcoll(entry->d_name, name) < 0) {
                strcpy(name, entry->d_name);
                type = entry->d_type;
            }
        }
    }
    if (name[0] != '\0' && type != DT_DIR) {
        struct stat st;
        if (type != DT_UNKNOWN && type != DT_LNK) {
            name[0] = '\0';
        } else if (fstatat(dir, name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) {
            name[0] = '\0';
        }
    }
    return dir;
}

/* A hidden name that nobody can guess, as publications use. */
static void temporary_name(char* out, size_t room)
{
    unsigned long long word = 0;
    if (getrandom(&word, sizeof word, GRND_INSECURE) != (ssize_t)sizeof word) {
        harness_fail("getrandom");
    }
    snprintf(out, room, ".~tmp.%016llx", word);
}

/* The directory `name` made in `parent` with exactly 0775 under a temporary
 * name beside it, synced, put in place, and `parent` synced. */
static int make_action_directory(int parent, const char* name)
{
    char temporary[64];
    temporary_name(temporary, sizeof temporary);
    if (mkdirat(parent, temporary, 0700) != 0) {
        return -1;
    }
    const int made = openat(parent, temporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int changed = made >= 0 && fchmod(made, 0775) == 0 && fsync(made) == 0 &&
                                renameat2(parent, temporary, parent, name, RENAME_NOREPLACE) == 0 && fsync(parent) == 0
                            ? 0
                            : -1;
    if (made >= 0) {
        close(made);
    }
    return changed;
}

/* The lock directory's descriptor from the lookup, or the lock directory
 * made when the lookup found none (the first obtain of a run). */
static int lock_directory(int dir, const char* root)
{
    if (dir >= 0) {
        return dir;
    }
    if ((mkdir(root, 0775) != 0 && errno != EEXIST) || chmod(root, 0775) != 0) {
        harness_fail("mkdir of the lock directory");
    }
    return open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

static void floor_obtain(const char* id)
{
    lock_request();
    char current[256];
    const char* root;
    const int dir = find_current_action(current, sizeof current, &root);
    if (current[0] != '\0') {
        harness_fail("obtain: the lock is held");
    }
    const int parent = lock_directory(dir, root);
    if (parent < 0 || make_action_directory(parent, id) != 0) {
        harness_fail("mkdir of the action directory");
    }
    close(parent);
    unlock_request();
}

/* Unlinks every entry of the directory `path` (files only, as the bench
 * makes them) through its descriptor. */
static void remove_entries(const char* path)
{
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        harness_fail("open of the action directory");
    }
    char buffer[32768];
    for (;;) {
        const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got < 0) {
            harness_fail("listing of the action directory");
        }
        if (got == 0) {
            break;
        }
        for (long at = 0; at < got;) {
            const struct linux_dirent64* entry = (const struct linux_dirent64*)(buffer + at);
            at += entry->d_reclen;
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            if (unlinkat(dir, entry->d_name, 0) != 0) {
                harness_fail("unlink in the action directory");
            }
        }
    }
    close(dir);
}

static void floor_remove_or_empty(const char* id, int removeSelf)
{
    lock_request();
    char current[256];
    const char* root;
    const int dir = find_current_action(current, sizeof current, &root);
    if (strcasecmp(current, id) != 0) {
        harness_fail("remove: not the current action");
    }
    char path[512];
    snprintf(path, sizeof path, "%s/%s/", root, current);
    if (removeSelf && unlinkat(dir, current, AT_REMOVEDIR) == 0) {
        if (fsync(dir) != 0) { /* it was empty; its removal lasts */
            harness_fail("fsync of the lock directory");
        }
        close(dir);
        unlock_request();
        return;
    }
    if (removeSelf && errno != ENOTEMPTY && errno != EEXIST) {
        harness_fail("rmdir of the action directory");
    }
    remove_entries(path);
    if (removeSelf && (unlinkat(dir, current, AT_REMOVEDIR) != 0 || fsync(dir) != 0)) {
        harness_fail("rmdir of the action directory");
    }
    close(dir);
    unlock_request();
}

static void floor_remove(const char* id) { floor_remove_or_empty(id, 1); }

static void floor_contents(const char* id) { floor_remove_or_empty(id, 0); }

/* Obtain, refused when a competitor holds the lock, then remove: two
 * serialised calls, as through the library. */
static int floor_try_cycle(const char* id)
{
    lock_request();
    char current[256];
    const char* root;
    const int dir = find_current_action(current, sizeof current, &root);
    if (current[0] != '\0') {
        close(dir);
        unlock_request();
        return 0;
    }
    const int parent = lock_directory(dir, root);
    if (parent < 0 || make_action_directory(parent, id) != 0) {
        harness_fail("mkdir of the action directory");
    }
    close(parent);
    unlock_request();
    floor_remove(id);
    return 1;
}

static void floor_query(void)
{
    look_for_configuration();
    char current[256];
    const char* root;
    const int dir = find_current_action(current, sizeof current, &root);
    if (current[0] == '\0') {
        harness_fail("query: no current action");
    }
    close(dir);
}

/* The value of attribute `name` (name="value", its first occurrence) in the
 * `length` bytes of text, into out. */
static void attribute(const char* text, size_t length, const char* name, char* out, size_t room)
{
    char key[64];
    const int keyLength = snprintf(key, sizeof key, "%s=\"", name);
    const char* at = memmem(text, length, key, (size_t)keyLength);
    out[0] = '\0';
    if (at == NULL) {
        return;
    }
    at += keyLength;
    const char* textEnd = text + length;
    const char* end = memchr(at, '"', (size_t)(textEnd - at));
    size_t valueLength = (size_t)((end != NULL ? end : textEnd) - at);
    if (valueLength >= room) {
        valueLength = room - 1;
    }
    memcpy(out, at, valueLength);
    out[valueLength] = '\0';
}

static void floor_convert(void)
{
    lock_request();
    const int share = open(SHARE, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int record = openat(share, RECORD_NAME, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (record < 0 || fstat(record, &st) != 0 || !S_ISREG(st.st_mode)) {
        harness_fail("convert: no progress record");
    }
    size_t room = (size_t)st.st_size + 1;
    char* content = malloc(room);
    size_t length = 0;
    for (;;) {
        if (content == NULL) {
            harness_fail("convert: no memory");
        }
        const ssize_t got = read(record, content + length, room - length);
        if (got <= 0) {
            break;
        }
        length += (size_t)got;
        if (length == room) { /* it grew meanwhile */
            room *= 2;
            content = realloc(content, room);
        }
    }
    char id[256], type[256];
    attribute(content, length, "ActionType", type, sizeof type);
    attribute(content, length, "Id", id, sizeof id);
    free(content);
    if (id[0] == '\0') {
        harness_fail("convert: no Id");
    }
    char stamp[128];
    const time_t now = time(NULL);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %Z", &local);
    char line[1024];
    const int lineLength =
        snprintf(line, sizeof line, "<Last Id=\"%s\" ActionType=\"%s\" StopTime=\"%s\" Result=\"%d\"/>\n", id, type,
                 stamp, type[0] == '\0');
    if (fstatat(share, SUMMARY_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0 ? errno != ENOENT : !S_ISREG(st.st_mode)) {
        harness_fail("convert: the summary is no regular file");
    }
    /* Leftover temporaries of dead makers looked for, as before every
     * publication of the summary. */
    const int listed = openat(share, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char entries[4096];
    while (listed >= 0 && syscall(SYS_getdents64, listed, entries, sizeof entries) > 0) {
    }
    close(listed);
    char temporary[64];
    temporary_name(temporary, sizeof temporary);
    const int summary = openat(share, temporary, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (summary < 0 || write(summary, line, (size_t)lineLength) != lineLength ||
        fchown(summary, summaryOwner, summaryGroup) != 0 || fchmod(summary, 0664) != 0 || fsync(summary) != 0) {
        harness_fail("convert: writing the summary");
    }
    if (renameat(share, temporary, share, SUMMARY_NAME) != 0 || fsync(share) != 0 ||
        unlinkat(share, RECORD_NAME, 0) != 0 || fsync(share) != 0) {
        harness_fail("convert: replacing the summary");
    }
    close(summary);
    close(record);
    close(share);
    unlock_request();
}

static pthread_mutex_t traceLock = PTHREAD_MUTEX_INITIALIZER;
static int logFd = -1;

static void open_log_file(void)
{
    if (mkdir(HARNESS_LOG_DIRECTORY, 01777) != 0 && errno != EEXIST) {
        harness_fail(HARNESS_LOG_DIRECTORY);
    }
    char name[128];
    snprintf(name, sizeof name, HARNESS_LOG_DIRECTORY "/floor-%08lX.log", (unsigned long)getpid());
    logFd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat st;
    if (logFd < 0 || fstat(logFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        harness_fail("cannot open the log file");
    }
}

/* One line of at most 2047 bytes and its '\n' at `at`. */
static size_t trace_line(char* buffer, size_t at, const char* format, const char* a, const char* b)
{
    const int length = snprintf(buffer + at, 2048, format, a, b);
    const size_t kept = length < 0 ? 0 : (size_t)length > 2047 ? 2047 : (size_t)length;
    buffer[at + kept] = '\n';
    return at + kept + 1;
}

static void floor_trace(void)
{
    pthread_mutex_lock(&traceLock);
    if (logFd < 0) {
        open_log_file();
    }
    char thread[32];
    snprintf(thread, sizeof thread, "%lX", (unsigned long)pthread_self());
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    const size_t stampLength = strftime(stamp, sizeof stamp, "%Y%m%d %H%M%S", &local);
    snprintf(stamp + stampLength, sizeof stamp - stampLength, "%s%03ld", localeconv()->decimal_point,
             now.tv_nsec / 1000000);
    char lines[4096];
    size_t used = trace_line(lines, 0, "%s%s", "  ", "ActionDir: /.trevix-action/Bench/");
    char threadAndTime[128];
    snprintf(threadAndTime, sizeof threadAndTime, "  Thread = 0x%s, Time = %s", thread, stamp);
    used = trace_line(lines, used, "%s%s", threadAndTime, "");
    const int locked = flock(logFd, LOCK_EX) == 0;
    if (write(logFd, lines, used) != (ssize_t)used) {
        harness_fail("write of the log file");
    }
    if (locked) {
        flock(logFd, LOCK_UN);
    }
    pthread_mutex_unlock(&traceLock);
}

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "tracedquery") == 0) {
        return 3; /* the library's own comparison, with tracing off */
    }
    setlocale(LC_ALL, "");
    setup();
    static const struct harness_ops ops = {floor_obtain,  floor_remove, floor_contents, floor_query,
                                           floor_convert, floor_trace,  floor_try_cycle};
    return harness_main(argc, argv, &ops);
}
