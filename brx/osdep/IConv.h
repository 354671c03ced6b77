// Conversion between the narrow text of a character set (normally the
// thread's current LC_CTYPE locale, named "") and 4-byte wide characters.
//
// Header-only: the string types built on it are compiled into calling
// programs too, which reach nothing of the library but its eight exports.
#pragma once

#include "brx/Exception.h"
#include "brx/SafeInteger.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <type_traits>
#include <unistd.h>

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
        return Convert(kToWide, charset, first, last, out, outEnd);
    }
    static uint32_t FromWide(const wchar_t* first, const wchar_t* last, const char* charset, char* out, char*& outEnd)
    {
        return Convert(kFromWide, charset, first, last, out, outEnd);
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
            if (!IsSevenBit(*unit)) {
                return false;
            }
        }
        return IsAsciiCompatible(*charset != '\0' ? charset : nl_langinfo(CODESET));
    }

private:
    enum Direction { kToWide = 0, kFromWide = 1 };

    // Longest character-set name kept; a longer one is converted with a
    // converter of its own each time.
    static constexpr size_t kNameRoom = 48;

    // One kept converter. Trivially destructible, so that it can be read
    // safely also after the thread's closer (below) has run.
    struct Slot {
        iconv_t handle = nullptr; // null: nothing kept
        bool busy = false;        // in use further up this thread's stack
        bool asciiCompatible = false;
        pid_t owner = 0; // the process that opened it
        char name[kNameRoom] = {};
    };
    struct ThreadConverters {
        Slot slots[2];
        bool closerArmed = false;
        bool closed = false; // the thread is ending: keep nothing more
    };

    static ThreadConverters& Kept()
    {
        static thread_local ThreadConverters kept;
        return kept;
    }

    // Closes the thread's converters when it exits. In a forked child a
    // converter kept from before the fork is the parent's copy: it is left to
    // the process's end rather than closed, because closing takes the C
    // library's converter lock, which another thread of the parent may have
    // held at the fork (a child that only exits must not wait for it).
    struct Closer {
        ~Closer()
        {
            ThreadConverters& kept = Kept();
            kept.closed = true;
            const pid_t self = getpid();
            for (Slot& slot : kept.slots) {
                if (slot.handle != nullptr && slot.owner == self) {
                    iconv_close(slot.handle);
                    slot.handle = nullptr;
                }
            }
        }
    };
    static void ArmCloser(ThreadConverters& kept)
    {
        static thread_local Closer closer;
        static_cast<void>(closer);
        kept.closerArmed = true;
    }

    // Character sets in which every byte 0x00-0x7F stands for the ASCII
    // character of that value, is a whole character, and leaves no shift
    // state behind: the canonical names the locales report.
    static bool IsAsciiCompatible(const char* name)
    {
        // Told apart by the first letter, so that each name costs one compare.
        switch (name[0]) {
        case 'U':
            return std::strcmp(name, "UTF-8") == 0;
        case 'A':
            return std::strcmp(name, "ANSI_X3.4-1968") == 0;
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

    static iconv_t Open(Direction direction, const char* name)
    {
        const iconv_t handle = direction == kToWide ? iconv_open("wchar_t", name) : iconv_open(name, "wchar_t");
        if (handle == reinterpret_cast<iconv_t>(-1)) {
            QO_THROW(kSource, exception::InvalidLocale());
        }
        return handle;
    }

    // The converter of one call: the thread's kept one when it can serve,
    // otherwise one of its own that is closed again at the end.
    class Lease {
    public:
        Lease(Direction direction, const char* charset)
        {
            // iconv_open takes "" as this same codeset; naming it explicitly
            // keeps the converter and its key in step.
            const char* name = *charset != '\0' ? charset : nl_langinfo(CODESET);
            ThreadConverters& kept = Kept();
            Slot& candidate = kept.slots[direction];
            if (kept.closed || candidate.busy || std::strlen(name) >= kNameRoom) {
                own = Open(direction, name);
                handle = own;
                asciiCompatible = IsAsciiCompatible(name);
                return;
            }
            if (candidate.handle == nullptr || std::strcmp(candidate.name, name) != 0) {
                Refill(kept, candidate, direction, name);
            }
            slot = &candidate;
            slot->busy = true;
            handle = slot->handle;
            asciiCompatible = slot->asciiCompatible;
        }
        ~Lease()
        {
            if (slot != nullptr) {
                slot->busy = false;
            }
            if (own != nullptr) {
                iconv_close(own);
            }
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        // Back to the initial shift state, as a newly opened converter.
        iconv_t Reset() const
        {
            iconv(handle, nullptr, nullptr, nullptr, nullptr);
            return handle;
        }
        bool AsciiCompatible() const { return asciiCompatible; }

    private:
        static void Refill(ThreadConverters& kept, Slot& slot, Direction direction, const char* name)
        {
            if (!kept.closerArmed) {
                ArmCloser(kept);
            }
            if (slot.handle != nullptr) {
                iconv_close(slot.handle);
                slot.handle = nullptr;
            }
            slot.handle = Open(direction, name);
            slot.owner = getpid();
            std::strcpy(slot.name, name);
            slot.asciiCompatible = IsAsciiCompatible(name);
        }

        Slot* slot = nullptr;
        iconv_t own = nullptr;
        iconv_t handle = nullptr;
        bool asciiCompatible = false;
    };

    template <typename Unit>
    static bool IsSevenBit(Unit unit)
    {
        return static_cast<uint32_t>(static_cast<std::make_unsigned_t<Unit>>(unit)) < 0x80u;
    }

    template <typename In, typename Out>
    static uint32_t Convert(Direction direction, const char* charset, const In* first, const In* last, Out* out,
                            Out*& outEnd)
    {
        const Lease converter(direction, charset);
        const In* in = first;
        Out* produced = out;
        if (converter.AsciiCompatible()) {
            while (in != last && produced != outEnd && IsSevenBit(*in)) {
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
