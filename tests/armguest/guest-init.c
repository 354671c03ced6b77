/* The first process of the test guest (tests/armguest/run-guest boots it as
 * the initramfs's /init): prepares the guest, runs every test program of the
 * manifest once per setting named on the kernel command line, each in a
 * private view of the file system like tests/sandbox/run-isolated builds on
 * the host, reports on the console and powers the guest off.
 *
 * Built static, with 64-bit time and file offsets: past January 2038 this
 * is the one program that must keep working to run the others, and a
 * 32-bit-time stat fails with EOVERFLOW on every file made after it.
 *
 * Kernel command line:
 *   halvane.settings=NAME,...   distribution | unprotected | past2038
 *     distribution: every fs.protected_* = 1, as the distribution's kernel
 *     (links) and service manager (FIFOs, regular files) set them;
 *     unprotected: every fs.protected_* = 0; past2038: as distribution, with
 *     the clock set to June 2039
 *   halvane.jobs=N              test programs at once (default 1)
 *   halvane.only=NAME,...       only these tests of the manifest
 *
 * Console lines for the host, each beginning with "@@guest ":
 *   kernel RELEASE MACHINE
 *   setting NAME fs.protected_symlinks=V ... clock=SECONDS
 *   result SETTING TEST pass|fail|timeout STATUS SECONDS
 *   output SETTING TEST      (the failed test's output follows, then)
 *   end-output
 *   report SETTING TEST      (the output of a test whose manifest entry says
 *                             "report", passed or failed; then end-output)
 *   skipped SETTING TEST CASE   (a case of a passed test that skipped itself)
 *   not-run SETTING TEST REASON (the manifest says it cannot run there)
 *   done SETTING PASSED FAILED SECONDS
 *   finished
 */
#define _GNU_SOURCE
#define GUEST_CONSOLE_PREFIX "@@guest"
#include "guest-console.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

_Static_assert(sizeof(time_t) == 8, "the guest runner must be built with 64-bit time");

#define MANIFEST "/armguest/manifest"
#define OVERLAY_MODULE "/armguest/overlay.ko"
#define LOG_DIR "/tmp/armguest-logs"
/* The initramfs's own /tmp, which the guest's tmpfs on /tmp hides: a kept
 * tree below /tmp (a checkout or build tree there) is reached through it. */
#define INITRAMFS_TMP "/armguest/initramfs-tmp"
#define MAX_TESTS 128
#define MAX_ARGS 16
#define MAX_ENV 16
#define MAX_JOBS 16
#define TEST_TIMEOUT_SECONDS 600
/* Monday 6 June 2039 12:00:00 UTC: past 2^31 seconds, and with a summer
 * time offset in the zones the tests set. */
#define PAST_2038_SECONDS 2190974400LL

static const char* const kProtected[] = {"protected_symlinks", "protected_hardlinks", "protected_fifos",
                                         "protected_regular"};
enum { kProtectedCount = sizeof kProtected / sizeof kProtected[0] };

struct Test {
    char* name;
    char* dir;
    char* args[MAX_ARGS + 1];
    char* env[MAX_ENV + 1];
    char* notIn; /* settings it cannot run in, with the reason after a blank */
    int report;  /* its output is printed whether it passed or not */
    int argCount;
    int envCount;
};

struct Job {
    pid_t pid;
    int test;
    struct timespec start;
};

static struct Test tests[MAX_TESTS];
static int testCount;
/* Whether the clock is past 2038: the programs of TIME32_BIN, which Debian
 * builds with 32-bit time, are then left off the views' PATH, so that a test
 * that would use one takes its own way as where it is not installed. */
#define TIME32_BIN "/usr/lib/armguest/time32/bin"
static int pastTime32;
/* The lines of /etc/halvane-guest-kept (written by run-guest). */
static char keptTrees[4096];

static void MustMount(const char* source, const char* target, const char* type, unsigned long flags,
                      const char* options)
{
    if (mount(source, target, type, flags, options) != 0) {
        char what[512];
        snprintf(what, sizeof what, "mount %s on %s", type ? type : source, target);
        Fatal("%s", what);
    }
}

