// Path text: the trailing '/'.
#include "brx/osdep/path.h"

#include "brx/MessageException.h"

namespace qo {
namespace brx {
namespace osdep {

namespace {

constexpr const char* kSource = "qo/brx/osdep/path";

template <typename String>
void AppendSlash(String& path)
{
    if (path.IsEmpty()) {
        QO_THROW(kSource, exception::InvalidArgument());
    }
    if (*(path.End() - 1) != '/') {
        path.Append(1, '/');
    }
}

} // namespace

void AppendTrailingSlash(WideString& path) { AppendSlash(path); }
void AppendTrailingSlash(NarrowString& path) { AppendSlash(path); }

} // namespace osdep
} // namespace brx
} // namespace qo
