// The fuzzers' one way to put an input into a file: written whole, or the
// run aborts (a short file would fuzz something else than the input).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline void WriteInputOrAbort(int fd, const uint8_t* data, size_t size)
{
    for (size_t written = 0; written < size;) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) {
            std::perror("write");
            std::abort();
        }
        written += static_cast<size_t>(n);
    }
}
