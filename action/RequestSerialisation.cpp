#include "action/RequestSerialisation.h"

#include "brx/osdep/Mutex.h"

namespace qo {
namespace action {

namespace {
brx::osdep::Mutex& RequestMutex()
{
    // Thread-safe once-initialisation; if the constructor raises, the next
    // call tries again.
    static brx::osdep::Mutex mutex(brx::WideString(L"HalvaneRequestReady"));
    return mutex;
}
} // namespace

RequestLock::RequestLock() { RequestMutex().Lock(); }

RequestLock::~RequestLock() { RequestMutex().Unlock(); }

} // namespace action
} // namespace qo
