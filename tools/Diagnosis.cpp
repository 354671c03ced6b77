/*
 * Works out, in words for the user, why a library call failed: each explaining function probes the
 * file system again after the failure and returns a sentence for the first obstacle it finds. The
 * order of the probes matters, since each later one relies on the earlier ones having passed. The
 * probes create, change and remove nothing. The two id checks run before a lock is made and return
 * an empty string when the id passes, while the progress record has to be read before the
 * conversion that may remove it.
 */
#include "Diagnosis.h"

#include "Locations.h"
#include "Output.h"
#include "SystemCall.h"
#include "TextForms.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <langinfo.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace halvane_tool {


namespace {

// Works on the text alone: "/a/b" gives "/a", while "/a" and a name without a slash both give "/",
// so repeated calls end at "/".
std::string Parent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The path itself, or its nearest ancestor that exists.
std::string NearestExisting(std::string path)
{
    struct stat info;
    // lstat counts a symbolic link as existing even when its target is gone, so the walk stops at
    // the link itself.
    while (path != "/" && RetryOnEintr([&] { return ::lstat(path.c_str(), &info); }) != 0) {
        path = Parent(path);
    }
    return path;
}

// Empty when the caller may create and remove entries in directory, else why not.
std::string WriteRefusal(const std::string& directory)
{
    // Creating or removing an entry needs search permission on the directory as well as write
    // permission.
    if (::access(directory.c_str(), W_OK | X_OK) == 0) {
        return std::string();
    }
    return ErrorText(errno);
}

std::string UserName(uid_t user)
{
    // The entry lies in static storage that a later lookup may overwrite, so the name is returned
    // as a copy. A user without an entry is shown by number.
    const struct passwd* entry = ::getpwuid(user);
    return entry != nullptr ? entry->pw_name : std::to_string(user);
}

std::string GroupName(gid_t group)
{
    const struct group* entry = ::getgrgid(group);
    return entry != nullptr ? entry->gr_name : std::to_string(group);
}

// "root:qo 0660"
std::string OwnerAndMode(const struct stat& info)
{
    // The text is also compared, not just shown: ExplainConversionFailure matches it against a
    // literal with a four-digit mode, which "%o" without the padding would never equal.
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return UserName(info.st_uid) + ":" + GroupName(info.st_gid) + " " + mode;
}

// A symbolic link on the way that the library does not follow: one made by
// another user than root and the caller. Empty when there is none.
std::string RefusedLinkOnTheWay(const std::string& path)
{
    std::string walked;
    // Starting behind the leading slash, "/a/b/c" is examined as "/a", "/a/b" and "/a/b/c", so the
    // last component is checked too.
    size_t from = 1;
    while (from <= path.size()) {
        const size_t slash = path.find('/', from);
        walked = path.substr(0, slash);
        struct stat info;
        if (RetryOnEintr([&] { return ::lstat(walked.c_str(), &info); }) != 0) {
            // Nothing can exist below a component that is missing or cannot be examined, so the
            // walk ends without a finding.
            return std::string();
        }
        if (S_ISLNK(info.st_mode) && info.st_uid != 0 && info.st_uid != ::geteuid()) {
            return walked + " is a symbolic link of user " + UserName(info.st_uid) +
                   ", which the library does not follow (" + ErrorText(ELOOP) + ")";
        }
        if (slash == std::string::npos) {
            break;
        }
        from = slash + 1;
    }
    return std::string();
}

} // namespace

