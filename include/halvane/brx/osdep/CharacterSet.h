// The character sets that the conversions between narrow and wide text name:
// which one "" stands for, and which of them spell 7-bit ASCII byte for byte.
//
// Header-only, as the conversions built on it (see IConv.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <langinfo.h>
#include <type_traits>

namespace qo {
namespace brx {
namespace osdep {

struct CharacterSet {
    // The name a conversion works with: `charset` itself, or for "" the
    // codeset of the thread's current LC_CTYPE locale (nl_langinfo, which
    // follows uselocale as well as setlocale). The result is the C library's
    // or the caller's text; it stays valid until the next locale change.
    static const char* Resolve(const char* charset) { return *charset != '\0' ? charset : nl_langinfo(CODESET); }

    // True for character sets in which every byte 0x00-0x7F stands for the
    // ASCII character of that value, is a whole character (never a part of a
    // longer sequence) and leaves no shift state behind: the canonical names
    // that the locales report. In such a set a 7-bit byte found in the bytes
    // is that character in the converted text, at the same place among the
    // characters; every other character set answers false, also the ones
    // that would qualify under another name.
    static bool SpellsAsciiByteForByte(const char* name)
    {
        // Told apart by the first letter, so that each name costs one compare.
        switch (name[0]) {
        case 'U':
            return IsName(name, "UTF-8");
        case 'A':
            return IsName(name, "ANSI_X3.4-1968");
        case 'I':
            break;
        default:
            return false;
        }
        if (std::strncmp(name, "ISO-8859-", 9) != 0) {
            return false;
        }
        const char* part = name + 9;
        const size_t digits = std::strspn(part, "0123456789");
        return digits != 0 && digits <= 2 && part[digits] == '\0';
    }

    // A narrow byte or a wide element below 0x80.
    template <typename Unit>
    static bool IsSevenBit(Unit unit)
    {
        return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(unit)) < 0x80u;
    }

private:
    // `name` is `text`, compared in line: asked at every conversion and
    // every copy of 7-bit text, where a call of strcmp would cost more than
    // the few bytes it compares. One compare per byte, the loop unrolled;
    // the first byte that differs ends it, so that nothing past the end of a
    // shorter name is read. Its terminating '\0' is compared too.
    template <size_t N>
    static bool IsName(const char* name, const char (&text)[N])
    {
#pragma GCC unroll 16
        for (size_t i = 0; i < N; ++i) {
            if (name[i] != text[i]) {
                return false;
            }
        }
        return true;
    }
};

} // namespace osdep
} // namespace brx
} // namespace qo
