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

void List(WideStringList& result, const WideString& pattern, int globFlags)
{
    const NarrowString narrow(pattern);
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
        const WideString entry(matches.Get()->gl_pathv[i]);
        const WideString name = GetLastPathComponent(entry);
        if (name.EqualsNoCase(L".") || name.EqualsNoCase(L"..")) {
            continue;
        }
        result.Append(entry);
    }
}

} // namespace

void FindFiles::Find(WideStringList& result, const WideString& pattern, uint32_t flags)
{
    List(result, pattern, GLOB_ERR | ((flags & IncludeHidden) != 0 ? GLOB_PERIOD : 0));
}

void FindFiles::FindLenient(WideStringList& result, const WideString& pattern)
{
    List(result, pattern, 0);
}

} // namespace osdep
} // namespace brx
} // namespace qo
