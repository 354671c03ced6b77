/* The first process of the power-cut guest (tests/powercut/run-powercut boots
 * it as the initramfs's /init). For each file system named on the kernel
 * command line it makes a fresh file system on a simulated device, makes it
 * the root of a chroot in which the workload's processes run, cuts the
 * power at a random moment, restores the device as a restart would find it,
 * checks and remounts the file system and runs the judge on what is there
 * against the workload's log. Reports on the console and powers off.
 *
 *   ext4   data=ordered, and f2fs: a RAM disk behind a device-mapper device.
 *          The cut: the workload's processes are stopped, then the device's
 *          table is switched from linear to flakey drop_writes (without
 *          freezing the file system first), so that every write that has
 *          not reached the RAM disk by then is lost; the restart: the device
 *          is made anew, linear, so nothing of the old page cache survives;
 *          e2fsck -fy or fsck.f2fs runs before the mount.
 *   ubifs  nandsim through UBI. The cut: UBI's power-cut emulation, which
 *          turns the device read-only at a random erase-counter or volume
 *          header write (every new eraseblock the file system maps writes
 *          one), so that every later write fails and whatever the file
 *          system had not written out by then is lost; the restart: UBI is
 *          detached and attached again, and the mount replays UBIFS's
 *          journal.
 *
 * Each time the one file system holds the whole root of the chroot, so the
 * lock directory /.trevix-action, /etc/velmar/share and /var/tmp/velmar are
 * all on it; only the programs (/usr, /lib, the build tree), /proc and /dev
 * are bound in from the guest's own root. The log of the workload stays in
 * the guest's memory (/tmp), outside the device.
 *
 * Kernel command line:
 *   powercut.fs=ext4,f2fs,ubifs   file systems, in this order
 *   powercut.cuts=N               cuts of the library per file system
 *   powercut.controls=N           cuts of each control per file system
 *   powercut.seed=N
 *
 * Console lines for the host, each beginning with "@@pc ":
 *   kernel RELEASE
 *   judge FS MODE CUT finding KIND DETAIL | temporary PATH | ops ...
 *   cut FS MODE CUT pass|fail SECONDS repairs=N temporaries=N cut=yes|no
 *   fatal WHAT: ERROR
 *   finished
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#define GUEST_CONSOLE_PREFIX "@@pc"
#include "../armguest/guest-console.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <mtd/ubi-user.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CONFIG "/powercut/config"
#define MODULES "/powercut/modules"
#define MOUNT_POINT "/pc"
/* The guest's own files, in its root in memory (not /tmp, which may hold
 * the build tree of a checkout below /tmp). */
#define RUN_DIR "/run/powercut"
#define LOG_FILE RUN_DIR "/workload.log"
#define JUDGE_OUT RUN_DIR "/judge.out"
#define FSCK_OUT RUN_DIR "/check.out"
#define RAM_DISK "/dev/ram0"
#define DM_NAME "powercut"
#define UBI_VOLUME "pc"
#define WORKERS 3
#define MAX_LINE 4096
/* The accounts of the summary's owner and group, and of the guest. */
#define PASSWD                        \
    "root:x:0:0:root:/root:/bin/sh\n" \
    "gxuser:x:4101:4101:default account:/home/gxuser:/bin/sh\n"
#define GROUP          \
    "root:x:0:\n"      \
    "gxuser:x:4101:\n" \
    "qo:x:4102:gxuser\n"
#define OWNER_UID "4101"
#define OWNER_GID "4102"

static char workload[MAX_LINE], controls[MAX_LINE], judge[MAX_LINE], buildTop[MAX_LINE];
static uint64_t randomState;

static uint32_t Random(uint32_t below)
{
    randomState ^= randomState << 13;
    randomState ^= randomState >> 7;
    randomState ^= randomState << 17;
    return below == 0 ? 0 : (uint32_t)(randomState % below);
}

