#pragma once

#include <atomic>
#include <cstddef>
#include <new>

namespace libvyrnet {

// Memory for the asynchronous handlers of one kind that an object starts again and again (a
// resumed receive, a timer), kept by that object so they allocate nothing once warm. Two slots: a
// cancelled handler may still hold one while its successor starts. A handler that finds both taken
// is allocated as usual.
class VyrHandlerMemory {
public:
    void* Allocate(std::size_t size)
    {
        for (Slot& slot : Slots)
            if (size <= sizeof(slot.Storage) && !slot.InUse.exchange(true)) return slot.Storage;
        return ::operator new(size);
    }
    void Deallocate(void* memory)
    {
        for (Slot& slot : Slots) {
            if (memory == slot.Storage) {
                slot.InUse.store(false);
                return;
            }
        }
        ::operator delete(memory);
    }

private:
    struct Slot {
        alignas(std::max_align_t) unsigned char Storage[256];
        std::atomic<bool> InUse{false};
    };
    Slot Slots[2];
};

// The allocator through which Asio takes a handler's memory from a VyrHandlerMemory
// (asio::bind_allocator). The memory must outlive the handler: its owner's handlers hold the owner.
template <typename T> class VyrHandlerAllocator {
public:
    using value_type = T;

    explicit VyrHandlerAllocator(VyrHandlerMemory& memory) noexcept : Memory(&memory) {}
    template <typename U> VyrHandlerAllocator(const VyrHandlerAllocator<U>& other) noexcept : Memory(other.Memory) {}

    T* allocate(std::size_t count) { return static_cast<T*>(Memory->Allocate(sizeof(T) * count)); }
    void deallocate(T* memory, std::size_t) { Memory->Deallocate(memory); }

    template <typename U> bool operator==(const VyrHandlerAllocator<U>& other) const noexcept { return Memory == other.Memory; }

    VyrHandlerMemory* Memory;
};

} // namespace libvyrnet
