// Plain file-system helpers for the drivers of the crash and fault runs,
// which prepare and judge the library's fixed paths with no library call and
// link no test framework: a failed step of a preparation ends the driver with
// status 3 and a line naming the path and errno.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane {
namespace test {
namespace plain {

// Ends the driver when a preparation step failed.
inline void Check(bool ok, const std::string& what)
{
    if (!ok) {
        std::printf("setup failed: %s: %s\n", what.c_str(), std::strerror(errno));
        std::fflush(stdout);
        std::exit(3);
    }
}

// Removes `path` and everything below it, links not followed; what cannot be
// removed stays (the judge then names it).
inline void RemoveTree(const std::string& path)
{
    nftw(
        path.c_str(),
        [](const char* entry, const struct stat*, int type, struct FTW*) {
            if (type == FTW_DP) {
                rmdir(entry);
            } else {
                unlink(entry);
            }
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// A directory with exactly this mode, made or already there.
inline void MakeDir(const std::string& path, mode_t mode)
{
    Check(mkdir(path.c_str(), mode) == 0 || errno == EEXIST, path);
    Check(chmod(path.c_str(), mode) == 0, path);
}

// A file of mode 0644 (before the umask) that holds exactly `content`.
inline void PutFile(const std::string& path, const std::string& content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(fd >= 0, path);
    Check(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), path);
    close(fd);
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The names in a directory, "." and ".." left out; none when it cannot be
// listed.
inline std::set<std::string> Entries(const std::string& path)
{
    std::set<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

// What a regular file holds; empty when it cannot be opened. A link is not
// followed, and a FIFO left in its place does not block the judge.
inline std::string ReadAll(const std::string& path)
{
    std::string content;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return content;
    }
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

// An export's answer as the drivers print it: "0x" and eight hex digits.
inline std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

} // namespace plain
} // namespace test
} // namespace halvane