static double Now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void SleepMilliseconds(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static void WriteFile(const char* path, const char* text, mode_t mode)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text) || close(fd) != 0) {
        Fatal("write %s", path);
    }
}

static int ReadFile(const char* path, char* text, size_t size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, text, size - 1);
    close(fd);
    text[got > 0 ? got : 0] = '\0';
    return got < 0 ? -1 : 0;
}

static void MakeDirectory(const char* path, mode_t mode)
{
    if (mkdir(path, mode) != 0 && errno != EEXIST) {
        Fatal("mkdir %s", path);
    }
    if (chmod(path, mode) != 0) {
        Fatal("chmod %s", path);
    }
}

/* The value of NAME=... on the kernel command line, or FALLBACK. */
static const char* CommandLineValue(const char* name, const char* fallback)
{
    static char line[MAX_LINE];
    char copy[MAX_LINE];
    if (ReadFile("/proc/cmdline", line, sizeof line) != 0) {
        Fatal("/proc/cmdline");
    }
    snprintf(copy, sizeof copy, "%s", line);
    const size_t length = strlen(name);
    for (char* word = strtok(copy, " \n"); word != NULL; word = strtok(NULL, " \n")) {
        if (strncmp(word, name, length) == 0 && word[length] == '=') {
            return strdup(word + length + 1);
        }
    }
    return fallback;
}

/* /powercut/config, written by the runner: one "key value" a line, so that
 * paths with blanks need no quoting. */
static void ReadConfig(void)
{
    FILE* file = fopen(CONFIG, "re");
    if (file == NULL) {
        Fatal(CONFIG);
    }
    char line[MAX_LINE];
    while (fgets(line, sizeof line, file) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        char* value = strchr(line, ' ');
        if (value == NULL) {
            continue;
        }
        *value++ = '\0';
        char* target = strcmp(line, "workload") == 0   ? workload
                       : strcmp(line, "controls") == 0 ? controls
                       : strcmp(line, "judge") == 0    ? judge
                       : strcmp(line, "top") == 0      ? buildTop
                                                       : NULL;
        if (target != NULL) {
            snprintf(target, MAX_LINE, "%s", value);
        }
    }
    fclose(file);
    if (workload[0] == '\0' || controls[0] == '\0' || judge[0] == '\0' || buildTop[0] != '/') {
        errno = EINVAL;
        Fatal(CONFIG);
    }
}

/* The modules in the order of their names (the runner numbers them so that
 * every module comes after those it depends on); NAME.ko's parameters, if
 * any, in NAME.params. */
static int CompareNames(const struct dirent** a, const struct dirent** b) { return strcmp((*a)->d_name, (*b)->d_name); }

static void LoadModules(void)
{
    struct dirent** names = NULL;
    const int count = scandir(MODULES, &names, NULL, CompareNames);
    if (count < 0) {
        Fatal(MODULES);
    }
    for (int i = 0; i < count; ++i) {
        const char* name = names[i]->d_name;
        const size_t length = strlen(name);
        if (length < 4 || strcmp(name + length - 3, ".ko") != 0) {
            continue;
        }
        char path[512], paramsPath[512], params[512] = "";
        snprintf(path, sizeof path, MODULES "/%s", name);
        snprintf(paramsPath, sizeof paramsPath, MODULES "/%.*s.params", (int)(length - 3), name);
        if (ReadFile(paramsPath, params, sizeof params) == 0) {
            params[strcspn(params, "\n")] = '\0';
        }
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (syscall(SYS_finit_module, fd, params, 0) != 0 && errno != EEXIST)) {
            Fatal("load module %s", name);
        }
        close(fd);
    }
}

/* Runs a program of the guest's root and waits for it; its output goes to
 * OUTPUT (or the console's stderr when NULL). Returns its exit status, or
 * 128 + the signal. */
