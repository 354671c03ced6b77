// The library's string template and its two instances, NarrowString and
// WideString. Their layout (three pointers over a malloc'ed, zero-terminated
// buffer) is shared with calling programs, which pass string objects to the
// exported functions. The header ends with the one error class that a string
// raises with a message, which holds a NarrowString itself; the other
// message-carrying errors (MessageException.h) build on it.
#pragma once

#include <halvane/brx/SafeInteger.h>
#include <halvane/brx/osdep/IConv.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <functional>
#include <new>
#include <string_view>
#include <type_traits>

namespace qo {
namespace brx {

namespace detail {
// Defined after the string types, with the error they raise.
[[noreturn]] inline void RaiseStringOffsetOutOfRange(int32_t line);

inline uint32_t ToUpperElement(char c) { return static_cast<uint32_t>(toupper(static_cast<unsigned char>(c))); }
inline uint32_t ToUpperElement(wchar_t c) { return static_cast<uint32_t>(towupper(static_cast<wint_t>(c))); }
} // namespace detail

// A contiguous, exclusively owned string of `Element`s (char or wchar_t).
//
// Contract shared with calling programs:
// - three pointers: begin (never null while alive, also when empty), end (one
//   past the last element; *end is always 0) and capacity end;
// - the buffer holds capacity + 1 elements and comes from malloc/realloc/free,
//   so either side may grow or free a string the other side built;
// - every size is a 32-bit count guarded by SafeInteger (OutOfRange); a failed
//   allocation raises std::bad_alloc and leaves the old buffer in place.
// Conversions to and from the other width go through IConv with the locale
// character set; unconvertible characters become "?".
template <typename Element, typename Narrow, typename Wide>
class StringBase {
public:
    using ElementType = Element;
    using OtherElement = std::conditional_t<std::is_same_v<Element, Narrow>, Wide, Narrow>;
    static constexpr uint32_t npos = 0xFFFFFFFFu;

    StringBase() { Allocate(0); }
    StringBase(const Element* text) { InitCopy(text, text ? TextLength(text) : 0); }
    StringBase(const Element* text, uint32_t count) { InitCopy(text, count); }
    StringBase(const Element* first, const Element* last) { InitCopy(first, CountBetween(first, last)); }
    StringBase(const StringBase& other) { InitCopy(other.begin, other.Length()); }
    StringBase(uint32_t count, Element element)
    {
        Allocate(count);
        for (uint32_t i = 0; i < count; ++i) {
            begin[i] = element;
        }
        SetLength(count);
    }

    // From text of the other width: converted with the locale character set;
    // the capacity is the worst case of the conversion.
    StringBase(const OtherElement* text) { InitConverted(text, text ? OtherLength(text) : 0); }
    StringBase(const OtherElement* first, const OtherElement* last) { InitConverted(first, CountBetween(first, last)); }
    explicit StringBase(const StringBase<OtherElement, Narrow, Wide>& other)
    {
        InitConverted(other.CStr(), other.Length());
    }

    ~StringBase()
    {
        std::free(begin);
        begin = nullptr;
    }

    StringBase& operator=(const StringBase& other)
    {
        Assign(other.begin, other.Length());
        return *this;
    }

    // An empty string with room for `capacity` elements, so that text built
    // up to that length is never reallocated.
    static StringBase WithCapacity(uint32_t capacity) { return StringBase(Uninitialised{}, capacity); }

    uint32_t Length() const { return static_cast<uint32_t>(end - begin); }
    uint32_t Capacity() const { return static_cast<uint32_t>(capacityEnd - begin); }
    bool IsEmpty() const { return end == begin; }
    const Element* CStr() const { return begin; }
    Element* Begin() { return begin; }
    Element* End() { return end; }
    const Element* Begin() const { return begin; }
    const Element* End() const { return end; }
    // Not tested against the length.
    Element* At(uint32_t index) { return begin + index; }
    const Element* At(uint32_t index) const { return begin + index; }