// An empty result means that no obstacle was found here; Cause in Commands.cpp then uses the
// explanation of the call itself.
std::string ExplainRequestMutexRefusal(const std::string& lockFile)
{
    const std::string what = "cannot use the request mutex's lock file " + lockFile + ": ";
    const std::string link = RefusedLinkOnTheWay(lockFile);
    if (!link.empty()) {
        return what + link;
    }
    struct stat info;
    if (RetryOnEintr([&] { return ::lstat(lockFile.c_str(), &info); }) != 0) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        if (error != ENOENT) {
            return what + ErrorText(error);
        }
        // Missing: the library makes it, and the directories above it.
        const std::string ancestor = NearestExisting(Parent(lockFile));
        // stat follows links, unlike the lstat in NearestExisting, so a link to a directory passes
        // as a directory.
        if (RetryOnEintr([&] { return ::stat(ancestor.c_str(), &info); }) == 0 && !S_ISDIR(info.st_mode)) {
            return what + ancestor + " is not a directory";
        }
        const std::string refusal = WriteRefusal(ancestor);
        return refusal.empty() ? std::string()
                               : what + "it is missing, and " + ancestor + " (" + OwnerAndMode(info) +
                                     ") is not writable for this user (" + refusal + ")";
    }
    if (S_ISLNK(info.st_mode)) {
        return what + "it is a symbolic link, which the library does not follow (" + ErrorText(ELOOP) + ")";
    }
    if (!S_ISREG(info.st_mode)) {
        return what + "it is not a regular file (" + ErrorText(S_ISDIR(info.st_mode) ? EISDIR : ENXIO) + ")";
    }
    // Without O_CREAT the probe cannot make the file. O_NOFOLLOW and O_NONBLOCK cover a path
    // replaced since the lstat: a link is refused, and a FIFO cannot block the open.
    const int fd = RetryOnEintr([&] { return ::open(lockFile.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) {
        const int error = errno;
        std::string text = what + ErrorText(error) + " (it is " + OwnerAndMode(info) + ")";
        // Others need both read and write to open the file O_RDWR: 0660 and 0664 bring the hint
        // about the group, 0666 does not, as the refusal then has another cause.
        if (error == EACCES && (info.st_mode & 0006) != 0006) {
            text += "; only its owner and members of group " + GroupName(info.st_gid) + " may take it";
        }
        return text;
    }
    UniqueFd opened(fd);
    return std::string();
}

// A file that cannot be opened gives an empty string, not an error. Convert calls this ahead of
// the library call, so that the text is still there to explain a failure.
std::string ReadProgressRecord()
{
    std::ifstream in(kProgressRecordPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ExplainConversionFailure(const std::string& record)
{
    const size_t id = record.find("Id=\"");
    // The value starts four characters after the match: in Id="A" that is the A, in Id="" the
    // closing quote, which counts as no Id, as does a record that ends there.
    if (id == std::string::npos || id + 4 >= record.size() || record[id + 4] == '"') {
        return std::string("the progress record ") + kProgressRecordPath +
               " had no Id: it was removed, and no summary was written";
    }
    const std::string directory = Parent(kLastActionPath);
    struct stat info;
    if (RetryOnEintr([&] { return ::stat(kLastActionPath, &info); }) == 0 && OwnerAndMode(info) != "gxuser:qo 0664") {
        return std::string("the summary ") + kLastActionPath +
               " was written, but it could not be given gxuser:qo 0664 (it is " + OwnerAndMode(info) + ")";
    }
    const std::string refusal = WriteRefusal(directory);
    if (!refusal.empty()) {
        return std::string("cannot write the summary ") + kLastActionPath + ": " + directory +
               " is not writable for this user (" + refusal + ")";
    }
    struct statvfs space;
    // f_bavail counts the blocks open to unprivileged users, so it can be 0 while root still has
    // some left.
    if (::statvfs(directory.c_str(), &space) == 0 && space.f_bavail == 0) {
        return std::string("cannot write the summary ") + kLastActionPath + ": " + ErrorText(ENOSPC);
    }
    return std::string("cannot write the summary ") + kLastActionPath + " (" + directory +
           " is writable for this user; the write itself failed)";
}

std::string CheckIdCharacters(const std::string& id)
{
    if (SurvivesLocaleRoundTrip(id)) {
        return std::string();
    }
    return "the id " + MessageForm(id) + " cannot be expressed in the current locale's character set (" +
           ::nl_langinfo(CODESET) + "); set LC_ALL or LANG to a locale that can (such as C.UTF-8)";
}

std::string CheckIdLength(const std::string& id, const std::string& lockDirectory)
{
    // The lock directory may not exist yet, so the limit is asked of the nearest existing
    // ancestor.
    const std::string where = NearestExisting(lockDirectory);
    const long limit = ::pathconf(where.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both for an error and for no fixed limit; 255 is used for either. The
    // length is in bytes: with 255, an id of 255 passes and one of 256 is refused.
    const size_t nameMax = limit > 0 ? static_cast<size_t>(limit) : 255;
    if (id.size() <= nameMax) {
        return std::string();
    }
    return "the id is " + std::to_string(id.size()) + " bytes long; a name in " + lockDirectory + " may have at most " +
           std::to_string(nameMax);
}

std::string ExplainObtainFailure(const std::string& lockDirectory, const std::string& id)
{
    struct stat info;
    if (RetryOnEintr([&] { return ::stat(lockDirectory.c_str(), &info); }) != 0) {
        const int error = errno;
        if (error != ENOENT) {
            return "cannot examine " + lockDirectory + ": " + ErrorText(error);
        }
        // The directory is missing, so what counts is whether the nearest existing ancestor is a
        // directory that can take new entries.
        const std::string ancestor = NearestExisting(lockDirectory);
        if (RetryOnEintr([&] { return ::stat(ancestor.c_str(), &info); }) == 0 && !S_ISDIR(info.st_mode)) {
            return "cannot create " + lockDirectory + ": " + ancestor + " is not a directory";
        }
        const std::string refusal = WriteRefusal(ancestor);
        if (!refusal.empty()) {
            return "cannot create " + lockDirectory + ": " + ancestor + " is not writable for this user (" + refusal +
                   ")";
        }
        return "cannot create " + lockDirectory;
    }
    if (!S_ISDIR(info.st_mode)) {
        return "cannot create the lock: " + lockDirectory + " is not a directory";
    }
    const std::string refusal = WriteRefusal(lockDirectory);
    if (!refusal.empty()) {
        return "cannot create the lock: " + lockDirectory + " is not writable for this user (" + refusal + ")";
    }
    const std::string lock = lockDirectory + "/" + id;
    // lstat looks at the entry itself, so a link with the lock's name is reported even if it
    // points to a directory.
    if (RetryOnEintr([&] { return ::lstat(lock.c_str(), &info); }) == 0 && !S_ISDIR(info.st_mode)) {
        return "cannot create the lock: " + MessageForm(lock) + " exists and is not a directory";
    }
    return "cannot create the lock " + MessageForm(lock + "/") + " or its holder directory";
}

std::string ExplainRemovalFailure(const std::string& lockDirectory, const std::string& actionDirectory, bool clear)
{
    const std::string what = (clear ? "cannot empty " : "cannot remove ") + MessageForm(actionDirectory) + ": ";
    // Removing the action directory changes its parent, the lock directory; emptying it does not,
    // so clear skips this check.
    if (!clear) {
        const std::string refusal = WriteRefusal(lockDirectory);
        if (!refusal.empty()) {
            return what + lockDirectory + " is not writable for this user (" + refusal + ")";
        }
    }
    std::string action = actionDirectory;
    // Drops one trailing slash, so "/x/Install-42/" is shown as "/x/Install-42"; a lone "/" is
    // kept, as it would become empty.
    if (action.size() > 1 && action.back() == '/') {
        action.pop_back();
    }
    const std::string refusal = WriteRefusal(action);
    if (!refusal.empty()) {
        return what + MessageForm(action) + " is not writable for this user (" + refusal + ")";
    }
    // Reached when the directories tested here are writable, which leaves the contents further
    // down as the explanation.
    return what + "an entry below it could not be removed";
}

} // namespace halvane_tool
