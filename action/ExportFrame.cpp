/*
 * Turns a null string pointer into a reference to one shared empty string.
 */
#include "action/ExportFrame.h"

namespace qo {
namespace action {

const brx::NarrowString& InputOrEmpty(const brx::NarrowString* text)
{
    static const brx::NarrowString empty;
    return text != nullptr ? *text : empty;
}

} // namespace action
} // namespace qo