    // Replaces the contents with `count` elements from `text`, by the exact
    // reservation (see Reserve). The source may lie inside this string: the
    // result is that of a copy made first. The string's whole contents
    // assigned to it leave it as it is, capacity included.
    void Assign(const Element* text, uint32_t count)
    {
        if (text == begin && count == Length()) {
            return;
        }
        if (count != 0 && IsInside(text)) {
            AssignOwnElements(text, count);
            return;
        }
        Reserve(count, 0);
        if (count != 0) {
            std::memcpy(begin, text, count * sizeof(Element));
        }
        SetLength(count);
    }
    void Assign(const Element* text) { Assign(text ? text : EmptyText(), text ? TextLength(text) : 0); }

    void Assign(const OtherElement* text) { Assign(text, text ? OtherLength(text) : 0); }
    void Assign(const OtherElement* text, uint32_t count)
    {
        StringBase converted(text, text + count);
        Swap(converted);
    }

    void Append(uint32_t count, Element element)
    {
        MakeRoom(count);
        for (uint32_t i = 0; i < count; ++i) {
            end[i] = element;
        }
        SetLength(Length() + count);
    }
    void Append(const Element* text, uint32_t count)
    {
        if (text == nullptr || count == 0) {
            return;
        }
        // Appending (a part of) itself: the source moves with the buffer.
        const bool inside = IsInside(text);
        const uint32_t offset = inside ? static_cast<uint32_t>(text - begin) : 0;
        MakeRoom(count);
        const Element* source = inside ? begin + offset : text;
        std::memmove(end, source, count * sizeof(Element));
        SetLength(Length() + count);
    }
    void Append(const Element* text)
    {
        if (text != nullptr) {
            Append(text, TextLength(text));
        }
    }
    void Append(const StringBase& other) { Append(other.begin, other.Length()); }

    // Converts straight into the spare capacity. If the conversion raises, the
    // old contents stay as they were. Text that lies in this string's own
    // buffer (its bytes read as the other width) is copied out first, since
    // making room may move the buffer.
    void Append(const OtherElement* text, uint32_t count)
    {
        if (text == nullptr || count == 0) {
            return;
        }
        if (IsInside(static_cast<const void*>(text))) {
            const StringBase<OtherElement, Narrow, Wide> copy(text, count);
            Append(copy.CStr(), copy.Length());
            return;
        }
        MakeRoom(WorstCase(text, text + count));
        const uint32_t oldLength = Length();
        try {
            Element* produced = capacityEnd;
            ConvertInto(text, text + count, end, produced);
            SetLength(static_cast<uint32_t>(produced - begin));
        } catch (...) {
            SetLength(oldLength);
            throw;
        }
    }
    void Append(const OtherElement* text)
    {
        if (text != nullptr) {
            Append(text, OtherLength(text));
        }
    }
    void Append(const StringBase<OtherElement, Narrow, Wide>& other) { Append(other.CStr(), other.Length()); }

    // Removes up to `count` elements at `offset`; with shrink 1 the storage is
    // trimmed afterwards. An offset past the end raises OutOfRange2.
    void Erase(uint32_t offset, uint32_t count, int shrink)
    {
        const uint32_t length = Length();
        if (offset > length) {
            detail::RaiseStringOffsetOutOfRange(__LINE__);
        }
        const uint32_t removed = count < length - offset ? count : length - offset;
        std::memmove(begin + offset, begin + offset + removed, (length - offset - removed + 1) * sizeof(Element));
        // End first: should trimming fail, the string is still consistent.
        end = begin + (length - removed);
        if (shrink == 1) {
            Reserve(length - removed, length - removed);
        }
    }

    StringBase SubString(uint32_t offset, uint32_t count) const
    {
        const uint32_t length = Length();
        if (offset > length) {
            QO_THROW("qo/brx/StringBase", exception::OutOfRange());
        }
        uint32_t taken = length - offset;
        if (count != npos && SafeInteger::Add(offset, count) <= length) {
            taken = count;
        }
        return StringBase(begin + offset, taken);
    }

