#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace libvyrnet {

// First-in first-out queue on a ring of slots that only grows. Unlike std::deque it allocates
// nothing once it has held its largest number of items, so frames can cycle through pools and
// ready queues without an allocation per frame. Not thread-safe: its owner locks.
template <typename T> class VyrFifo {
public:
    bool Empty() const { return count == 0; }
    std::size_t Size() const { return count; }

    void Push(T item)
    {
        if (count == slots.size()) Grow();
        slots[(head + count) % slots.size()] = std::move(item);
        ++count;
    }

    // Precondition: not empty.
    T Pop()
    {
        T item = std::move(slots[head]);
        slots[head] = T{};
        head = (head + 1) % slots.size();
        --count;
        return item;
    }

    // Precondition: not empty.
    T& Front() { return slots[head]; }

private:
    void Grow()
    {
        std::vector<T> larger(slots.empty() ? 4 : slots.size() * 2);
        for (std::size_t i = 0; i < count; ++i) larger[i] = std::move(slots[(head + i) % slots.size()]);
        slots = std::move(larger);
        head = 0;
    }

    std::vector<T> slots;
    std::size_t head = 0;
    std::size_t count = 0;
};

} // namespace libvyrnet
