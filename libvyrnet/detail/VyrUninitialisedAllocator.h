#pragma once

#include <memory>
#include <new>
#include <utility>

namespace libvyrnet {

// A std::allocator whose elements made without a value are left uninitialised: a byte array that is
// about to be overwritten is not zero-filled first, and its pages stay untouched until written.
template <typename T> class VyrUninitialisedAllocator : public std::allocator<T> {
public:
    template <typename U> struct rebind {
        using other = VyrUninitialisedAllocator<U>;
    };

    VyrUninitialisedAllocator() = default;
    template <typename U> VyrUninitialisedAllocator(const VyrUninitialisedAllocator<U>&) noexcept {}

    template <typename U> void construct(U* place) noexcept { ::new (static_cast<void*>(place)) U; }
    template <typename U, typename... Args> void construct(U* place, Args&&... args)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

} // namespace libvyrnet