static int Run(const char* output, char* const argv[])
{
    const pid_t pid = fork();
    if (pid < 0) {
        Fatal("fork");
    }
    if (pid == 0) {
        const int fd = output ? open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : STDERR_FILENO;
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) {
            _exit(125);
        }
        execv(argv[0], argv);
        dprintf(STDERR_FILENO, "exec %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) {
            Fatal("waitpid %s", argv[0]);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static long ReadNumber(const char* path)
{
    char text[64];
    if (ReadFile(path, text, sizeof text) != 0) {
        Fatal("read %s", path);
    }
    return strtol(text, NULL, 10);
}

/* The device mapper, through its control device. */
static void DmCall(unsigned long request, const char* target, const char* params, uint32_t flags)
{
    union {
        struct dm_ioctl header;
        char bytes[16384];
    } buffer;
    memset(&buffer, 0, sizeof buffer);
    struct dm_ioctl* io = &buffer.header;
    io->version[0] = DM_VERSION_MAJOR;
    io->version[1] = 0;
    io->version[2] = 0;
    io->data_size = sizeof buffer;
    io->data_start = sizeof *io;
    io->flags = flags;
    snprintf(io->name, sizeof io->name, "%s", DM_NAME);
    if (target != NULL) {
        struct stat disk;
        if (stat(RAM_DISK, &disk) != 0) {
            Fatal("stat " RAM_DISK);
        }
        struct dm_target_spec* table = (struct dm_target_spec*)(buffer.bytes + sizeof *io);
        table->sector_start = 0;
        table->length = (uint64_t)ReadNumber("/sys/block/ram0/size"); /* in sectors of 512 bytes */
        snprintf(table->target_type, sizeof table->target_type, "%s", target);
        char* text = (char*)(table + 1);
        snprintf(text, sizeof buffer - sizeof *io - sizeof *table, "%u:%u 0%s", major(disk.st_rdev),
                 minor(disk.st_rdev), params);
        table->next = 0;
        io->target_count = 1;
    }
    const int control = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (control < 0 || ioctl(control, request, io) != 0) {
        Fatal("device mapper request %lx", request);
    }
    close(control);
}

/* A fresh linear device over the RAM disk; returns its path. */
static const char* DmCreateLinear(void)
{
    static char path[300];
    DmCall(DM_DEV_CREATE, NULL, NULL, 0);
    DmCall(DM_TABLE_LOAD, "linear", "", 0);
    DmCall(DM_DEV_SUSPEND, NULL, NULL, 0); /* resume: the loaded table goes live */
    /* The one device-mapper device of the guest; devtmpfs names it dm-N. */
    DIR* dir = opendir("/sys/block");
    if (dir == NULL) {
        Fatal("/sys/block");
    }
    path[0] = '\0';
    for (struct dirent* entry; (entry = readdir(dir)) != NULL;) {
        if (strncmp(entry->d_name, "dm-", 3) == 0) {
            snprintf(path, sizeof path, "/dev/%s", entry->d_name);
        }
    }
    closedir(dir);
    if (path[0] == '\0') {
        errno = ENODEV;
        Fatal("no device-mapper device");
    }
    return path;
}

/* The cut: from here on, every write is dropped. Not frozen first (the
 * file system must not be synced); the writes already under way finish. */
static void DmDropWrites(void)
{
    DmCall(DM_TABLE_LOAD, "flakey", " 0 1 1 drop_writes", 0);
    DmCall(DM_DEV_SUSPEND, NULL, NULL, DM_SUSPEND_FLAG | DM_SKIP_LOCKFS_FLAG);
    DmCall(DM_DEV_SUSPEND, NULL, NULL, DM_SKIP_LOCKFS_FLAG);
}

static void DmRemove(void) { DmCall(DM_DEV_REMOVE, NULL, NULL, 0); }

/* UBI over the simulated NAND. */
static int nandMtd = -1;

static void FindNandMtd(void)
{
    for (int i = 0; i < 16 && nandMtd < 0; ++i) {
        char path[64], type[64];
        snprintf(path, sizeof path, "/sys/class/mtd/mtd%d/type", i);
        if (ReadFile(path, type, sizeof type) == 0 && strncmp(type, "nand", 4) == 0) {
            nandMtd = i;
        }
    }
    if (nandMtd < 0) {
        errno = ENODEV;
        Fatal("no simulated NAND among the MTD devices");
    }
}

static void UbiAttach(void)
{
    struct ubi_attach_req request;
    memset(&request, 0, sizeof request);
    request.ubi_num = 0;
    request.mtd_num = nandMtd;
    const int control = open("/dev/ubi_ctrl", O_RDONLY | O_CLOEXEC);
    if (control < 0 || ioctl(control, UBI_IOCATT, &request) < 0) {
        Fatal("attach UBI to mtd%d", nandMtd);
    }
    close(control);
}

static void UbiDetach(void)
{
    int32_t number = 0;
    const int control = open("/dev/ubi_ctrl", O_RDONLY | O_CLOEXEC);
    if (control < 0 || ioctl(control, UBI_IOCDET, &number) < 0) {
        Fatal("detach UBI");
    }
    close(control);
}

/* An empty volume over all of UBI's free eraseblocks (UBIFS formats an
 * empty volume when it is first mounted). */
static void UbiFreshVolume(void)
{
    const int device = open("/dev/ubi0", O_RDONLY | O_CLOEXEC);
    if (device < 0) {
        Fatal("/dev/ubi0");
    }
    int32_t volume = 0;
    if (ioctl(device, UBI_IOCRMVOL, &volume) != 0 && errno != ENODEV) {
        Fatal("remove UBI volume");
    }
    struct ubi_mkvol_req request;
    memset(&request, 0, sizeof request);
    request.vol_id = 0;
    request.alignment = 1;
    request.bytes = (int64_t)ReadNumber("/sys/class/ubi/ubi0/avail_eraseblocks") *
                    ReadNumber("/sys/class/ubi/ubi0/eraseblock_size");
    request.vol_type = UBI_DYNAMIC_VOLUME;
    request.name_len = (int16_t)strlen(UBI_VOLUME);
    snprintf(request.name, sizeof request.name, "%s", UBI_VOLUME);
    if (ioctl(device, UBI_IOCMKVOL, &request) != 0) {
        Fatal("make UBI volume");
    }
    close(device);
}

static void UbiEmulatePowerCut(int headerWrites)
{
    char text[32];
    snprintf(text, sizeof text, "%d\n", headerWrites);
    WriteFile("/sys/kernel/debug/ubi/ubi0/tst_emulate_power_cut_min", "1\n", 0644);
    WriteFile("/sys/kernel/debug/ubi/ubi0/tst_emulate_power_cut_max", text, 0644);
    /* Both kinds of header write: erase counters and volume ids. */
    WriteFile("/sys/kernel/debug/ubi/ubi0/tst_emulate_power_cut", "3\n", 0644);
}

/* Whether the kernel has reported UBI's emulated power cut since KMSG was
 * opened. */
static int PowerCutReported(int kmsg)
{
    char record[2048];
    for (;;) {
        const ssize_t got = read(kmsg, record, sizeof record - 1);
        if (got < 0) {
            if (errno == EPIPE) {
                continue; /* records lost to an overrun; read on */
            }
            return 0;
        }
        record[got] = '\0';
        if (strstr(record, "emulating a power cut") != NULL) {
            return 1;
        }
    }
}

static void Unmount(const char* path)
{
    for (int tries = 0; umount2(path, 0) != 0; ++tries) {
        if (errno != EBUSY || tries == 100) {
            Fatal("umount %s", path);
        }
        SleepMilliseconds(20);
    }
}

struct FileSystem {
    const char* name;
    int block; /* on the device-mapper device */
};

static const char* device;

/* A fresh, empty file system mounted on MOUNT_POINT. */
static void MakeFileSystem(const struct FileSystem* fs)
{
    if (fs->block) {
        device = DmCreateLinear();
        char* ext4[] = {"/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-E", "nodiscard", (char*)device, NULL};
        char* f2fs[] = {"/sbin/mkfs.f2fs", "-q", "-f", (char*)device, NULL};
        if (Run(FSCK_OUT, strcmp(fs->name, "ext4") == 0 ? ext4 : f2fs) != 0) {
            char text[2048];
            ReadFile(FSCK_OUT, text, sizeof text);
            Say("fatal mkfs %s: %s", fs->name, text);
            PowerOff();
        }
        if (mount(device, MOUNT_POINT, fs->name, 0, strcmp(fs->name, "ext4") == 0 ? "data=ordered" : "") != 0) {
            Fatal("mount %s", fs->name);
        }
    } else {
        UbiFreshVolume();
        if (mount("ubi0:" UBI_VOLUME, MOUNT_POINT, "ubifs", 0, "") != 0) {
            Fatal("mount ubifs");
        }
    }
}

/* The chroot's own layout on the file system under test, and the programs
 * bound in; all of it on the device before the workload starts. */
static void PrepareRoot(void)
{
    static const char* const dirs[] = {"/etc", "/var", "/usr", "/lib", "/proc", "/dev", "/tmp"};
    char path[MAX_LINE + 16];
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        snprintf(path, sizeof path, MOUNT_POINT "%s", dirs[i]);
        MakeDirectory(path, strcmp(dirs[i], "/tmp") == 0 ? 01777 : 0755);
    }
    MakeDirectory(MOUNT_POINT "/var/tmp", 01777);
    WriteFile(MOUNT_POINT "/etc/passwd", PASSWD, 0644);
    WriteFile(MOUNT_POINT "/etc/group", GROUP, 0644);
    WriteFile(MOUNT_POINT "/etc/nsswitch.conf", "passwd: files\ngroup: files\n", 0644);
    /* The build tree's top folder, where the programs and the library are. */
    char top[MAX_LINE];
    snprintf(top, sizeof top, "%s", buildTop);
    char* second = strchr(top + 1, '/');
    if (second != NULL) {
        *second = '\0';
    }
    snprintf(path, sizeof path, MOUNT_POINT "%s", top);
    if (mkdir(path, 0755) != 0 && errno != EEXIST) { /* /tmp for a checkout below /tmp */
        Fatal("mkdir %s", path);
    }
    sync();
    static const char* const binds[] = {"/usr", "/lib", "/dev"};
    for (size_t i = 0; i < sizeof binds / sizeof binds[0]; ++i) {
        snprintf(path, sizeof path, MOUNT_POINT "%s", binds[i]);
        if (mount(binds[i], path, NULL, MS_BIND | MS_REC, NULL) != 0) {
            Fatal("bind %s", binds[i]);
        }
    }
    snprintf(path, sizeof path, MOUNT_POINT "%s", top);
    if (mount(top, path, NULL, MS_BIND, NULL) != 0) {
        Fatal("bind %s", top);
    }
    if (mount("proc", MOUNT_POINT "/proc", "proc", 0, NULL) != 0) {
        Fatal("mount proc in the chroot");
    }
}

static void UnmountRoot(void)
{
    char top[MAX_LINE], path[MAX_LINE + 16];
    snprintf(top, sizeof top, "%s", buildTop);
    char* second = strchr(top + 1, '/');
    if (second != NULL) {
        *second = '\0';
    }
    snprintf(path, sizeof path, MOUNT_POINT "%s", top);
    Unmount(path);
    umount2(MOUNT_POINT "/dev", MNT_DETACH);
    Unmount(MOUNT_POINT "/proc");
    Unmount(MOUNT_POINT "/lib");
    Unmount(MOUNT_POINT "/usr");
    Unmount(MOUNT_POINT);
}

/* Another build of the library, for the cost runs (empty: none). */
static const char* otherLibrary = "";

static pid_t StartWorker(const char* mode, int index, uint32_t seed, int log)
{
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    char out[64];
    snprintf(out, sizeof out, RUN_DIR "/worker-%d.out", index);
    const int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    /* The log on descriptor 3, open across the exec. */
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0 ||
        (log == 3 ? fcntl(3, F_SETFD, 0) : dup2(log, 3)) < 0) {
        _exit(125);
    }
    if (chroot(MOUNT_POINT) != 0 || chdir("/") != 0) {
        dprintf(STDERR_FILENO, "chroot: %s\n", strerror(errno));
        _exit(125);
    }
    umask(022);
    char indexText[16], seedText[16];
    snprintf(indexText, sizeof indexText, "%d", index);
    snprintf(seedText, sizeof seedText, "%u", seed);
    const int library = strcmp(mode, "library") == 0 || strncmp(mode, "cost", 4) == 0;
    char* argv[] = {library ? workload : controls, library && mode[0] == 'c' ? "cost" : (char*)mode, indexText,
                    seedText, NULL};
    char libraryPath[MAX_LINE + 32];
    snprintf(libraryPath, sizeof libraryPath, "LD_LIBRARY_PATH=%s", otherLibrary);
    char* env[] = {"PATH=/usr/bin:/bin", "HOME=/", "LANG=C.UTF-8", strcmp(mode, "cost-other") == 0 ? libraryPath : NULL,
                   NULL};
    execve(argv[0], argv, env);
    dprintf(STDERR_FILENO, "exec %s: %s\n", argv[0], strerror(errno));
    _exit(127);
}

