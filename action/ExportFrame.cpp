#include "action/ExportFrame.h"

#include <pthread.h>

namespace qo {
namespace action {

CancellationHeldOff::CancellationHeldOff() noexcept : previous(PTHREAD_CANCEL_ENABLE)
{
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
}

CancellationHeldOff::~CancellationHeldOff()
{
    ::pthread_setcancelstate(previous, nullptr);
}

const brx::NarrowString& InputOrEmpty(const brx::NarrowString* text)
{
    static const brx::NarrowString empty;
    return text != nullptr ? *text : empty;
}

} // namespace action
} // namespace qo
