/*
 * Renders text on one line for output and tests whether it survives the locale. MessageForm calls
 * ShellForm and adds plain quotes only when that returned the text unchanged.
 */
#include "TextForms.h"

#include <cstdio>

namespace halvane_tool {

using qo::brx::NarrowString;
using qo::brx::WideString;

namespace {

// Takes an unsigned byte: as a signed char, 0xC3 would be negative and pass for a control
// character.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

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
                // Room for backslash, x, two digits and the terminator: 0x1B becomes \x1B.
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

bool SurvivesLocaleRoundTrip(const std::string& text)
{
    const NarrowString narrow(text.data(), static_cast<uint32_t>(text.size()));
    const NarrowString back{WideString(narrow)};
    // Equal lengths are not enough: a replaced byte can leave the length unchanged, so the
    // contents are compared too.
    return back.Length() == narrow.Length() && std::string(back.CStr(), back.Length()) == text;
}

} // namespace halvane_tool