static void WriteFile(const char* path, const char* text, mode_t mode)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text) || close(fd) != 0) {
        Fatal("%s", path);
    }
}

static int ReadSysctl(const char* name)
{
    char path[128], text[32] = "";
    snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
    FILE* file = fopen(path, "re");
    if (file == NULL) {
        return -1;
    }
    const int got = fgets(text, sizeof text, file) != NULL;
    fclose(file);
    return got ? atoi(text) : -1;
}

static void WriteSysctl(const char* name, int value)
{
    char path[128], text[16];
    snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
    snprintf(text, sizeof text, "%d\n", value);
    WriteFile(path, text, 0644);
}

static double SecondsSince(const struct timespec* start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* The manifest, made on the host from ctest's list: blocks of
 *   test NAME / dir PATH / env NAME=VALUE... / arg ARG... / [report] / end */
static void ReadManifest(void)
{
    FILE* file = fopen(MANIFEST, "re");
    if (file == NULL) {
        Fatal("%s", MANIFEST);
    }
    char line[4096];
    struct Test* current = NULL;
    while (fgets(line, sizeof line, file) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        char* value = strchr(line, ' ');
        if (value != NULL) {
            *value++ = '\0';
        }
        if (strcmp(line, "test") == 0 && value != NULL && testCount < MAX_TESTS) {
            current = &tests[testCount++];
            current->name = strdup(value);
        } else if (current == NULL) {
            continue;
        } else if (strcmp(line, "dir") == 0 && value != NULL) {
            current->dir = strdup(value);
        } else if (strcmp(line, "arg") == 0 && value != NULL && current->argCount < MAX_ARGS) {
            current->args[current->argCount++] = strdup(value);
        } else if (strcmp(line, "env") == 0 && value != NULL && current->envCount < MAX_ENV) {
            current->env[current->envCount++] = strdup(value);
        } else if (strcmp(line, "not-in") == 0 && value != NULL) {
            current->notIn = strdup(value);
        } else if (strcmp(line, "report") == 0) {
            current->report = 1;
        } else if (strcmp(line, "end") == 0) {
            current = NULL;
        }
    }
    fclose(file);
}

/* The value of NAME=... on the kernel command line, or NULL. */
static char* CommandLineValue(const char* name)
{
    static char line[4096];
    FILE* file = fopen("/proc/cmdline", "re");
    if (file == NULL || fgets(line, sizeof line, file) == NULL) {
        Fatal("/proc/cmdline");
    }
    fclose(file);
    const size_t length = strlen(name);
    for (char* word = strtok(line, " \n"); word != NULL; word = strtok(NULL, " \n")) {
        if (strncmp(word, name, length) == 0 && word[length] == '=') {
            return strdup(word + length + 1);
        }
    }
    return NULL;
}

static int ListContains(const char* list, const char* name)
{
    const size_t length = strlen(name);
    for (const char* at = list; at != NULL && *at != '\0';) {
        const char* comma = strchr(at, ',');
        const size_t wordLength = comma ? (size_t)(comma - at) : strlen(at);
        if (wordLength == length && strncmp(at, name, length) == 0) {
            return 1;
        }
        at = comma ? comma + 1 : NULL;
    }
    return 0;
}

/* What every view shares, made once in the guest's own root: the accounts
 * the tests expect (as tests/sandbox/run-isolated writes them), their homes,
 * and the file system's plain layout. The library's fixed paths are absent,
 * except /mnt/userfs as an empty directory. */
static void ReadKeptTrees(void)
{
    FILE* file = fopen("/etc/halvane-guest-kept", "re");
    if (file == NULL) {
        Fatal("/etc/halvane-guest-kept");
    }
    const size_t got = fread(keptTrees, 1, sizeof keptTrees - 1, file);
    keptTrees[got] = '\0';
    fclose(file);
}

static void PrepareGuest(void)
{
    ReadKeptTrees();
    WriteFile("/etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "gxuser:x:4101:4101:default account:/home/gxuser:/bin/sh\n"
              "halvanetest:x:4103:4103:unprivileged test user:/home/halvanetest:/bin/sh\n",
              0644);
    WriteFile("/etc/group",
              "root:x:0:\n"
              "gxuser:x:4101:\n"
              "qo:x:4102:gxuser\n"
              "halvanetest:x:4103:\n",
              0644);
    WriteFile("/etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\n", 0644);
    const struct {
        const char* path;
        mode_t mode;
        uid_t owner;
    } dirs[] = {
        {"/root", 0700, 0},
        {"/home", 0755, 0},
        {"/home/gxuser", 0755, 4101},
        {"/home/halvanetest", 0755, 4103},
        {"/mnt", 0755, 0},
        {"/mnt/userfs", 0755, 0},
        {"/var", 0755, 0},
        {"/var/tmp", 01777, 0},
        {"/run", 0755, 0},
        {LOG_DIR, 0755, 0},
    };
    /* A folder that the initramfs holds already keeps its mode: run-guest
     * made it with the host's, opened as the host's view opens it (a 0700
     * /root above a checkout there can be searched by others). */
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        if (mkdir(dirs[i].path, dirs[i].mode) != 0) {
            if (errno != EEXIST) {
                Fatal("%s", dirs[i].path);
            }
            continue;
        }
        if (chown(dirs[i].path, dirs[i].owner, dirs[i].owner) != 0 || chmod(dirs[i].path, dirs[i].mode) != 0) {
            Fatal("%s", dirs[i].path);
        }
    }
}

