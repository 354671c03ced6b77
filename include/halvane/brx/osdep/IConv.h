// Conversion between the narrow text of a character set (normally the
// thread's current LC_CTYPE locale, named "") and 4-byte wide characters.
//
// Header-only: the string types built on it are compiled into calling
// programs too, which reach nothing of the library but its eight exports.
// Its pieces: CharacterSet.h (names, and which sets spell ASCII byte for
// byte), KeptConverters.h (the converters kept per thread) and here the
// conversion loop. None of them knows the string types.
#pragma once

#include <halvane/brx/SafeInteger.h>
#include <halvane/brx/osdep/CharacterSet.h>
#include <halvane/brx/osdep/KeptConverters.h>

#include <cstddef>
#include <cstdint>
#include <iconv.h>

namespace qo {
namespace brx {
namespace osdep {

static_assert(sizeof(wchar_t) == 4, "wide strings hold one 4-byte code point per element");

// Both directions convert raw buffers and never fail on content: a byte or a
// character that cannot be converted becomes one "?" and the conversion goes
// on. The output lies between `out` and `outEnd`; outEnd is moved back to the
// end of what was produced. No terminator is written.
// Raises qo::brx::exception::InvalidLocale when no converter can be opened.
//
// Converters are kept per thread, one per direction, keyed by the name of the
// character set they convert: the given name, or for "" the codeset of the
// thread's current LC_CTYPE locale (nl_langinfo, which follows uselocale as
// well as setlocale). A call whose name differs from the kept one closes it
// and opens the new one, so a converter never serves another character set.
// Its shift state is reset before each use, so every call converts as a
// freshly opened converter would. Threads never share a converter; each
// thread's are closed when it exits. Under a character set whose 7-bit bytes
// are exactly ASCII and never part of a longer sequence, the leading 7-bit
// run is copied without the converter.
class IConv {
public:
    static constexpr const char* kSource = "qo/brx/osdep/IConv";

    static uint32_t ToWide(const char* first, const char* last, const char* charset, wchar_t* out, wchar_t*& outEnd)
    {
        return Convert(detail::ConversionDirection::kToWide, charset, first, last, out, outEnd);
    }
    static uint32_t FromWide(const wchar_t* first, const wchar_t* last, const char* charset, char* out, char*& outEnd)
    {
        return Convert(detail::ConversionDirection::kFromWide, charset, first, last, out, outEnd);
    }

    // Output sizes that always suffice, whatever the character set: one wide
    // element per input byte, four bytes per wide element.
    // Raise OutOfRange (source "qo/brx/SafeInteger") when the size does not
    // fit 32 bits, rather than wrapping to a buffer that is too small.
    static uint32_t WorstCaseToWide(const char* first, const char* last, const char* /*charset*/)
    {
        return SafeInteger::Count(static_cast<uint64_t>(last - first));
    }
    static uint32_t WorstCaseFromWide(const wchar_t* first, const wchar_t* last, const char* /*charset*/)
    {
        return SafeInteger::WideBytes(SafeInteger::Count(static_cast<uint64_t>(last - first)));
    }

    // True when the text is all 7-bit and the character set (as for the
    // conversions: "" is the thread's LC_CTYPE codeset) gives those units
    // the same values in the other width, so that a conversion either way
    // is a plain copy of the units. Opens no converter.
    template <typename Unit>
    static bool CopiesSevenBitText(const Unit* first, const Unit* last, const char* charset)
    {
        for (const Unit* unit = first; unit != last; ++unit) {
            if (!CharacterSet::IsSevenBit(*unit)) {
                return false;
            }
        }
        return CharacterSet::SpellsAsciiByteForByte(CharacterSet::Resolve(charset));
    }

private:
    template <typename In, typename Out>
    static uint32_t Convert(detail::ConversionDirection direction, const char* charset, const In* first, const In* last,
                            Out* out, Out*& outEnd)
    {
        const detail::ConverterLease converter(direction, charset);
        const In* in = first;
        Out* produced = out;
        if (converter.AsciiCompatible()) {
            while (in != last && produced != outEnd && CharacterSet::IsSevenBit(*in)) {
                *produced++ = static_cast<Out>(*in++);
            }
        }
        if (in == last || produced == outEnd) {
            outEnd = produced;
            return static_cast<uint32_t>(outEnd - out);
        }
        const iconv_t handle = converter.Reset();
        char* inPos = reinterpret_cast<char*>(const_cast<In*>(in));
        size_t inLeft = static_cast<size_t>(last - in) * sizeof(In);
        char* outPos = reinterpret_cast<char*>(produced);
        size_t outLeft = static_cast<size_t>(outEnd - produced) * sizeof(Out);
        while (inLeft != 0 && outLeft != 0) {
            if (iconv(handle, &inPos, &inLeft, &outPos, &outLeft) != static_cast<size_t>(-1)) {
                continue;
            }
            // Whatever the reason (invalid, incomplete, no room), one input
            // unit is replaced by one "?" while both sides have a unit left.
            if (inLeft < sizeof(In) || outLeft < sizeof(Out)) {
                break;
            }
            *reinterpret_cast<Out*>(outPos) = static_cast<Out>('?');
            outPos += sizeof(Out);
            outLeft -= sizeof(Out);
            inPos += sizeof(In);
            inLeft -= sizeof(In);
        }
        outEnd = reinterpret_cast<Out*>(outPos);
        return static_cast<uint32_t>(outEnd - out);
    }
};

} // namespace osdep
} // namespace brx
} // namespace qo
