// FindFiles::Find and FindLenient, the glob-style pattern listing: patterns
// matched one component at a time against the listing of each directory
// (FindFiles.cpp). No export lists by pattern, only the tests reach this
// file; the listing that every export's lookup runs stays in FindFiles.cpp.
#include "brx/osdep/FindFiles.h"

#include "brx/osdep/OpenDirectory.h"
#include "brx/osdep/PosixError.h"
#include "brx/osdep/path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fnmatch.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/FindFiles";

enum class Strictness { kStrict, kLenient };
// What the directory part matched so far holds: only literal names, or a
// wildcard too.
enum class Reached { kByLiterals, kThroughWildcard };

bool HasWildcard(const char* begin, const char* end)
{
    for (const char* p = begin; p != end; ++p) {
        if (*p == '\\' && p + 1 != end) {
            ++p;
        } else if (*p == '*' || *p == '?' || *p == '[') {
            return true;
        }
    }
    return false;
}

// A component without wildcards as the name it stands for.
NarrowString Unescaped(const char* begin, const char* end)
{
    NarrowString name;
    for (const char* p = begin; p != end; ++p) {
        if (*p == '\\' && p + 1 != end) {
            ++p;
        }
        name.Append(1, *p);
    }
    return name;
}

class Matcher {
public:
    Matcher(const NarrowString& pattern, uint32_t flags, Strictness strictness)
        : pattern(pattern), hidden((flags & FindFiles::IncludeHidden) != 0), strictness(strictness)
    {
        const char* text = pattern.CStr();
        const char* end = text + pattern.Length();
        for (const char* p = text; p < end;) {
            const char* stop = std::find(p, end, '/');
            if (stop != p) {
                components.emplace_back(p, stop);
            }
            p = stop + 1;
        }
    }

    // Every match, sorted as glob sorts: strcoll of the whole paths.
    std::vector<NarrowString> Run()
    {
        if (components.empty()) {
            return matches;
        }
        const bool absolute = !pattern.IsEmpty() && *pattern.CStr() == '/';
        Expand(NarrowString(absolute ? "/" : ""), 0);
        std::stable_sort(matches.begin(), matches.end(), [](const NarrowString& left, const NarrowString& right) {
            return std::strcoll(left.CStr(), right.CStr()) < 0;
        });
        return matches;
    }

private:
    // The directory a component is matched in: its text, "." for the
    // working directory.
    static NarrowString DirectoryOf(const NarrowString& prefix)
    {
        return prefix.IsEmpty() ? NarrowString(".") : prefix;
    }

    static NarrowString Joined(const NarrowString& prefix, const NarrowString& name)
    {
        return prefix.IsEmpty() ? name : JoinPath(prefix, name);
    }

    void Failed(int error)
    {
        if (strictness == Strictness::kStrict) {
            QO_THROW(kSource, PosixError(error, pattern));
        }
    }

    // Directories named literally are not opened on the way, only where a
    // wildcard is matched in them (as glob does): a missing or unreadable
    // one there is an error when strict, except that below a wildcard a
    // missing one, or a name that is no directory, simply holds nothing.
    void Expand(const NarrowString& prefix, size_t index, Reached reached = Reached::kByLiterals)
    {
        const auto& component = components[index];
        const bool last = index + 1 == components.size();
        if (!HasWildcard(component.first, component.second)) {
            const NarrowString name = Unescaped(component.first, component.second);
            if (!last) {
                Expand(Joined(prefix, name), index + 1, reached);
                return;
            }
            if (std::strcmp(name.CStr(), ".") == 0 || std::strcmp(name.CStr(), "..") == 0) {
                return; // "." and ".." are never listed
            }
            const OpenDirectory directory = OpenDirectory::TryOpen(DirectoryOf(prefix));
            struct stat info;
            if (directory.IsOpen() && directory.StatEntry(name.CStr(), info) == 0) {
                matches.push_back(Joined(prefix, name));
            }
            return;
        }
        const OpenDirectory directory = OpenDirectory::TryOpen(DirectoryOf(prefix));
        if (!directory.IsOpen()) {
            // Below a wildcard, glob looks only into the directories that
            // are there.
            const int error = directory.OpenError();
            if (error != ENOTDIR && !(reached == Reached::kThroughWildcard && error == ENOENT)) {
                Failed(error);
            }
            return;
        }
        FindFiles::Listing entries;
        if (const int error = FindFiles().List(directory, DirectoryOf(prefix), FindFiles::Names::WithHidden, entries)) {
            Failed(error);
            return;
        }
        const NarrowString wildcard(component.first, component.second);
        // A leading '.' is matched only by a leading '.' of the pattern,
        // unless hidden names are asked for, which glob applies to the last
        // component alone.
        const int matchFlags = hidden && last ? 0 : FNM_PERIOD;
        for (size_t i = 0; i < entries.Count(); ++i) {
            const char* name = entries.Name(i);
            if (::fnmatch(wildcard.CStr(), name, matchFlags) != 0) {
                continue;
            }
            const NarrowString path = Joined(prefix, NarrowString(name));
            if (last) {
                matches.push_back(path);
            } else {
                Expand(path, index + 1, Reached::kThroughWildcard);
            }
        }
    }

    const NarrowString& pattern;
    bool hidden;
    Strictness strictness;
    std::vector<std::pair<const char*, const char*>> components;
    std::vector<NarrowString> matches;
};

void ListWide(WideStringList& result, const WideString& pattern, uint32_t flags, Strictness strictness)
{
    const NarrowString narrow(pattern);
    for (const NarrowString& match : Matcher(narrow, flags, strictness).Run()) {
        result.Append(WideString(match));
    }
}

} // namespace

void FindFiles::Find(WideStringList& result, const WideString& pattern, uint32_t flags)
{
    ListWide(result, pattern, flags, Strictness::kStrict);
}

void FindFiles::FindLenient(WideStringList& result, const WideString& pattern)
{
    ListWide(result, pattern, 0, Strictness::kLenient);
}


} // namespace osdep
} // namespace brx
} // namespace qo
