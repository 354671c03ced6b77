#include "brx/osdep/FindFiles.h"

#include "brx/osdep/PosixError.h"
#include "brx/osdep/path.h"

#include <cerrno>
#include <glob.h>

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/FindFiles";

// Owns the matcher's memory for one listing.
class GlobResult {
public:
    GlobResult() = default;
    ~GlobResult() { globfree(&matches); }
    GlobResult(const GlobResult&) = delete;
    GlobResult& operator=(const GlobResult&) = delete;
    glob_t* Get() { return &matches; }

private:
    glob_t matches{};
};

// Runs glob and hands every match, in the system's bytes and in glob's
// order, to `take`, until `take` answers false. No match at all hands
// nothing; glob's memory is released on every path, errors included.
template <typename Take>
void List(const NarrowString& narrow, int globFlags, Take take)
{
    GlobResult matches;
    errno = 0;
    const int status = glob(narrow.CStr(), globFlags, nullptr, matches.Get());
    const int error = errno;
    if (status == GLOB_NOMATCH) {
        return;
    }
    if (status != 0) {
        QO_THROW(kSource, PosixError(error, narrow));
    }
    for (size_t i = 0; i < matches.Get()->gl_pathc; ++i) {
        if (!take(matches.Get()->gl_pathv[i])) {
            return;
        }
    }
}

bool IsDotOrDotDot(const WideString& name) { return name.EqualsNoCase(L".") || name.EqualsNoCase(L".."); }
bool IsDotOrDotDot(const NarrowString& name) { return name.EqualsNoCase(".") || name.EqualsNoCase(".."); }

void ListWide(WideStringList& result, const WideString& pattern, int globFlags)
{
    List(NarrowString(pattern), globFlags, [&](const char* match) {
        const WideString entry(match);
        if (!IsDotOrDotDot(GetLastPathComponent(entry))) {
            result.Append(entry);
        }
        return true;
    });
}

} // namespace

void FindFiles::Find(WideStringList& result, const WideString& pattern, uint32_t flags)
{
    ListWide(result, pattern, GLOB_ERR | ((flags & IncludeHidden) != 0 ? GLOB_PERIOD : 0));
}

void FindFiles::FindLenient(WideStringList& result, const WideString& pattern) { ListWide(result, pattern, 0); }

void FindFiles::FindNarrow(std::vector<NarrowString>& result, const NarrowString& pattern, uint32_t flags)
{
    List(pattern, GLOB_ERR | ((flags & IncludeHidden) != 0 ? GLOB_PERIOD : 0), [&](const char* match) {
        NarrowString entry(match);
        if (!IsDotOrDotDot(GetLastPathComponent(entry))) {
            result.push_back(entry);
        }
        return true;
    });
}

NarrowString FindFiles::FindFirstLenient(const NarrowString& pattern)
{
    NarrowString first;
    List(pattern, 0, [&](const char* match) {
        const NarrowString entry(match);
        if (IsDotOrDotDot(GetLastPathComponent(entry))) {
            return true;
        }
        first = entry;
        return false;
    });
    return first;
}

} // namespace osdep
} // namespace brx
} // namespace qo
