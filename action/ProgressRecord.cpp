// Reading the progress record and finding its Id and ActionType attributes.
#include "action/ProgressRecord.h"

namespace qo {
namespace action {

using brx::NarrowString;
using brx::WideString;
using brx::osdep::RegularFile;

namespace {

// The value of the first `name="` in the text, wherever it stands (also at
// the end of a longer name such as ParentId), up to the next double quote or
// the end of the text; empty when there is none. The record is not parsed as
// XML: no entities, no single quotes, no blanks around the equals sign.
WideString AttributeValue(const WideString& content, const wchar_t* name)
{
    WideString needle(name);
    needle.Append(L"=\"");
    const uint32_t found = content.Find(needle, 0);
    if (found == WideString::npos) {
        return WideString();
    }
    const uint32_t start = found + needle.Length();
    const uint32_t end = content.Find(L'"', start);
    return content.SubString(start, end == WideString::npos ? WideString::npos : end - start);
}

} // namespace

ProgressRecord ReadProgressRecord(RegularFile& record)
{
    // The whole file as the lines of a line reader would give it, each with
    // its line feed, plus the lone line feed that ends a file ending in one
    // (or a last line without one gets): always the bytes and one line feed.
    // Converted at once: no multibyte sequence of a locale character set
    // holds the byte of a line feed, so this equals converting line by line.
    NarrowString bytes = record.ReadToEnd();
    bytes.Append(1, '\n');
    ProgressRecord values;
    values.content = WideString(bytes);
    values.id = AttributeValue(values.content, L"Id");
    values.type = AttributeValue(values.content, L"ActionType");
    return values;
}

} // namespace action
} // namespace qo
