// A plain model of the progress record reader, shared by its test and its
// fuzz target: the lines a line reader gives (each with its line feed, a last
// line without one given one, a lone line feed after a final one), each
// converted to wide text on its own, and the attributes found in that text
// with std::wstring::find. Also a locale whose character set is not
// ASCII-compatible byte for byte, compiled on the spot.
#pragma once

#include <halvane/brx/StringBase.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace halvane {
namespace test {

inline std::wstring ModelContent(const std::string& bytes)
{
    std::wstring content;
    size_t start = 0;
    const auto addLine = [&](const char* first, size_t count, bool addLineFeed) {
        qo::brx::NarrowString line(first, static_cast<uint32_t>(count));
        if (addLineFeed) {
            line.Append(1, '\n');
        }
        const qo::brx::WideString wide(line);
        content.append(wide.CStr(), wide.Length());
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            addLine(bytes.data() + start, i + 1 - start, false);
            start = i + 1;
        }
    }
    addLine(bytes.data() + start, bytes.size() - start, true);
    return content;
}

// The value of the first `name="` in the content, up to the next double
// quote or the end; empty when there is none.
inline std::wstring ModelValue(const std::wstring& content, const std::wstring& name)
{
    const std::wstring needle = name + L"=\"";
    const size_t found = content.find(needle);
    if (found == std::wstring::npos) {
        return std::wstring();
    }
    const size_t start = found + needle.size();
    const size_t end = content.find(L'"', start);
    return content.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

// The name of a locale with the two-byte character set GBK, in which the
// second byte of a character may be the byte of an ASCII letter: compiled
// with localedef into `directory` (which LOCPATH then names), or empty when
// this machine cannot make it.
inline std::string CompileTwoByteLocale(const std::string& directory)
{
    const std::string name = "zh_CN.GBK";
    const std::string command = "localedef -i zh_CN -f GBK '" + directory + "/" + name + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        return std::string();
    }
    setenv("LOCPATH", directory.c_str(), 1);
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    const bool usable = std::setlocale(LC_CTYPE, name.c_str()) != nullptr;
    std::setlocale(LC_CTYPE, saved.c_str());
    return usable ? name : std::string();
}

} // namespace test
} // namespace halvane
