#include "TextForms.h"

#include <cstdio>

namespace halvane_tool {

using qo::brx::NarrowString;
using qo::brx::WideString;

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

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

} // namespace

std::string ShellForm(const std::string& text)
{
    bool needsQuoting = text.compare(0, 2, "$'") == 0;
    for (const char c : text) {
        needsQuoting = needsQuoting || IsControl(static_cast<unsigned char>(c));
    }
    if (!needsQuoting) {
        return text;
    }
    std::string out = "$'";
    for (const char c : text) {
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\'':
            out += "\\'";
            break;
        default:
            if (IsControl(static_cast<unsigned char>(c))) {
                char escape[5];
                std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned char>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '\'';
    return out;
}

std::string MessageForm(const std::string& text)
{
    const std::string shown = ShellForm(text);
    return shown == text ? "'" + text + "'" : shown;
}

std::string JsonString(const WideString& text)
{
    std::string out = "\"";
    for (const wchar_t* p = text.Begin(); p != text.End(); ++p) {
        const uint32_t code = static_cast<uint32_t>(*p);
        switch (code) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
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
    out += '"';
    return out;
}

std::string JsonStringFromNarrow(const std::string& text)
{
    const NarrowString narrow(text.data(), static_cast<uint32_t>(text.size()));
    return JsonString(WideString(narrow));
}

bool SurvivesLocaleRoundTrip(const std::string& text)
{
    const NarrowString narrow(text.data(), static_cast<uint32_t>(text.size()));
    const NarrowString back{WideString(narrow)};
    return back.Length() == narrow.Length() && std::string(back.CStr(), back.Length()) == text;
}

} // namespace halvane_tool