    uint32_t Find(Element element, uint32_t from) const
    {
        const uint32_t length = Length();
        for (uint32_t i = from; i < length; ++i) {
            if (begin[i] == element) {
                return i;
            }
        }
        return npos;
    }
    uint32_t Find(const StringBase& needle, uint32_t from) const
    {
        const uint32_t length = Length();
        const uint32_t needleLength = needle.Length();
        if (from >= length) {
            return npos;
        }
        if (needleLength == 0) {
            return from;
        }
        if (needleLength == 1) {
            return Find(needle.begin[0], from);
        }
        // The view's find looks for the needle's first element with memchr
        // (wmemchr) and compares only where it stands.
        const size_t found = std::basic_string_view<Element>(begin, length).find(needle.begin, from, needleLength);
        return found == std::basic_string_view<Element>::npos ? npos : static_cast<uint32_t>(found);
    }

    // Compares after mapping each element with toupper/towupper of the current
    // LC_CTYPE locale. Narrow strings answer the difference of the first
    // differing pair of mapped bytes, wide strings its sign; when one string
    // runs out first, the difference of the elements left decides, so a
    // proper prefix orders first.
    int CompareNoCase(const StringBase& other) const
    {
        const Element* a = begin;
        const Element* b = other.begin;
        for (; a != end && b != other.end; ++a, ++b) {
            if (*a == *b) {
                continue; // equal elements map to equal elements
            }
            const uint32_t ua = detail::ToUpperElement(*a);
            const uint32_t ub = detail::ToUpperElement(*b);
            if (ua != ub) {
                if constexpr (sizeof(Element) == 1) {
                    return static_cast<int>(ua) - static_cast<int>(ub);
                } else {
                    return ua < ub ? -1 : 1;
                }
            }
        }
        return RemainingDifference(static_cast<uint32_t>(end - a), static_cast<uint32_t>(other.end - b));
    }
    bool EqualsNoCase(const StringBase& other) const { return CompareNoCase(other) == 0; }
    // Against a zero-terminated array (null counts as empty).
    bool EqualsNoCase(const Element* text) const
    {
        const Element* a = begin;
        const Element* b = text ? text : EmptyText();
        for (; *a != 0 && *b != 0; ++a, ++b) {
            if (*a != *b && detail::ToUpperElement(*a) != detail::ToUpperElement(*b)) {
                return false;
            }
        }
        return *a == *b;
    }

    void Swap(StringBase& other) noexcept
    {
        std::swap(begin, other.begin);
        std::swap(end, other.end);
        std::swap(capacityEnd, other.capacityEnd);
    }

    friend StringBase operator+(const StringBase& a, const StringBase& b)
    {
        StringBase result(Uninitialised{}, SafeInteger::Add(a.Length(), b.Length()));
        std::memcpy(result.begin, a.begin, a.Length() * sizeof(Element));
        std::memcpy(result.begin + a.Length(), b.begin, b.Length() * sizeof(Element));
        result.SetLength(a.Length() + b.Length());
        return result;
    }

private:
    struct Uninitialised {};
    StringBase(Uninitialised, uint32_t capacity) { Allocate(capacity); }

    static const Element* EmptyText()
    {
        static const Element empty[1] = {0};
        return empty;
    }
    // leftA - leftB as an int, held at the int range for lengths that far apart.
    static int RemainingDifference(uint32_t leftA, uint32_t leftB)
    {
        const int64_t difference = static_cast<int64_t>(leftA) - static_cast<int64_t>(leftB);
        if (difference > INT32_MAX) {
            return INT32_MAX;
        }
        return difference < -INT32_MAX ? -INT32_MAX : static_cast<int>(difference);
    }
    template <typename Any>
    static uint32_t CountBetween(const Any* first, const Any* last)
    {
        return SafeInteger::Count(static_cast<uint64_t>(last - first));
    }
    static uint32_t TextLength(const Element* text)
    {
        const Element* p = text;
        while (*p != 0) {
            ++p;
        }
        return CountBetween(text, p);
    }
    static uint32_t OtherLength(const OtherElement* text)
    {
        const OtherElement* p = text;
        while (*p != 0) {
            ++p;
        }
        return CountBetween(text, p);
    }

