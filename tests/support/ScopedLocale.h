// Sets one locale category for the life of the object and puts the previous
// setting back; a locale that the machine lacks fails the current test.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace halvane {
namespace test {

class ScopedLocale {
public:
    ScopedLocale(int category, const char* name) : category(category), saved(std::setlocale(category, nullptr))
    {
        if (std::setlocale(category, name) == nullptr) {
            ADD_FAILURE() << "locale " << name << " is not available";
        }
    }
    ~ScopedLocale() { std::setlocale(category, saved.c_str()); }
    ScopedLocale(const ScopedLocale&) = delete;
    ScopedLocale& operator=(const ScopedLocale&) = delete;

private:
    int category;
    std::string saved;
};

} // namespace test
} // namespace halvane
