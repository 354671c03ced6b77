// Listing of directory entries by shell-style pattern, as glob(3) lists them,
// matched one component at a time against the descriptor listing of each
// directory (OpenDirectory.h), which the resolver opens by the link rule.
#pragma once

#include "brx/StringBase.h"
#include "brx/WideStringList.h"

#include <cstdint>
#include <vector>

namespace qo {
namespace brx {
namespace osdep {

// A stateless lister: construct it, call one operation, destroy it. Results
// are full paths in glob's sorted order (LC_COLLATE), never "." or "..",
// appended to the list given. No match at all appends nothing.
class FindFiles {
public:
    // Wildcards also match names that begin with '.'.
    static constexpr uint32_t IncludeHidden = 1;

    // A directory of the pattern that cannot be opened (unreadable, or
    // missing) is an error: PosixError with its errno (source
    // "qo/brx/osdep/FindFiles").
    void Find(WideStringList& result, const WideString& pattern, uint32_t flags);
    // No flags; directories that cannot be read are skipped.
    void FindLenient(WideStringList& result, const WideString& pattern);
    // The first entry that FindLenient would list, in the bytes the system
    // gave it, or empty when nothing matches. A name that the locale cannot
    // express survives only in this form: its wide form holds "?" instead,
    // and no longer names the entry.
    NarrowString FindFirstLenient(const NarrowString& pattern);
    // Find on narrow text: the entries in the system's own bytes.
    void FindNarrow(std::vector<NarrowString>& result, const NarrowString& pattern, uint32_t flags);
};

// `literal` with every glob metacharacter ('*', '?', '[', '\') escaped by a
// backslash, so that it matches only itself when used as part of a pattern.
// Listing a directory is JoinPath(EscapeGlobPattern(dir), "*"): a directory
// whose name holds metacharacters must not match other directories' entries.
template <typename String>
String EscapeGlobPattern(const String& literal)
{
    String escaped;
    for (const auto* p = literal.Begin(); p != literal.End(); ++p) {
        if (*p == '*' || *p == '?' || *p == '[' || *p == '\\') {
            escaped.Append(1, '\\');
        }
        escaped.Append(1, *p);
    }
    return escaped;
}

} // namespace osdep
} // namespace brx
} // namespace qo
