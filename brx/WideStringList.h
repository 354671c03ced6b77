// An ordered, growable list of WideString values (the result of a directory
// listing). Same three-pointer shape as the strings; owns its elements.
#pragma once

#include <halvane/brx/StringBase.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace qo {
namespace brx {

// Keeps copies of strings in one malloc block, building each in place and destroying it by hand.
// The three pointers bound the built elements and the spare room after them. Append is the only
// way to add; once the room is used up it moves to a larger block, and pointers or references
// taken earlier through Begin, End or operator[] no longer hold.
class WideStringList {
public:
    WideStringList() = default;
    WideStringList(const WideStringList&) = delete;
    WideStringList& operator=(const WideStringList&) = delete;
    ~WideStringList() { Release(begin, end); }

    uint32_t Size() const { return static_cast<uint32_t>(end - begin); }
    uint32_t Capacity() const { return static_cast<uint32_t>(capacityEnd - begin); }
    bool IsEmpty() const { return begin == end; }
    // The index is not checked; it must be below Size().
    const WideString& operator[](uint32_t index) const { return begin[index]; }
    const WideString* Begin() const { return begin; }
    const WideString* End() const { return end; }

    // Capacity grows 0, 1, 3, 7, ...; if a copy raises, the list is unchanged.
    void Append(const WideString& value)
    {
        if (end != capacityEnd) {
            new (end) WideString(value);
            ++end;
            return;
        }
        // Double (never wrapping) and add one: capacities 0, 1, 3, 7, ...
        const uint32_t capacity = SafeInteger::Add(SafeInteger::Double(Capacity()), 1);
        // Keeps the byte count within 32 bits, so the product passed to malloc cannot wrap where
        // size_t is that narrow.
        if (static_cast<uint64_t>(capacity) * sizeof(WideString) > 0xFFFFFFFFull) {
            QO_THROW(SafeInteger::kSource, exception::OutOfRange());
        }
        auto* storage = static_cast<WideString*>(std::malloc(capacity * sizeof(WideString)));
        if (storage == nullptr) {
            throw std::bad_alloc();
        }
        // Stays one past the last finished copy, so the handler destroys exactly those.
        WideString* built = storage;
        try {
            for (WideString* p = begin; p != end; ++p, ++built) {
                new (built) WideString(*p);
            }
            new (built) WideString(value);
            ++built;
        } catch (...) {
            Release(storage, built);
            throw;
        }
        // The old block is released only now, because value may refer to an element in it.
        Release(begin, end);
        begin = storage;
        end = built;
        capacityEnd = storage + capacity;
    }

private:
    static void Release(WideString* first, WideString* last)
    {
        for (WideString* p = first; p != last; ++p) {
            p->~WideString();
        }
        // Null for a list that never grew, which free accepts.
        std::free(first);
    }

    WideString* begin = nullptr;
    WideString* end = nullptr;
    WideString* capacityEnd = nullptr;
};

static_assert(sizeof(WideStringList) == 3 * sizeof(void*), "a list is three pointers, like a string");

} // namespace brx
} // namespace qo
