// The tracer's lock objects: an abstract base and its two members used here,
// an in-process critical section and a system-wide named mutex.
#pragma once

#include "brx/Noncopyable.h"
#include "brx/osdep/ForkPolicy.h"
#include "brx/osdep/Mutex.h"

#include <cstdint>

namespace Toolyard {

constexpr uint32_t kNoTimeOut = 0xFFFFFFFFu;

// Lock takes a time-out in milliseconds (kNoTimeOut: no limit) and answers
// non-zero when the lock was obtained. The two classes below do not honour
// the time-out: they wait until they get the lock and answer 1.
class CqoSyncObject {
public:
    CqoSyncObject() noexcept = default;
    virtual ~CqoSyncObject();
    // Stored only; neither class below consults it.
    virtual void SetAttribute(uint8_t value) noexcept { attribute = value; }
    virtual int32_t Lock(uint32_t timeOutMilliseconds) = 0;
    virtual int32_t Unlock() noexcept = 0;

    uint8_t Attribute() const noexcept { return attribute; }

private:
    uint8_t attribute = 0;
};

// For the threads of one process; the holding thread may lock again. Lock
// never fails; Unlock answers 0, also for a thread that does not hold it. A
// child forked while a thread of the parent held it finds it free (the fork
// rule of brx/osdep/ForkPolicy.h). lock and unlock, for the standard guards,
// wait without limit.
class CqoCS : public CqoSyncObject {
public:
    CqoCS();
    ~CqoCS() override;
    int32_t Lock(uint32_t timeOutMilliseconds) override;
    int32_t Unlock() noexcept override;

    void lock() { Lock(kNoTimeOut); }
    void unlock() noexcept { Unlock(); }

private:
    qo::brx::osdep::ForkRenewedSection section;
};

// The named mutex of qo::brx::osdep::Mutex, with all its semantics (see
// brx/osdep/Mutex.h). A null or empty name means "UNNAMED_MUTEX". With
// initiallyOwned non-zero the constructor also locks it; if that fails, the
// mutex is destroyed again and the error propagates. `lifetime` says whether
// the process that made the lock file removes it when the object goes.
// Construction and Lock raise what the Mutex raises; Unlock never raises.
// lock and unlock, for the standard guards, are Lock without limit and Unlock.
class CqoMutex : public CqoSyncObject, private qo::brx::Noncopyable {
public:
    CqoMutex(const wchar_t* name, int32_t initiallyOwned,
             qo::brx::osdep::LockFileLifetime lifetime = qo::brx::osdep::LockFileLifetime::Kept);
    ~CqoMutex() override;
    int32_t Lock(uint32_t timeOutMilliseconds) override;
    int32_t Unlock() noexcept override;

    void lock() { Lock(kNoTimeOut); }
    void unlock() noexcept { Unlock(); }

private:
    qo::brx::osdep::Mutex mutex;
};

} // namespace Toolyard
