// Reading the progress record and finding its Id and ActionType attributes in
// the bytes as read; only the two values are converted to wide text.
#include "action/ProgressRecord.h"

#include <halvane/brx/osdep/CharacterSet.h>

#include <string>
#include <string_view>

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using brx::osdep::CharacterSet;
using brx::osdep::TextFile;

namespace {

// The attribute names with their equals sign and opening quote: 7-bit text.
constexpr char kIdNeedle[] = "Id=\"";
constexpr char kTypeNeedle[] = "ActionType=\"";
constexpr size_t kNeedleRoom = 16;
static_assert(sizeof kIdNeedle <= kNeedleRoom && sizeof kTypeNeedle <= kNeedleRoom, "the needles fit their room");

// The value of the first `name="` in [first, last), wherever it stands (also
// at the end of a longer name such as ParentId), up to the next double quote
// or the end of the text, as a WideString; empty when there is none. The
// record is not parsed as XML: no entities, no single quotes, no blanks
// around the equals sign.
template <typename Unit>
WideString AttributeValue(const Unit* first, const Unit* last, const char* needleText)
{
    Unit needle[kNeedleRoom];
    size_t needleLength = 0;
    for (; needleText[needleLength] != '\0'; ++needleLength) {
        needle[needleLength] = static_cast<Unit>(needleText[needleLength]);
    }
    // find() looks for the first unit with memchr (wmemchr) and compares
    // only where it stands.
    const std::basic_string_view<Unit> text(first, static_cast<size_t>(last - first));
    const size_t found = text.find(needle, 0, needleLength);
    if (found == text.npos) {
        return WideString();
    }
    const Unit* start = first + found + needleLength;
    const Unit* quote = std::char_traits<Unit>::find(start, static_cast<size_t>(last - start), Unit('"'));
    return WideString(start, quote != nullptr ? quote : last);
}

template <typename Unit>
void FindAttributes(const Unit* first, const Unit* last, ProgressRecord& values)
{
    values.id = AttributeValue(first, last, kIdNeedle);
    values.type = AttributeValue(first, last, kTypeNeedle);
}

} // namespace

ProgressRecord ReadProgressRecord(TextFile& record)
{
    // The whole file as the lines of a line reader would give it, each with
    // its line feed, plus the lone line feed that ends a file ending in one
    // (or a last line without one gets): always the bytes and one line feed.
    // The read leaves room for that one byte.
    ProgressRecord values;
    NarrowString bytes = record.ReadToEnd();
    bytes.Append(1, '\n');
    values.content.Swap(bytes);
    const char* first = values.content.Begin();
    const char* last = values.content.End();

    // Where every 7-bit byte is that ASCII character and a whole character of
    // its own, the names, the equals sign and the quotes stand in the bytes
    // exactly where they stand in the converted text, and a value converted
    // alone equals its part of the whole text converted (it starts after a
    // whole character and ends before one or at the end; a byte the locale
    // cannot convert becomes "?", never a quote). Elsewhere (a character set
    // whose two-byte characters may end in a letter's byte, or whose 7-bit
    // bytes are other characters) the names are looked for in the converted
    // text.
    if (CharacterSet::SpellsAsciiByteForByte(CharacterSet::Resolve(""))) {
        FindAttributes(first, last, values);
    } else {
        const WideString wide(first, last);
        FindAttributes(wide.Begin(), wide.End(), values);
    }
    return values;
}

} // namespace action
} // namespace qo
