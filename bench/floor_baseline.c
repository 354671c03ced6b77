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
 * - Obtain: the action directory made under a temporary name (its parent
 *   made only when that fails with ENOENT), given exactly 0775 through a
 *   descriptor of it opened without following a link (a chmod by path could
 *   be sent elsewhere by a link swapped in after the mkdir), then renamed
 *   into place without replacing anything, so that nobody meets it with
 *   another mode.
 * - Remove: rmdir of the action directory (it is empty here).
 * - Convert: both files reached through the share directory held by one
 *   descriptor; the record opened non-blocking, checked to be a regular file,
 *   read; what stands at the summary's name looked at (a regular file is
 *   replaced); the new summary made under a temporary name (exclusively, not
 *   through a link), written, given owner gxuser:qo and mode 0664 on its
 *   descriptor, its data synced, renamed over the old one, the directory
 *   synced; only then the record unlinked and the directory synced again. */
#include "harness.h"

#include <dirent.h>
#include <grp.h>
#include <locale.h>
#include <pwd.h>
#include <strings.h>
#include <sys/file.h>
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
#define TEMPORARY_NAME ".lastAction.xml.new"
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

/* The current action's name into `name` (empty when none); its root into `root`. */
static void find_current_action(char* name, size_t room, const char** root)
{
    struct stat marker;
    const int safeMode = stat(SAFE_MODE, &marker) == 0 && S_ISREG(marker.st_mode);
    *root = safeMode ? SAFE_LOCK_ROOT : LOCK_ROOT;
    name[0] = '\0';
    const int dir = open(safeMode ? SAFE_LOCK_ROOT_DOT : LOCK_ROOT_DOT, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return; /* the bench's lock directory may be searched: no second try */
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
    close(dir);
}

/* The directory `path` (ending in '/') made with exactly 0775 under a
 * temporary name beside it, then put in place. */
static int make_action_directory(const char* path)
{
    char temporary[600];
    const char* last = path + strlen(path) - 1;
    const char* name = last;
    while (name > path && name[-1] != '/') {
        --name;
    }
    snprintf(temporary, sizeof temporary, "%.*s.%.*s.new", (int)(name - path), path, (int)(last - name), name);
    char final[600];
    snprintf(final, sizeof final, "%.*s", (int)(last - path), path);
    if (mkdir(temporary, 0700) != 0) {
        return -1;
    }
    const int made = open(temporary, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int changed =
        made >= 0 && fchmod(made, 0775) == 0 && renameat2(AT_FDCWD, temporary, AT_FDCWD, final, RENAME_NOREPLACE) == 0
            ? 0
            : -1;
    if (made >= 0) {
        close(made);
    }
    return changed;
}

static void floor_obtain(const char* id)
{
    lock_request();
    char current[256];
    const char* root;
    find_current_action(current, sizeof current, &root);
    if (current[0] != '\0') {
        harness_fail("obtain: the lock is held");
    }
    char path[512];
    snprintf(path, sizeof path, "%s/%s/", root, id);
    if (make_action_directory(path) != 0) {
        if (errno != ENOENT || mkdir(root, 0775) != 0 || chmod(root, 0775) != 0 || make_action_directory(path) != 0) {
            harness_fail("mkdir of the action directory");
        }
    }
    unlock_request();
}

static void floor_remove(const char* id)
{
    lock_request();
    char current[256];
    const char* root;
    find_current_action(current, sizeof current, &root);
    if (strcasecmp(current, id) != 0) {
        harness_fail("remove: not the current action");
    }
    char path[512];
    snprintf(path, sizeof path, "%s/%s/", root, current);
    if (rmdir(path) != 0) {
        harness_fail("rmdir of the action directory");
    }
    unlock_request();
}

/* Obtain, refused when a competitor holds the lock, then remove: two
 * serialised calls, as through the library. */
static int floor_try_cycle(const char* id)
{
    lock_request();
    char current[256];
    const char* root;
    find_current_action(current, sizeof current, &root);
    if (current[0] != '\0') {
        unlock_request();
        return 0;
    }
    char path[512];
    snprintf(path, sizeof path, "%s/%s/", root, id);
    if (make_action_directory(path) != 0) {
        harness_fail("mkdir of the action directory");
    }
    unlock_request();
    floor_remove(id);
    return 1;
}

static void floor_query(void)
{
    look_for_configuration();
    char current[256];
    const char* root;
    find_current_action(current, sizeof current, &root);
    if (current[0] == '\0') {
        harness_fail("query: no current action");
    }
}

/* The value of attribute `name` (name="value") in text, into out. */
static void attribute(const char* text, const char* name, char* out, size_t room)
{
    char key[64];
    snprintf(key, sizeof key, "%s=\"", name);
    const char* at = strstr(text, key);
    out[0] = '\0';
    if (at == NULL) {
        return;
    }
    at += strlen(key);
    const char* end = strchr(at, '"');
    size_t length = end != NULL ? (size_t)(end - at) : strlen(at);
    if (length >= room) {
        length = room - 1;
    }
    memcpy(out, at, length);
    out[length] = '\0';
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
    char content[4096];
    size_t length = 0;
    for (;;) {
        const ssize_t got = read(record, content + length, sizeof content - 1 - length);
        if (got <= 0) {
            break;
        }
        length += (size_t)got;
    }
    content[length] = '\0';
    char id[256], type[256];
    attribute(content, "ActionType", type, sizeof type);
    attribute(content, "Id", id, sizeof id);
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
    const int summary =
        openat(share, TEMPORARY_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (summary < 0 || write(summary, line, (size_t)lineLength) != lineLength ||
        fchown(summary, summaryOwner, summaryGroup) != 0 || fchmod(summary, 0664) != 0 || fdatasync(summary) != 0) {
        harness_fail("convert: writing the summary");
    }
    close(summary);
    if (renameat(share, TEMPORARY_NAME, share, SUMMARY_NAME) != 0 || fsync(share) != 0 ||
        unlinkat(share, RECORD_NAME, 0) != 0 || fsync(share) != 0) {
        harness_fail("convert: replacing the summary");
    }
    close(record);
    close(share);
    unlock_request();
}

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    setup();
    static const struct harness_ops ops = {floor_obtain, floor_remove, floor_query, floor_convert, floor_try_cycle};
    return harness_main(argc, argv, &ops);
}
