// Overflow-guarded 32-bit size arithmetic used for every string size.
#pragma once

#include <halvane/brx/Exception.h>

#include <cstdint>

namespace qo {
namespace brx {

// The three guards. Each Try* form reports failure by its result; the raising
// form throws qo::brx::exception::OutOfRange from "qo/brx/SafeInteger" with the
// line of its own guard, so a failure tells which guard refused.
static_assert(sizeof(uint32_t) == 4 && sizeof(uint64_t) == 8, "sizes are 32-bit counts checked in 64 bits");

struct SafeInteger {
    static constexpr const char* kSource = "qo/brx/SafeInteger";

    static bool TryAdd(uint32_t a, uint32_t b, uint32_t& sum) noexcept
    {
        sum = a + b;
        return sum >= a;
    }
    // Bytes of a buffer of n 4-byte elements; must fit 32 bits.
    static bool TryWideBytes(uint32_t n, uint32_t& bytes) noexcept
    {
        bytes = n * 4u;
        return n < 0x40000000u;
    }
    static bool TryDouble(uint32_t n, uint32_t& doubled) noexcept
    {
        doubled = n * 2u;
        return n < 0x80000000u;
    }

    // A count that arrives as a pointer distance or a size_t (64 bits wide on
    // a 64-bit host) must fit the 32-bit sizes of the target.
    static uint32_t Count(uint64_t n)
    {
        if (n > 0xFFFFFFFFu) {
            QO_THROW(kSource, exception::OutOfRange());
        }
        return static_cast<uint32_t>(n);
    }

    static uint32_t Add(uint32_t a, uint32_t b)
    {
        uint32_t sum;
        if (!TryAdd(a, b, sum)) {
            QO_THROW(kSource, exception::OutOfRange());
        }
        return sum;
    }
    static uint32_t WideBytes(uint32_t n)
    {
        uint32_t bytes;
        if (!TryWideBytes(n, bytes)) {
            QO_THROW(kSource, exception::OutOfRange());
        }
        return bytes;
    }
    static uint32_t Double(uint32_t n)
    {
        uint32_t doubled;
        if (!TryDouble(n, doubled)) {
            QO_THROW(kSource, exception::OutOfRange());
        }
        return doubled;
    }
};

} // namespace brx
} // namespace qo
