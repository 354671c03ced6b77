#include "support/IsolatedView.h"

#include "support/InsideIsolatedView.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvane {
namespace test {

void ResetFixedPaths()
{
    // Only ever inside the view: the test main has refused to start otherwise.
    if (!InsideIsolatedView()) {
        std::fprintf(stderr, "ResetFixedPaths outside the isolated view\n");
        std::abort();
    }
    const int rc = std::system("rm -rf /.trevix-action /mnt/userfs /etc/velmar /var/tmp/velmar && "
                               "mkdir -p /mnt/userfs");
    if (rc != 0) {
        ADD_FAILURE() << "resetting the fixed paths failed: " << rc;
    }
}

void IsolatedTest::SetUp()
{
    umask(022);
    ResetFixedPaths();
}

static std::string Describe(const char* call, const std::string& path)
{
    const int error = errno;
    std::ostringstream text;
    text << call << "(" << path << "): " << std::strerror(error) << " (errno " << error << ")";
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << Describe("open", path);
        return;
    }
    if (write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        ADD_FAILURE() << Describe("write", path);
    }
    if (fchmod(fd, mode) != 0) {
        ADD_FAILURE() << Describe("fchmod", path);
    }
    close(fd);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << Describe("open", path);
        return std::string();
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void MakeDirectories(const std::string& path, mode_t mode)
{
    for (std::string::size_type slash = 1; slash != std::string::npos;) {
        slash = path.find('/', slash + 1);
        const std::string prefix = path.substr(0, slash);
        if (prefix.empty()) {
            continue;
        }
        struct stat info;
        if (stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            continue;
        }
        if (mkdir(prefix.c_str(), mode) != 0 || chmod(prefix.c_str(), mode) != 0) {
            ADD_FAILURE() << Describe("mkdir", prefix);
            return;
        }
    }
}

void MakeSymlink(const std::string& target, const std::string& link)
{
    if (symlink(target.c_str(), link.c_str()) != 0) {
        ADD_FAILURE() << Describe("symlink", link);
    }
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

static struct stat LstatOrFail(const std::string& path)
{
    struct stat info;
    std::memset(&info, 0, sizeof info);
    if (lstat(path.c_str(), &info) != 0) {
        ADD_FAILURE() << Describe("lstat", path);
    }
    return info;
}

mode_t ModeOf(const std::string& path)
{
    return LstatOrFail(path).st_mode & 07777;
}

uid_t OwnerOf(const std::string& path)
{
    return LstatOrFail(path).st_uid;
}

gid_t GroupOf(const std::string& path)
{
    return LstatOrFail(path).st_gid;
}

int RunInChild(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return -1;
    }
    if (child == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int RunAsTestUser(const std::function<int()>& body)
{
    return RunInChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kTestGroupId) != 0 || setuid(kTestUserId) != 0) {
            return 97;
        }
        return body();
    });
}

} // namespace test
} // namespace halvane
