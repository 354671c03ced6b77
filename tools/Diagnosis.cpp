#include "Diagnosis.h"

#include "Output.h"
#include "SystemCall.h"
#include "TextForms.h"

#include <cerrno>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvane_tool {


namespace {

std::string Parent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The path itself, or its nearest ancestor that exists.
std::string NearestExisting(std::string path)
{
    struct stat info;
    while (path != "/" && RetryOnEintr([&] { return ::lstat(path.c_str(), &info); }) != 0) {
        path = Parent(path);
    }
    return path;
}

// Empty when the caller may create and remove entries in directory, else why not.
std::string WriteRefusal(const std::string& directory)
{
    if (::access(directory.c_str(), W_OK | X_OK) == 0) {
        return std::string();
    }
    return ErrorText(errno);
}

} // namespace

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
    const std::string where = NearestExisting(lockDirectory);
    const long limit = ::pathconf(where.c_str(), _PC_NAME_MAX);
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
    if (RetryOnEintr([&] { return ::lstat(lock.c_str(), &info); }) == 0 && !S_ISDIR(info.st_mode)) {
        return "cannot create the lock: " + MessageForm(lock) + " exists and is not a directory";
    }
    return "cannot create the lock " + MessageForm(lock + "/") + " or its holder directory";
}

std::string ExplainRemovalFailure(const std::string& lockDirectory, const std::string& actionDirectory, bool clear)
{
    const std::string what = (clear ? "cannot empty " : "cannot remove ") + MessageForm(actionDirectory) + ": ";
    if (!clear) {
        const std::string refusal = WriteRefusal(lockDirectory);
        if (!refusal.empty()) {
            return what + lockDirectory + " is not writable for this user (" + refusal + ")";
        }
    }
    std::string action = actionDirectory;
    if (action.size() > 1 && action.back() == '/') {
        action.pop_back();
    }
    const std::string refusal = WriteRefusal(action);
    if (!refusal.empty()) {
        return what + MessageForm(action) + " is not writable for this user (" + refusal + ")";
    }
    return what + "an entry below it could not be removed";
}

} // namespace halvane_tool
