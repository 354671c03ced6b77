#include "Json.h"

#include <cstdio>

namespace halvane_tool {

using qo::brx::NarrowString;
using qo::brx::WideString;

namespace {

void AppendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// Byte by byte: for names and values the tool makes itself, all ASCII.
std::string AsciiString(const std::string& text)
{
    std::wstring wide;
    for (const char c : text) {
        wide += static_cast<wchar_t>(static_cast<unsigned char>(c));
    }
    return JsonString(wide.data(), wide.data() + wide.size());
}

} // namespace

std::string JsonString(const wchar_t* begin, const wchar_t* end)
{
    std::string out = "\"";
    for (const wchar_t* p = begin; p != end; ++p) {
        const uint32_t code = static_cast<uint32_t>(*p);
        switch (code) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (code < 0x20 || code == 0x7F) {
                char escape[7];
                std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(code));
                out += escape;
            } else if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                AppendUtf8(out, 0xFFFD);
            } else {
                AppendUtf8(out, code);
            }
        }
    }
    return out + '"';
}

JsonObject& JsonObject::Raw(const char* name, const std::string& value)
{
    if (text.size() > 1) {
        text += ',';
    }
    text += AsciiString(name) + ":" + value;
    return *this;
}

JsonObject& JsonObject::Text(const char* name, const WideString& value)
{
    return Raw(name, JsonString(value.Begin(), value.End()));
}

JsonObject& JsonObject::Text(const char* name, const std::string& narrow)
{
    return Text(name, WideString(NarrowString(narrow.data(), static_cast<uint32_t>(narrow.size()))));
}

JsonObject& JsonObject::Ascii(const char* name, const std::string& value) { return Raw(name, AsciiString(value)); }

JsonObject& JsonObject::Number(const char* name, unsigned long value) { return Raw(name, std::to_string(value)); }

JsonObject& JsonObject::Boolean(const char* name, bool value) { return Raw(name, value ? "true" : "false"); }

JsonObject& JsonObject::Object(const char* name, const JsonObject& value) { return Raw(name, value.text + "}"); }

JsonObject& JsonObject::Null(const char* name) { return Raw(name, "null"); }

} // namespace halvane_tool