static void LoadOverlayModule(void)
{
    const int fd = open(OVERLAY_MODULE, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fatal(OVERLAY_MODULE);
    }
    if (syscall(SYS_finit_module, fd, "", 0) != 0 && errno != EEXIST) {
        Fatal("finit_module overlay");
    }
    close(fd);
}

/* Links for busybox's applets, where no program of that name is installed. */
static void InstallBusyboxLinks(void)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/busybox", "busybox", "--install", "-s", (char*)NULL);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) {
        errno = 0;
        Fatal("busybox --install");
    }
}

/* Makes the folders of PATH after its first SKIP characters, which exist,
 * with mode 0755; 0 or -1 with errno. */
static int MakeFolders(char* path, size_t skip)
{
    for (char* slash = strchr(path + skip + 1, '/');; slash = strchr(slash + 1, '/')) {
        if (slash != NULL) {
            *slash = '\0';
        }
        const int made = mkdir(path, 0755) == 0 || errno == EEXIST;
        if (slash == NULL) {
            return made ? 0 : -1;
        }
        *slash = '/';
        if (!made) {
            return -1;
        }
    }
}

/* Inside the new mount, IPC and PID namespaces, as their PID 1: builds the
 * view under STAGE, starts the test in it, reaps everything and exits with
 * the test's status. Any failure to build the view exits 125. */
