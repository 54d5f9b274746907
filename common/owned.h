// A pointer released by a platform free function when it goes out of scope.
//
// Unlike std::unique_ptr it hands out the address of the held pointer (addr()), which is how
// the platform's lookups and list operations fill or move a caller's record or list.
#pragma once

#include <utility>

namespace varn {

template <typename T, auto Free> class Owned {
public:
    Owned() = default;
    explicit Owned(T *p) : p_(p) {}
    ~Owned() { reset(); }
    Owned(Owned &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Owned &operator=(Owned &&other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;

    T *get() const { return p_; }
    T *operator->() const { return p_; }
    T **addr() { return &p_; }
    T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) {
        if (p_)
            Free(p_);
        p_ = p;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_ = nullptr;
};

} // namespace varn
