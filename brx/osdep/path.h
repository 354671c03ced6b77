// Path text: joining, the last name, the trailing '/'. Pure text, narrow and
// wide alike; nothing here touches the file system (the tests of a path are
// in PathTests.h, creation in DirectoryChain.h, removal in TreeRemoval.h).
// Failures use the source "qo/brx/osdep/path".
#pragma once

#include "brx/StringBase.h"


namespace qo {
namespace brx {
namespace osdep {

// True when the first character is '/'; false for an empty path.
template <typename String>
bool IsAbsolutePath(const String& path)
{
    return !path.IsEmpty() && *path.CStr() == '/';
}

// --- Path text: pure ---------------------------------------------------------

// second when it is absolute or first is empty; first + second when first ends
// in '/'; else first + "/" + second. An empty second gives first with a '/'.
// The result is built once at its final size, with room for one more
// element (a trailing '/' appended next costs no reallocation).
template <typename String>
String JoinPath(const String& first, const typename String::ElementType* second, uint32_t secondLength)
{
    const bool whole = (secondLength != 0 && *second == '/') || first.IsEmpty();
    const bool slash = !whole && *(first.End() - 1) != '/';
    const uint32_t firstLength = whole ? 0 : first.Length();
    // One named result, so that it is returned in place with its room.
    String joined = String::WithCapacity(SafeInteger::Add(SafeInteger::Add(firstLength, secondLength), slash ? 2 : 1));
    joined.Append(first.CStr(), firstLength);
    if (slash) {
        joined.Append(1, '/');
    }
    joined.Append(second, secondLength);
    return joined;
}

template <typename String>
String JoinPath(const String& first, const String& second)
{
    return JoinPath(first, second.CStr(), second.Length());
}

// The text after the last '/': the whole path without one, empty after a final '/'.
template <typename String>
String GetLastPathComponent(const String& path)
{
    const auto* last = path.End();
    while (last != path.Begin() && *(last - 1) != '/') {
        --last;
    }
    return String(last, path.End());
}

// Appends '/' unless the path ends with one; an empty path raises InvalidArgument.
void AppendTrailingSlash(WideString& path);
void AppendTrailingSlash(NarrowString& path);

} // namespace osdep
} // namespace brx
} // namespace qo
