// Reference counting for objects shared by several owners (the named-mutex
// registry): the allocation base, the thread-safe count and the holder.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qo {
namespace brx {
namespace osdep {

// Class-level allocation through the system allocator, so that an object made
// in the library is freed by the same allocator whoever drops it last.
class DLLAlloced {
public:
    static void* operator new(std::size_t size)
    {
        if (void* memory = std::malloc(size == 0 ? 1 : size)) {
            return memory;
        }
        throw std::bad_alloc();
    }
    static void operator delete(void* memory) noexcept { std::free(memory); }
};

// An atomic reference count, 0 after construction. AddRef and Release return
// the new count; whoever sees 0 from Release destroys the object (the
// CountedRef holder does).
class RefCountedThreadSafePolicy : public DLLAlloced {
public:
    RefCountedThreadSafePolicy() noexcept
    {
        count.store(0, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    RefCountedThreadSafePolicy(const RefCountedThreadSafePolicy&) = delete;
    RefCountedThreadSafePolicy& operator=(const RefCountedThreadSafePolicy&) = delete;
    virtual ~RefCountedThreadSafePolicy() = default;

    uint32_t AddRef() noexcept { return count.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() noexcept { return count.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    std::atomic<uint32_t> count;
};
static_assert(sizeof(std::atomic<uint32_t>) == 4, "the reference count is one 32-bit word");

// Holds one counted reference; the last holder to let go deletes the object
// through its virtual (deleting) destructor. An empty holder does nothing.
template <typename Object>
class CountedRef {
public:
    constexpr CountedRef() noexcept = default;
    explicit CountedRef(Object* target) noexcept : object(target)
    {
        if (object != nullptr) {
            object->AddRef();
        }
    }
    CountedRef(const CountedRef& other) noexcept : CountedRef(other.object) {}
    CountedRef(CountedRef&& other) noexcept : object(other.object) { other.object = nullptr; }
    CountedRef& operator=(CountedRef other) noexcept
    {
        Object* previous = object;
        object = other.object;
        other.object = previous;
        return *this;
    }
    ~CountedRef() { Reset(); }

    void Reset() noexcept
    {
        Object* dropped = object;
        object = nullptr;
        if (dropped != nullptr && dropped->Release() == 0) {
            delete dropped;
        }
    }
    Object* Get() const noexcept { return object; }
    Object* operator->() const noexcept { return object; }

private:
    Object* object = nullptr;
};

} // namespace osdep
} // namespace brx
} // namespace qo
