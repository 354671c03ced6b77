// UniqueFile: the one owner of a standard I/O stream, closed exactly once.
#pragma once

#include "brx/osdep/CloseRule.h"

#include <cstdio>

namespace qo {
namespace brx {
namespace osdep {

// Move-only, in the form of UniqueFd. The destructor and Reset call fclose
// once and never retry it: the stream is freed when fclose returns, whatever
// it answered, and a second fclose would free it twice. Close does the same
// by the closing rule (CloseRule.h) and reports whether everything reached
// the file; the destructor does not synchronise. Release hands the stream to
// a caller that closes it some other way.
class UniqueFile {
public:
    UniqueFile() noexcept = default;
    explicit UniqueFile(std::FILE* stream) noexcept : file(stream) {}
    UniqueFile(UniqueFile&& other) noexcept : file(other.Release()) {}
    UniqueFile& operator=(UniqueFile&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    ~UniqueFile() { Reset(); }

    std::FILE* Get() const noexcept { return file; }
    bool IsValid() const noexcept { return file != nullptr; }

    std::FILE* Release() noexcept
    {
        std::FILE* released = file;
        file = nullptr;
        return released;
    }

    // Closes now: on a real-time kernel a stream open for writing is flushed
    // and synchronised first, and it is closed whatever that answered. 0, or
    // -1 when the sync or fclose failed (fclose writes out what is still
    // buffered, so its failure is the last chance to learn that data was
    // lost) or nothing was held.
    int Close() noexcept
    {
        if (file == nullptr) {
            return -1;
        }
        std::FILE* closing = Release();
        const int synced = SyncBeforeClose(closing);
        const int closed = std::fclose(closing);
        return synced == 0 && closed == 0 ? 0 : -1;
    }

    void Reset(std::FILE* stream = nullptr) noexcept
    {
        if (file != nullptr) {
            std::fclose(file);
        }
        file = stream;
    }

private:
    std::FILE* file = nullptr;
};

} // namespace osdep
} // namespace brx
} // namespace qo
