// Json: the tool's one JSON writer, for the one-line objects of
// "status --json" and "last --json". The output is always valid UTF-8 JSON:
//   - '"' and '\' are escaped, \b \f \n \r \t have their short forms, every
//     other character below U+0020 and DEL (U+007F) becomes \u00XX;
//   - every other character is written as UTF-8;
//   - a wide value that is no Unicode scalar value (a surrogate, or above
//     U+10FFFF) becomes U+FFFD.
// Narrow text is in the locale's character set: it is read with the library's
// conversion, as the library reads it, so a byte sequence that the locale's
// character set does not hold (invalid UTF-8 in a UTF-8 locale) arrives as
// the conversion's "?".
#pragma once

#include <halvane/Halvane.h>

#include <string>

namespace halvane_tool {

// The JSON string literal, with its quotes, of code points [begin, end).
std::string JsonString(const wchar_t* begin, const wchar_t* end);

class JsonObject {
public:
    JsonObject& Text(const char* name, const qo::brx::WideString& value);
    JsonObject& Text(const char* name, const std::string& narrow); // in the locale's character set
    JsonObject& Ascii(const char* name, const std::string& value); // text the tool made (a time stamp)
    JsonObject& Number(const char* name, unsigned long value);
    JsonObject& Boolean(const char* name, bool value);
    JsonObject& Null(const char* name);
    JsonObject& Object(const char* name, const JsonObject& value);

    // "{...}" and a line feed.
    std::string Line() const { return text + "}\n"; }

private:
    JsonObject& Raw(const char* name, const std::string& value);

    std::string text = "{";
};

} // namespace halvane_tool