static void RunInView(const struct Test* test, const char* stage)
{
    char path[2048], upper[128], work[128], root[128];
#define VIEW_CHECK(call, what)                                               \
    do {                                                                     \
        if ((call) != 0) {                                                   \
            dprintf(STDERR_FILENO, "view: %s: %s\n", what, strerror(errno)); \
            _exit(125);                                                      \
        }                                                                    \
    } while (0)
    VIEW_CHECK(mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL), "private /");
    VIEW_CHECK(mkdir(stage, 0700), stage);
    VIEW_CHECK(mount("halvane-view", stage, "tmpfs", 0, "mode=0755"), "stage tmpfs");
    snprintf(upper, sizeof upper, "%s/upper", stage);
    snprintf(work, sizeof work, "%s/work", stage);
    snprintf(root, sizeof root, "%s/root", stage);
    VIEW_CHECK(mkdir(upper, 0755) | mkdir(work, 0755) | mkdir(root, 0755), "stage directories");
    char options[2048];
    snprintf(options, sizeof options, "lowerdir=/,upperdir=%s,workdir=%s", upper, work);
    VIEW_CHECK(mount("halvane-view", root, "overlay", 0, options), "overlay over /");
    snprintf(path, sizeof path, "%s/proc", root);
    VIEW_CHECK(mount("proc", path, "proc", 0, NULL), "proc");
    snprintf(path, sizeof path, "%s/dev", root);
    VIEW_CHECK(mount("/dev", path, NULL, MS_BIND | MS_REC, NULL), "/dev");
    snprintf(path, sizeof path, "%s/dev/shm", root);
    if (mkdir(path, 01777) != 0 && errno != EEXIST) {
        VIEW_CHECK(-1, "/dev/shm");
    }
    VIEW_CHECK(mount("tmpfs", path, "tmpfs", 0, "mode=1777"), "/dev/shm");
    snprintf(path, sizeof path, "%s/sys", root);
    VIEW_CHECK(mount("/sys", path, NULL, MS_BIND | MS_REC, NULL), "/sys");
    snprintf(path, sizeof path, "%s/tmp", root);
    VIEW_CHECK(mount("tmpfs", path, "tmpfs", 0, "mode=1777"), "/tmp");
    /* The kept trees below /tmp, bound back at their paths in the fresh
     * /tmp, live, as the host's view binds them. */
    for (const char* line = keptTrees; *line != '\0';) {
        const size_t length = strcspn(line, "\n");
        if (length > strlen("/tmp/") && strncmp(line, "/tmp/", strlen("/tmp/")) == 0) {
            char tree[1024], source[1100];
            snprintf(tree, sizeof tree, "%.*s", (int)length, line);
            snprintf(source, sizeof source, INITRAMFS_TMP "%s", tree + strlen("/tmp"));
            snprintf(path, sizeof path, "%s%s", root, tree);
            VIEW_CHECK(MakeFolders(path, strlen(root) + strlen("/tmp")), path);
            VIEW_CHECK(mount(source, path, NULL, MS_BIND | MS_REC, NULL), tree);
        }
        line += length + (line[length] == '\n');
    }

    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char token[96];
    snprintf(token, sizeof token, "%lld%09ld-%s", (long long)now.tv_sec, now.tv_nsec, stage + strlen("/tmp/"));
    snprintf(path, sizeof path, "%s/run/halvane-isolated-view", root);
    char line[128];
    snprintf(line, sizeof line, "%s\n", token);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    VIEW_CHECK(fd < 0 || write(fd, line, strlen(line)) != (ssize_t)strlen(line) || close(fd) != 0, path);
    VIEW_CHECK(chmod(path, 0644), path);

    /* The trees every view keeps visible, listed where the tests look. */
    snprintf(path, sizeof path, "%s/run/halvane-view-kept", root);
    const int keptFd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    VIEW_CHECK(keptFd < 0 || write(keptFd, keptTrees, strlen(keptTrees)) != (ssize_t)strlen(keptTrees) ||
                   close(keptFd) != 0,
               path);
    VIEW_CHECK(chmod(path, 0644), path);

    char* env[MAX_ENV + 8];
    int count = 0;
    char tokenVariable[160];
    snprintf(tokenVariable, sizeof tokenVariable, "HALVANE_ISOLATED_VIEW=%s", token);
    env[count++] = pastTime32 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                              : "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:" TIME32_BIN;
    env[count++] = "HOME=/root";
    env[count++] = "LOGNAME=root";
    env[count++] = "USER=root";
    env[count++] = tokenVariable;
    for (int i = 0; i < test->envCount; ++i) {
        env[count++] = test->env[i];
    }
    env[count] = NULL;

    const pid_t child = fork();
    VIEW_CHECK(child < 0, "fork");
    if (child == 0) {
        VIEW_CHECK(chroot(root), "chroot");
        VIEW_CHECK(chdir(test->dir ? test->dir : "/"), test->dir ? test->dir : "/");
        execve(test->args[0], test->args, env);
        dprintf(STDERR_FILENO, "view: %s: %s\n", test->args[0], strerror(errno));
        _exit(127);
    }
    /* PID 1 of the namespace: every orphan of the test ends up here. */
    for (;;) {
        int status = 0;
        const pid_t done = wait(&status);
        if (done == child) {
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (done < 0 && errno != EINTR) {
            _exit(125);
        }
    }
#undef VIEW_CHECK
}

