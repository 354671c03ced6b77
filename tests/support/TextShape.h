// Reading a text of a fixed form piece by piece, with plain character tests:
// the tests check the shapes of log names, trace lines and the summary this
// way rather than with std::regex (whose inlined std::function moves GCC 12
// reports as maybe-uninitialized under the sanitizers at -O2, failing a
// -Werror build).
#pragma once

#include <cstddef>
#include <string>

namespace halvane {
namespace test {

inline bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsUpperHexDigit(char c) { return IsDecimalDigit(c) || (c >= 'A' && c <= 'F'); }
inline bool IsUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }

// A cursor over `text`. Each step either takes what it asks for and moves on,
// or takes nothing and answers false, so steps chain with &&.
class ShapeReader {
public:
    explicit ShapeReader(const std::string& text, std::size_t start = 0) : text(text), at(start) {}

    // The fixed shape next: '#' a decimal digit, '%' an upper-case
    // hexadecimal digit, '~' a '.' or a ',', any other character itself.
    bool Shape(const char* shape, std::string* taken = nullptr)
    {
        std::size_t next = at;
        for (; *shape != '\0'; ++shape, ++next) {
            if (next == text.size()) {
                return false;
            }
            const char c = text[next];
            const bool fits = *shape == '#'   ? IsDecimalDigit(c)
                              : *shape == '%' ? IsUpperHexDigit(c)
                              : *shape == '~' ? c == '.' || c == ','
                                              : c == *shape;
            if (!fits) {
                return false;
            }
        }
        return Take(next, taken);
    }

    // One or more characters for which `fits` holds.
    bool Run(bool (*fits)(char), std::string* taken = nullptr)
    {
        std::size_t next = at;
        while (next < text.size() && fits(text[next])) {
            ++next;
        }
        return next > at && Take(next, taken);
    }

    // Zero or more characters up to (not including) `stop`, which must follow.
    bool Until(char stop, std::string* taken = nullptr)
    {
        const std::size_t next = text.find(stop, at);
        return next != std::string::npos && Take(next, taken);
    }

    bool AtEnd() const { return at == text.size(); }

private:
    bool Take(std::size_t next, std::string* taken)
    {
        if (taken != nullptr) {
            *taken = text.substr(at, next - at);
        }
        at = next;
        return true;
    }

    const std::string& text;
    std::size_t at;
};

} // namespace test
} // namespace halvane
