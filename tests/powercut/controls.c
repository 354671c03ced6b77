/* The two controls of the power-cut test: converters of the progress record
 * into the summary written in plain C, one in the order that lasts through a
 * power cut and one that does not, to show that the judge can pass and can
 * fail.
 *
 *   correct: the summary under a temporary name, owner and mode set on its
 *            descriptor, synced, renamed into place, the directory synced;
 *            only then the record removed and the directory synced again.
 *            Directories made the same way: under a temporary name, mode
 *            set, synced, renamed into place, the parent synced.
 *   wrong:   the record removed first, the summary rewritten in place, no
 *            sync at all; directories made with a plain mkdir.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include "workload.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static unsigned temporaryCount;

/* PATH's parent directory, into PARENT. */
static void Parent(const char* path, char* parent, size_t size)
{
    snprintf(parent, size, "%s", path);
    char* slash = strrchr(parent, '/');
    if (slash == parent) {
        slash[1] = '\0';
    } else if (slash != NULL) {
        *slash = '\0';
    }
}

static int MakeDirectoryCorrectly(const char* path)
{
    struct stat status;
    if (stat(path, &status) == 0) {
        return S_ISDIR(status.st_mode) ? 0 : (errno = ENOTDIR, -1);
    }
    char parent[256], temporary[300];
    Parent(path, parent, sizeof parent);
    snprintf(temporary, sizeof temporary, "%s/.%s.%d.%u.new", parent, strrchr(path, '/') + 1, (int)getpid(),
             temporaryCount++);
    if (mkdir(temporary, 0700) != 0 || chmod(temporary, 0755) != 0 || SyncDirectory(temporary) != 0) {
        return -1;
    }
    if (renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
        const int error = errno;
        rmdir(temporary);
        if (error != EEXIST) {
            errno = error;
            return -1;
        }
    }
    return SyncDirectory(parent);
}

int ControlMakeShareDirectory(int correct)
{
    static const char* const chain[] = {"/etc/velmar", SHARE_DIR};
    for (size_t i = 0; i < sizeof chain / sizeof chain[0]; ++i) {
        if (correct ? MakeDirectoryCorrectly(chain[i]) != 0 : (mkdir(chain[i], 0755) != 0 && errno != EEXIST)) {
            return -1;
        }
    }
    return 0;
}

/* The value of the attribute NAME="..." in TEXT, as the library finds it. */
static void Attribute(const char* text, const char* name, char* value, size_t size)
{
    char key[64];
    snprintf(key, sizeof key, "%s=\"", name);
    const char* at = strstr(text, key);
    value[0] = '\0';
    if (at != NULL) {
        at += strlen(key);
        const char* end = strchr(at, '"');
        snprintf(value, size, "%.*s", (int)(end ? (size_t)(end - at) : strlen(at)), at);
    }
}

static int WriteAll(int fd, const char* text)
{
    const size_t length = strlen(text);
    return write(fd, text, length) == (ssize_t)length ? 0 : -1;
}

uint32_t ControlConvert(int correct, char* type, size_t size)
{
    char text[1024];
    const int record = open(RECORD_PATH, O_RDONLY | O_CLOEXEC);
    if (record < 0) {
        return 1;
    }
    const ssize_t got = read(record, text, sizeof text - 1);
    close(record);
    if (got < 0) {
        return 0x80004005u;
    }
    text[got] = '\0';
    char id[256];
    Attribute(text, "Id", id, sizeof id);
    Attribute(text, "ActionType", type, size);

    char line[1024], stopTime[64];
    const time_t now = time(NULL);
    struct tm local;
    strftime(stopTime, sizeof stopTime, "%Y-%m-%d %H:%M:%S %Z", localtime_r(&now, &local));
    snprintf(line, sizeof line, "<Last Id=\"%s\" ActionType=\"%s\" StopTime=\"%s\" Result=\"%d\"/>\n", id, type,
             stopTime, type[0] == '\0');
    const struct passwd* user = getpwnam("gxuser");
    const struct group* group = getgrnam("qo");
    if (user == NULL || group == NULL) {
        return 0x80004005u;
    }

    if (!correct) {
        unlink(RECORD_PATH);
        if (id[0] == '\0') {
            return 0x80004005u;
        }
        const int fd = open(SUMMARY_PATH, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
        if (fd < 0) {
            return 0x80004005u;
        }
        const int ok = WriteAll(fd, line) == 0 && fchown(fd, user->pw_uid, group->gr_gid) == 0 && fchmod(fd, 0664) == 0;
        close(fd);
        return ok ? 0 : 0x80004005u;
    }

    if (id[0] == '\0') {
        unlink(RECORD_PATH);
        SyncDirectory(SHARE_DIR);
        return 0x80004005u;
    }
    char temporary[300];
    snprintf(temporary, sizeof temporary, SHARE_DIR "/.lastAction.xml.%d.%u.new", (int)getpid(), temporaryCount++);
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return 0x80004005u;
    }
    const int written = WriteAll(fd, line) == 0 && fchown(fd, user->pw_uid, group->gr_gid) == 0 &&
                        fchmod(fd, 0664) == 0 && fsync(fd) == 0;
    if (close(fd) != 0 || !written || rename(temporary, SUMMARY_PATH) != 0) {
        unlink(temporary);
        return 0x80004005u;
    }
    if (SyncDirectory(SHARE_DIR) != 0 || unlink(RECORD_PATH) != 0 || SyncDirectory(SHARE_DIR) != 0) {
        return 0x80004005u;
    }
    return 0;
}