static pid_t StartTest(const char* setting, int index)
{
    const struct Test* test = &tests[index];
    char log[512];
    snprintf(log, sizeof log, LOG_DIR "/%s-%s.log", setting, test->name);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    const int fd = open(log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
        _exit(125);
    }
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0) {
        _exit(125);
    }
    setsid();
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0) {
        dprintf(STDERR_FILENO, "view: unshare: %s\n", strerror(errno));
        _exit(125);
    }
    /* In the guest's shared /tmp, which the view's fresh /tmp hides. */
    char stage[64];
    snprintf(stage, sizeof stage, "/tmp/halvane-view.%d", (int)getpid());
    const pid_t inner = fork();
    if (inner == 0) {
        RunInView(test, stage);
    }
    int status = 0;
    if (inner < 0 || waitpid(inner, &status, 0) != inner) {
        _exit(125);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

static void PrintLog(const char* kind, const char* setting, const char* name)
{
    char log[512];
    snprintf(log, sizeof log, LOG_DIR "/%s-%s.log", setting, name);
    Say("%s %s %s", kind, setting, name);
    FILE* file = fopen(log, "re");
    if (file != NULL) {
        char buffer[4096];
        size_t got;
        while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
            if (write(STDOUT_FILENO, buffer, got) < 0) {
                break;
            }
        }
        fclose(file);
    }
    Say("end-output");
}

/* The cases that a passed test skipped, from GoogleTest's summary lines. */
static void PrintSkipped(const char* setting, const char* name)
{
    char log[512];
    snprintf(log, sizeof log, LOG_DIR "/%s-%s.log", setting, name);
    FILE* file = fopen(log, "re");
    if (file == NULL) {
        return;
    }
    char line[1024];
    while (fgets(line, sizeof line, file) != NULL) {
        static const char kMark[] = "[  SKIPPED ] ";
        if (strncmp(line, kMark, strlen(kMark)) == 0 && strchr(line + strlen(kMark), '.') != NULL &&
            strstr(line, " ms)") == NULL) {
            line[strcspn(line, "\n")] = '\0';
            Say("skipped %s %s %s", setting, name, line + strlen(kMark));
        }
    }
    fclose(file);
}

static void ApplySetting(const char* setting)
{
    for (int i = 0; i < kProtectedCount; ++i) {
        WriteSysctl(kProtected[i], strcmp(setting, "unprotected") == 0 ? 0 : 1);
    }
    pastTime32 = strcmp(setting, "past2038") == 0;
    if (pastTime32) {
        const struct timespec later = {.tv_sec = PAST_2038_SECONDS, .tv_nsec = 0};
        if (clock_settime(CLOCK_REALTIME, &later) != 0) {
            Fatal("clock_settime");
        }
    }
    char values[256] = "";
    for (int i = 0; i < kProtectedCount; ++i) {
        char one[64];
        snprintf(one, sizeof one, " fs.%s=%d", kProtected[i], ReadSysctl(kProtected[i]));
        strncat(values, one, sizeof values - strlen(values) - 1);
    }
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    Say("setting %s%s clock=%lld", setting, values, (long long)now.tv_sec);
}

