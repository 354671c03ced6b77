// The tracer's lock classes over the fork-renewed CriticalSection and the
// named Mutex.
#include "trace/SyncObjects.h"

namespace Toolyard {

namespace {

qo::brx::WideString MutexName(const wchar_t* name)
{
    return qo::brx::WideString(name == nullptr || *name == L'\0' ? L"UNNAMED_MUTEX" : name);
}

} // namespace

CqoSyncObject::~CqoSyncObject() = default;

CqoCS::CqoCS() : section(qo::brx::osdep::ForkCopy::AsLeft) {}

CqoCS::~CqoCS() = default;

int32_t CqoCS::Lock(uint32_t)
{
    section.Lock();
    return 1;
}

int32_t CqoCS::Unlock() noexcept { return section.Unlock(); }

// When the initial Lock raises, the fully built member mutex is destroyed by
// the language before the error leaves the constructor.
CqoMutex::CqoMutex(const wchar_t* name, int32_t initiallyOwned, qo::brx::osdep::LockFileLifetime lifetime)
    : mutex(MutexName(name), lifetime)
{
    if (initiallyOwned != 0) {
        mutex.Lock();
    }
}

CqoMutex::~CqoMutex() = default;

int32_t CqoMutex::Lock(uint32_t)
{
    mutex.Lock();
    return 1;
}

int32_t CqoMutex::Unlock() noexcept { return mutex.Unlock(); }

} // namespace Toolyard
