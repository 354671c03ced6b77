// Conversion between the narrow text of a character set (normally the
// process's LC_CTYPE locale, named "") and 4-byte wide characters.
#pragma once

#include "brx/Exception.h"
#include "brx/SafeInteger.h"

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
// end of what was produced. No terminator is written. A converter is opened
// and closed by every call, so calls from several threads do not interfere.
// Raises qo::brx::exception::InvalidLocale when no converter can be opened.
class IConv {
public:
    static constexpr const char* kSource = "qo/brx/osdep/IConv";

    static uint32_t ToWide(const char* first, const char* last, const char* charset, wchar_t* out,
                           wchar_t*& outEnd)
    {
        return Convert("wchar_t", charset, first, last, out, outEnd);
    }
    static uint32_t FromWide(const wchar_t* first, const wchar_t* last, const char* charset, char* out,
                             char*& outEnd)
    {
        return Convert(charset, "wchar_t", first, last, out, outEnd);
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

private:
    class Converter {
    public:
        Converter(const char* to, const char* from) : handle(iconv_open(to, from))
        {
            if (handle == reinterpret_cast<iconv_t>(-1)) {
                QO_THROW(kSource, exception::InvalidLocale());
            }
        }
        ~Converter() { iconv_close(handle); }
        Converter(const Converter&) = delete;
        Converter& operator=(const Converter&) = delete;
        iconv_t Get() const { return handle; }

    private:
        iconv_t handle;
    };

    template <typename In, typename Out>
    static uint32_t Convert(const char* to, const char* from, const In* first, const In* last, Out* out,
                            Out*& outEnd)
    {
        Converter converter(to, from);
        char* inPos = reinterpret_cast<char*>(const_cast<In*>(first));
        size_t inLeft = static_cast<size_t>(last - first) * sizeof(In);
        char* outPos = reinterpret_cast<char*>(out);
        size_t outLeft = static_cast<size_t>(outEnd - out) * sizeof(Out);
        while (inLeft != 0 && outLeft != 0) {
            if (iconv(converter.Get(), &inPos, &inLeft, &outPos, &outLeft) != static_cast<size_t>(-1)) {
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