/* The repairs in a check's output: each line that holds TEXT, shown with
 * the line before it, which names the fault. Returns their count, without
 * the corrections of the free blocks' and inodes' counts, which e2fsck makes
 * after every unclean stop (ext4 does not journal them). */
static int ShowRepairs(const char* fs, const char* mode, int cut, const char* path, const char* text)
{
    FILE* file = fopen(path, "re");
    char line[MAX_LINE], before[MAX_LINE] = "";
    int repairs = 0;
    while (file != NULL && fgets(line, sizeof line, file) != NULL) {
        line[strcspn(line, "\n")] = '\0';
        if (strstr(line, text) != NULL) {
            const int count = strstr(before, "count wrong") != NULL;
            repairs += !count;
            Say("judge %s %s %d %s %s%s%s", fs, mode, cut, count ? "count" : "repair", before,
                before[0] && line[0] ? " / " : "", line);
        }
        snprintf(before, sizeof before, "%s", line);
    }
    if (file != NULL) {
        fclose(file);
    }
    return repairs;
}

/* One cut of MODE (library, wrong, right) on FS. */
static void RunCut(const struct FileSystem* fs, const char* mode, int cut, int ubiHeaderWrites)
{
    const double start = Now();
    MakeFileSystem(fs);
    PrepareRoot();

    const int log = open(LOG_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) {
        Fatal(LOG_FILE);
    }
    int kmsg = -1;
    if (!fs->block) {
        kmsg = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (kmsg < 0 || lseek(kmsg, 0, SEEK_END) < 0) {
            Fatal("/dev/kmsg");
        }
        UbiEmulatePowerCut(1 + (int)Random((uint32_t)ubiHeaderWrites));
    }
    pid_t workers[WORKERS];
    for (int i = 0; i < WORKERS; ++i) {
        workers[i] = StartWorker(mode, i, Random(1u << 30), log);
        if (workers[i] < 0) {
            Fatal("fork");
        }
    }
    close(log);

    /* Wait for the moment of the cut. */
    int cutDone = 1;
    if (fs->block) {
        SleepMilliseconds(100 + (long)Random(1200));
    } else {
        cutDone = 0;
        for (int waited = 0; waited < 2500 && !cutDone; waited += 10) {
            SleepMilliseconds(10);
            cutDone = PowerCutReported(kmsg);
        }
    }
    /* The workload stops first, so that nothing it logs as answered comes
     * after the cut. */
    int exited = 0;
    for (int i = 0; i < WORKERS; ++i) {
        kill(workers[i], SIGSTOP);
    }
    for (int i = 0; i < WORKERS; ++i) {
        int status = 0;
        if (waitpid(workers[i], &status, WUNTRACED) == workers[i] && !WIFSTOPPED(status)) {
            ++exited;
            workers[i] = 0;
        }
    }
    if (fs->block) {
        DmDropWrites();
    }
    for (int i = 0; i < WORKERS; ++i) {
        if (workers[i] > 0) {
            kill(workers[i], SIGKILL);
            waitpid(workers[i], NULL, 0);
        }
    }
    if (kmsg >= 0) {
        if (!cutDone) {
            cutDone = PowerCutReported(kmsg);
        }
        close(kmsg);
    }
    UnmountRoot();

    /* The restart. */
    int repairs = 0;
    int checkFailed = 0;
    if (fs->block) {
        DmRemove();
        device = DmCreateLinear();
        if (strcmp(fs->name, "ext4") == 0) {
            char* check[] = {"/sbin/e2fsck", "-fy", (char*)device, NULL};
            const int status = Run(FSCK_OUT, check);
            repairs = ShowRepairs(fs->name, mode, cut, FSCK_OUT, "? yes");
            checkFailed = status >= 4;
        } else {
            char* check[] = {"/sbin/fsck.f2fs", "-f", (char*)device, NULL};
            const int status = Run(FSCK_OUT, check);
            repairs = ShowRepairs(fs->name, mode, cut, FSCK_OUT, "[FIX]");
            checkFailed = status != 0;
        }
        if (mount(device, MOUNT_POINT, fs->name, 0, strcmp(fs->name, "ext4") == 0 ? "data=ordered" : "") != 0) {
            Fatal("mount %s after the cut", fs->name);
        }
    } else {
        UbiDetach();
        UbiAttach();
        if (mount("ubi0:" UBI_VOLUME, MOUNT_POINT, "ubifs", 0, "") != 0) {
            Fatal("mount ubifs after the cut");
        }
    }

    char* argv[] = {judge, (char*)mode, MOUNT_POINT, LOG_FILE, OWNER_UID, OWNER_GID, NULL};
    const int verdict = Run(JUDGE_OUT, argv);
    FILE* out = fopen(JUDGE_OUT, "re");
    int temporaries = 0;
    if (out != NULL) {
        char line[MAX_LINE];
        while (fgets(line, sizeof line, out) != NULL) {
            line[strcspn(line, "\n")] = '\0';
            temporaries += strncmp(line, "temporary ", 10) == 0;
            Say("judge %s %s %d %s", fs->name, mode, cut, line);
        }
        fclose(out);
    }
    if (checkFailed) {
        Say("judge %s %s %d finding check-failed the file system check did not repair everything", fs->name, mode, cut);
        char text[MAX_LINE];
        ReadFile(FSCK_OUT, text, sizeof text);
        for (char* line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
            Say("judge %s %s %d check %s", fs->name, mode, cut, line);
        }
    }
    if (exited > 0) {
        Say("judge %s %s %d finding workload-exited %d workers ended before the cut", fs->name, mode, cut, exited);
        for (int i = 0; i < WORKERS; ++i) {
            char path[64], text[1024];
            snprintf(path, sizeof path, RUN_DIR "/worker-%d.out", i);
            if (ReadFile(path, text, sizeof text) == 0 && text[0] != '\0') {
                text[strcspn(text, "\n")] = '\0';
                Say("judge %s %s %d worker %d: %s", fs->name, mode, cut, i, text);
            }
        }
    }
    Unmount(MOUNT_POINT);
    if (fs->block) {
        DmRemove();
    }
    const int failed = verdict != 0 || checkFailed || exited > 0;
    Say("cut %s %s %d %s %.2f repairs=%d temporaries=%d cut=%s", fs->name, mode, cut, failed ? "fail" : "pass",
        Now() - start, repairs, temporaries, cutDone ? "yes" : "no");
}

