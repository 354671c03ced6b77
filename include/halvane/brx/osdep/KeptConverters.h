// The converters of IConv: opened by character-set name, kept per thread and
// lent to one conversion at a time.
//
// Header-only, as the conversions built on it (see IConv.h).
#pragma once

#include <halvane/brx/Exception.h>
#include <halvane/brx/osdep/CharacterSet.h>

#include <cstddef>
#include <cstring>
#include <iconv.h>
#include <unistd.h>

namespace qo {
namespace brx {
namespace osdep {
namespace detail {

enum class ConversionDirection { kToWide = 0, kFromWide = 1 };

// Opens a converter between the named character set and "wchar_t". Raises
// InvalidLocale (source "qo/brx/osdep/IConv") when the C library has none.
inline iconv_t OpenConverter(ConversionDirection direction, const char* name)
{
    const iconv_t handle =
        direction == ConversionDirection::kToWide ? iconv_open("wchar_t", name) : iconv_open(name, "wchar_t");
    if (handle == reinterpret_cast<iconv_t>(-1)) {
        QO_THROW("qo/brx/osdep/IConv", exception::InvalidLocale());
    }
    return handle;
}

// The converters one thread keeps: one per direction, keyed by the name of
// the character set they convert. Everything here is trivially destructible,
// so that it can be read safely also after the thread's closer has run.
struct KeptConverters {
    // Longest character-set name kept; a longer one is converted with a
    // converter of its own each time.
    static constexpr size_t kNameRoom = 48;

    struct Slot {
        iconv_t handle = nullptr; // null: nothing kept
        bool busy = false;        // in use further up this thread's stack
        bool asciiCompatible = false;
        pid_t owner = 0; // the process that opened it
        char name[kNameRoom] = {};
    };

    Slot slots[2];
    bool closerArmed = false;
    bool closed = false; // the thread is ending: keep nothing more

    static KeptConverters& OfThisThread()
    {
        static thread_local KeptConverters kept;
        return kept;
    }

    // Makes `slot` hold a converter for `name`, closing the one it held.
    void Refill(Slot& slot, ConversionDirection direction, const char* name)
    {
        if (!closerArmed) {
            ArmCloser();
        }
        if (slot.handle != nullptr) {
            iconv_close(slot.handle);
            slot.handle = nullptr;
        }
        slot.handle = OpenConverter(direction, name);
        slot.owner = getpid();
        std::strcpy(slot.name, name);
        slot.asciiCompatible = CharacterSet::SpellsAsciiByteForByte(name);
    }

private:
    // Closes the thread's converters when it exits. In a forked child a
    // converter kept from before the fork is the parent's copy: it is left to
    // the process's end rather than closed, because closing takes the C
    // library's converter lock, which another thread of the parent may have
    // held at the fork (a child that only exits must not wait for it).
    struct Closer {
        ~Closer()
        {
            KeptConverters& kept = OfThisThread();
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

    void ArmCloser()
    {
        static thread_local Closer closer;
        static_cast<void>(closer);
        closerArmed = true;
    }
};

// The converter of one call: the thread's kept one when it can serve,
// otherwise one of its own that is closed again at the end. A call whose name
// differs from the kept one's closes that and opens the new one, so a kept
// converter never serves another character set.
class ConverterLease {
public:
    ConverterLease(ConversionDirection direction, const char* charset)
    {
        // iconv_open takes "" as this same codeset; naming it explicitly
        // keeps the converter and its key in step.
        const char* name = CharacterSet::Resolve(charset);
        KeptConverters& kept = KeptConverters::OfThisThread();
        KeptConverters::Slot& candidate = kept.slots[static_cast<int>(direction)];
        if (kept.closed || candidate.busy || std::strlen(name) >= KeptConverters::kNameRoom) {
            own = OpenConverter(direction, name);
            handle = own;
            asciiCompatible = CharacterSet::SpellsAsciiByteForByte(name);
            return;
        }
        if (candidate.handle == nullptr || std::strcmp(candidate.name, name) != 0) {
            kept.Refill(candidate, direction, name);
        }
        slot = &candidate;
        slot->busy = true;
        handle = slot->handle;
        asciiCompatible = slot->asciiCompatible;
    }
    ~ConverterLease()
    {
        if (slot != nullptr) {
            slot->busy = false;
        }
        if (own != nullptr) {
            iconv_close(own);
        }
    }
    ConverterLease(const ConverterLease&) = delete;
    ConverterLease& operator=(const ConverterLease&) = delete;

    // Back to the initial shift state, as a newly opened converter.
    iconv_t Reset() const
    {
        iconv(handle, nullptr, nullptr, nullptr, nullptr);
        return handle;
    }
    // The character set spells 7-bit ASCII byte for byte (CharacterSet).
    bool AsciiCompatible() const { return asciiCompatible; }

private:
    KeptConverters::Slot* slot = nullptr;
    iconv_t own = nullptr;
    iconv_t handle = nullptr;
    bool asciiCompatible = false;
};

} // namespace detail
} // namespace osdep
} // namespace brx
} // namespace qo
