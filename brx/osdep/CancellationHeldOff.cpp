/*
 * Pairs two pthread_setcancelstate calls so that scopes nest: an inner one saves the disabled
 * state and restores that, not the enabled one.
 */
#include "brx/osdep/CancellationHeldOff.h"

#include <pthread.h>

namespace qo {
namespace brx {
namespace osdep {

CancellationHeldOff::CancellationHeldOff() noexcept : previous(PTHREAD_CANCEL_ENABLE)
{
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
}

CancellationHeldOff::~CancellationHeldOff() { ::pthread_setcancelstate(previous, nullptr); }

} // namespace osdep
} // namespace brx
} // namespace qo