    // Bytes for a buffer of `elements` elements, raising through the guards.
    static size_t BufferBytes(uint32_t capacity)
    {
        const uint32_t elements = SafeInteger::Add(capacity, 1);
        if constexpr (sizeof(Element) == 4) {
            return SafeInteger::WideBytes(elements);
        } else {
            return elements;
        }
    }

    // Whether `p` points into this string's buffer (its terminator's place
    // included). std::less_equal orders any two pointers, also unrelated ones.
    bool IsInside(const void* p) const
    {
        const std::less_equal<const void*> le;
        return le(static_cast<const void*>(begin), p) && le(p, static_cast<const void*>(capacityEnd));
    }

    // Assign from elements of this very buffer. A buffer that the exact
    // reservation keeps takes them moved down in place; one that it would
    // trim is replaced by an exact copy, so that a failed allocation leaves
    // the old contents as they were.
    void AssignOwnElements(const Element* text, uint32_t count)
    {
        if (ReservationKeeps(count)) {
            std::memmove(begin, text, count * sizeof(Element));
            SetLength(count);
            return;
        }
        StringBase copy(text, count);
        Swap(copy);
    }

    void SetLength(uint32_t length)
    {
        end = begin + length;
        *end = 0;
    }

    void Allocate(uint32_t capacity)
    {
        void* memory = std::malloc(BufferBytes(capacity));
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        begin = static_cast<Element*>(memory);
        capacityEnd = begin + capacity;
        SetLength(0);
    }

    void InitCopy(const Element* text, uint32_t count)
    {
        Allocate(count);
        if (count != 0) {
            std::memcpy(begin, text, count * sizeof(Element));
        }
        SetLength(count);
    }

    static uint32_t WorstCase(const OtherElement* first, const OtherElement* last)
    {
        if constexpr (sizeof(Element) == 4) {
            return osdep::IConv::WorstCaseToWide(first, last, "");
        } else {
            return osdep::IConv::WorstCaseFromWide(first, last, "");
        }
    }
    static void ConvertInto(const OtherElement* first, const OtherElement* last, Element* out, Element*& outEnd)
    {
        if constexpr (sizeof(Element) == 4) {
            osdep::IConv::ToWide(first, last, "", out, outEnd);
        } else {
            osdep::IConv::FromWide(first, last, "", out, outEnd);
        }
    }

    void InitConverted(const OtherElement* text, uint32_t count)
    {
        if (count == 0) {
            Allocate(0);
            return;
        }
        const uint32_t worst = WorstCase(text, text + count);
        if (osdep::IConv::CopiesSevenBitText(text, text + count, "")) {
            // The same code points in the other width, copied without a
            // converter; the capacity is the worst case all the same.
            Allocate(worst);
            for (uint32_t i = 0; i < count; ++i) {
                begin[i] = static_cast<Element>(text[i]);
            }
            SetLength(count);
            return;
        }
        Allocate(worst);
        try {
            Element* produced = capacityEnd;
            ConvertInto(text, text + count, begin, produced);
            SetLength(static_cast<uint32_t>(produced - begin));
        } catch (...) {
            std::free(begin);
            begin = nullptr;
            throw;
        }
    }

    // Reallocates to exactly `capacity` (+1) elements, raising on failure
    // (the string then stays as it was). The first `kept` elements (at most
    // the length and the new capacity) stay, and end is set after them. The
    // caller passes `kept` rather than this reading the length, which the
    // compiler could then compute from the old begin after the realloc.
    void Reallocate(uint32_t capacity, uint32_t kept)
    {
        void* memory = std::realloc(begin, BufferBytes(capacity));
        if (memory == nullptr) {
            throw std::bad_alloc();
        }
        begin = static_cast<Element*>(memory);
        capacityEnd = begin + capacity;
        end = begin + kept;
    }