/* The cost runs on one file system: the build's library, and the other one
 * when given, each on a fresh file system; one line per call. */
static void MeasureCost(const struct FileSystem* fs, int calls)
{
    static const char* const kRuns[] = {"cost", "cost-other"};
    for (int run = 0; run < (otherLibrary[0] != '\0' ? 2 : 1); ++run) {
        MakeFileSystem(fs);
        PrepareRoot();
        const int log = open(RUN_DIR "/cost.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = StartWorker(kRuns[run], 0, (uint32_t)calls, log);
        int status = 0;
        waitpid(pid, &status, 0);
        close(log);
        char text[2048];
        ReadFile(RUN_DIR "/worker-0.out", text, sizeof text);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            Say("fatal cost %s %s: %s", fs->name, kRuns[run], text);
            PowerOff();
        }
        for (char* line = strtok(text, "\n"); line != NULL; line = strtok(NULL, "\n")) {
            Say("cost %s %s %s", fs->name, run == 0 ? "library" : "other", line);
        }
        UnmountRoot();
        if (fs->block) {
            DmRemove();
        }
    }
}

int main(void)
{
    if (mount("proc", "/proc", "proc", 0, NULL) != 0 || mount("sysfs", "/sys", "sysfs", 0, NULL) != 0 ||
        mount("devtmpfs", "/dev", "devtmpfs", 0, NULL) != 0 ||
        mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL) != 0) {
        Fatal("mount the guest's own file systems");
    }
    WriteFile("/proc/sys/kernel/printk", "1\n", 0644);
    MakeDirectory(MOUNT_POINT, 0755);
    MakeDirectory("/run", 0755);
    MakeDirectory(RUN_DIR, 0755);
    WriteFile("/etc/passwd", PASSWD, 0644);
    WriteFile("/etc/group", GROUP, 0644);
    ReadConfig();
    LoadModules();

    struct utsname name;
    uname(&name);
    Say("kernel %s %s", name.release, name.machine);

    const char* list = CommandLineValue("powercut.fs", "ext4,f2fs,ubifs");
    const int cuts = atoi(CommandLineValue("powercut.cuts", "10"));
    const int controlCuts = atoi(CommandLineValue("powercut.controls", "5"));
    const int ubiHeaderWrites = atoi(CommandLineValue("powercut.ubiwrites", "8"));
    randomState = strtoull(CommandLineValue("powercut.seed", "1"), NULL, 10) * 2654435761u + 1;
    const int costCalls = atoi(CommandLineValue("powercut.cost", "0"));
    otherLibrary = CommandLineValue("powercut.otherlib", "");

    static const struct FileSystem kFileSystems[] = {{"ext4", 1}, {"f2fs", 1}, {"ubifs", 0}};
    for (size_t f = 0; f < sizeof kFileSystems / sizeof kFileSystems[0]; ++f) {
        const struct FileSystem* fs = &kFileSystems[f];
        char copy[256];
        snprintf(copy, sizeof copy, ",%s,", list);
        char wanted[32];
        snprintf(wanted, sizeof wanted, ",%s,", fs->name);
        if (strstr(copy, wanted) == NULL) {
            continue;
        }
        if (!fs->block) {
            FindNandMtd();
            UbiAttach();
        }
        static const char* const kModes[] = {"library", "wrong", "right"};
        if (costCalls > 0) {
            MeasureCost(fs, costCalls);
        }
        for (int m = 0; m < 3 && costCalls == 0; ++m) {
            const int count = m == 0 ? cuts : controlCuts;
            for (int cut = 1; cut <= count; ++cut) {
                RunCut(fs, kModes[m], cut, ubiHeaderWrites);
            }
        }
        if (!fs->block) {
            UbiDetach();
        }
    }
    Say("finished");
    PowerOff();
}
