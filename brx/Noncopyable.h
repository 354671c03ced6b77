// An empty base that forbids copying and assignment of the classes that own a
// system resource or a lock.
#pragma once

namespace qo {
namespace brx {

class Noncopyable {
protected:
    Noncopyable() = default;
    ~Noncopyable() = default;

public:
    Noncopyable(const Noncopyable&) = delete;
    Noncopyable& operator=(const Noncopyable&) = delete;
};

} // namespace brx
} // namespace qo