static void RunSetting(const char* setting, const char* only, int jobs)
{
    struct Job running[MAX_JOBS];
    int runningCount = 0, next = 0, passed = 0, failed = 0;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        while (runningCount < jobs && next < testCount) {
            const int index = next++;
            if (only != NULL && !ListContains(only, tests[index].name)) {
                continue;
            }
            const char* notIn = tests[index].notIn;
            if (notIn != NULL) {
                const char* reason = strchr(notIn, ' ');
                char list[256];
                snprintf(list, sizeof list, "%.*s", reason ? (int)(reason - notIn) : (int)strlen(notIn), notIn);
                if (ListContains(list, setting)) {
                    Say("not-run %s %s%s", setting, tests[index].name, reason ? reason : "");
                    continue;
                }
            }
            struct Job* job = &running[runningCount++];
            job->test = index;
            clock_gettime(CLOCK_MONOTONIC, &job->start);
            job->pid = StartTest(setting, index);
            if (job->pid < 0) {
                Fatal("fork");
            }
        }
        if (runningCount == 0) {
            break;
        }
        int status = 0;
        const pid_t done = waitpid(-1, &status, WNOHANG);
        if (done <= 0) {
            for (int j = 0; j < runningCount; ++j) {
                if (SecondsSince(&running[j].start) > TEST_TIMEOUT_SECONDS) {
                    /* The namespace's PID 1 dies with its session leader's
                     * kill, and every process of the view with it. */
                    kill(-running[j].pid, SIGKILL);
                }
            }
            const struct timespec pause = {0, 20 * 1000 * 1000};
            nanosleep(&pause, NULL);
            continue;
        }
        for (int j = 0; j < runningCount; ++j) {
            if (running[j].pid != done) {
                continue;
            }
            const struct Test* test = &tests[running[j].test];
            const double seconds = SecondsSince(&running[j].start);
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            const int timedOut = seconds > TEST_TIMEOUT_SECONDS;
            Say("result %s %s %s %d %.1f", setting, test->name,
                code == 0  ? "pass"
                : timedOut ? "timeout"
                           : "fail",
                code, seconds);
            if (code == 0) {
                ++passed;
                PrintSkipped(setting, test->name);
            } else {
                ++failed;
            }
            if (test->report || code != 0) {
                PrintLog(test->report ? "report" : "output", setting, test->name);
            }
            running[j] = running[--runningCount];
            break;
        }
    }
    Say("done %s %d %d %.1f", setting, passed, failed, SecondsSince(&start));
}

int main(void)
{
    MustMount("proc", "/proc", "proc", 0, NULL);
    MustMount("sysfs", "/sys", "sysfs", 0, NULL);
    MustMount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
    if (mkdir(INITRAMFS_TMP, 0755) != 0 && errno != EEXIST) {
        Fatal(INITRAMFS_TMP);
    }
    MustMount("/tmp", INITRAMFS_TMP, NULL, MS_BIND, NULL);
    MustMount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777");
    /* Pseudo-terminals, for the cases that run a program on one. */
    if (mkdir("/dev/pts", 0755) != 0 && errno != EEXIST) {
        Fatal("/dev/pts");
    }
    MustMount("devpts", "/dev/pts", "devpts", 0, "mode=0620,ptmxmode=0666");
    /* The links a system's device manager makes, which a shell's process
     * substitution and redirections rely on. */
    static const char* const kDevLinks[][2] = {
        {"/proc/self/fd", "/dev/fd"},
        {"/proc/self/fd/0", "/dev/stdin"},
        {"/proc/self/fd/1", "/dev/stdout"},
        {"/proc/self/fd/2", "/dev/stderr"},
    };
    for (size_t i = 0; i < sizeof kDevLinks / sizeof kDevLinks[0]; ++i) {
        if (symlink(kDevLinks[i][0], kDevLinks[i][1]) != 0 && errno != EEXIST) {
            Fatal("%s", kDevLinks[i][1]);
        }
    }
    /* The console is the only output; the kernel's messages stay out of it. */
    WriteFile("/proc/sys/kernel/printk", "1\n", 0644);
    PrepareGuest();
    LoadOverlayModule();
    InstallBusyboxLinks();
    ReadManifest();

    struct utsname name;
    uname(&name);
    Say("kernel %s %s %s", name.release, name.machine, name.version);
    char values[256] = "";
    for (int i = 0; i < kProtectedCount; ++i) {
        char one[64];
        snprintf(one, sizeof one, " fs.%s=%d", kProtected[i], ReadSysctl(kProtected[i]));
        strncat(values, one, sizeof values - strlen(values) - 1);
    }
    Say("booted%s", values);

    const char* settings = CommandLineValue("halvane.settings");
    const char* jobsText = CommandLineValue("halvane.jobs");
    const char* only = CommandLineValue("halvane.only");
    int jobs = jobsText ? atoi(jobsText) : 1;
    if (jobs < 1 || jobs > MAX_JOBS) {
        jobs = 1;
    }
    const char* const known[] = {"distribution", "unprotected", "past2038"};
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i) {
        if (settings == NULL || ListContains(settings, known[i])) {
            ApplySetting(known[i]);
            RunSetting(known[i], only, jobs);
        }
    }
    Say("finished");
    PowerOff();
}