    // Exact reservation: keeps the buffer when length <= capacity <= 2 x
    // length, otherwise trims or grows it to exactly `length`, keeping the
    // first `kept` elements (at most the length and `length`). The caller
    // sets end.
    void Reserve(uint32_t length, uint32_t kept)
    {
        if (!ReservationKeeps(length)) {
            Reallocate(length, kept);
        }
    }
    bool ReservationKeeps(uint32_t length) const
    {
        const uint64_t capacity = Capacity();
        return length <= capacity && capacity <= 2ull * length;
    }

    // Makes room for `count` more elements: first twice the needed length
    // (quietly abandoned when a guard or realloc refuses), then exactly it.
    void MakeRoom(uint32_t count)
    {
        if (count <= static_cast<uint32_t>(capacityEnd - end)) {
            return;
        }
        const uint32_t length = Length();
        const uint32_t needed = SafeInteger::Add(length, count);
        uint32_t doubled, elements, bytes = 0;
        bool fits = SafeInteger::TryDouble(needed, doubled) && SafeInteger::TryAdd(doubled, 1, elements);
        if (fits && sizeof(Element) == 4) {
            fits = SafeInteger::TryWideBytes(elements, bytes);
        } else if (fits) {
            bytes = elements;
        }
        if (fits) {
            if (void* memory = std::realloc(begin, bytes)) {
                begin = static_cast<Element*>(memory);
                capacityEnd = begin + doubled;
                end = begin + length;
                return;
            }
        }
        Reallocate(needed, length);
    }

    Element* begin = nullptr;
    Element* end = nullptr;
    Element* capacityEnd = nullptr;
};

using WideString = StringBase<wchar_t, char, wchar_t>;
using NarrowString = StringBase<char, char, wchar_t>;

static_assert(sizeof(wchar_t) == 4, "a WideString element is one 4-byte code point");
static_assert(sizeof(WideString) == 3 * sizeof(void*) && sizeof(NarrowString) == 3 * sizeof(void*),
              "string objects are three pointers");
static_assert(std::is_standard_layout_v<WideString> && std::is_standard_layout_v<NarrowString>,
              "string layout is shared with C callers");
static_assert(WideString::npos == 0xFFFFFFFFu && sizeof(WideString::npos) == 4, "npos is the all-ones 32-bit value");

// Ordering of map keys that ignores letter case.
template <typename String>
bool LessNoCase(const String& a, const String& b)
{
    return a.CompareNoCase(b) < 0;
}
struct LessNoCaseOrder {
    template <typename String>
    bool operator()(const String& a, const String& b) const
    {
        return LessNoCase(a, b);
    }
};

namespace exception {

// Holds the complete text that what() returns; copied deeply with the error.
// A default-constructed one has an empty message.
template <typename Base>
class WithMessage : public Base {
public:
    WithMessage() = default;
    WithMessage(const char* prefix, const NarrowString& detail) : message(NarrowString(prefix) + detail) {}
    const char* what() const noexcept override { return message.CStr(); }

protected:
    NarrowString message;
};

// "Out of range: " and the detail; raised by Erase with the detail "String
// offset out of range".
class OutOfRange2 : public WithMessage<OutOfRange> {
public:
    OutOfRange2() = default;
    explicit OutOfRange2(const NarrowString& detail) : WithMessage("Out of range: ", detail) {}
};

} // namespace exception

namespace detail {
inline void RaiseStringOffsetOutOfRange(int32_t line)
{
    exception::ThrowWithSource(exception::OutOfRange2(NarrowString("String offset out of range")), "qo/brx/StringBase",
                               line);
}
} // namespace detail

} // namespace brx
} // namespace qo
