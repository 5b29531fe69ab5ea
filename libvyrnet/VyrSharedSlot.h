#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace libvyrnet {

// A shared_ptr that several threads read and replace; a reader always gets a complete object.
// A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 builds that on a lock bit that
// ThreadSanitizer cannot see, so every use of it would be reported as a race.
template <typename T>
class VyrSharedSlot {
public:
    VyrSharedSlot() = default;
    explicit VyrSharedSlot(std::shared_ptr<T> value) : Value(std::move(value)) {}
    VyrSharedSlot(const VyrSharedSlot&) = delete;
    VyrSharedSlot& operator=(const VyrSharedSlot&) = delete;

    // Plain assignment and reading, for a member that owners set and read like a shared_ptr.
    VyrSharedSlot& operator=(std::shared_ptr<T> value)
    {
        Store(std::move(value));
        return *this;
    }
    operator std::shared_ptr<T>() const { return Load(); }

    std::shared_ptr<T> Load() const
    {
        std::scoped_lock lock(Lock);
        return Value;
    }

    // The previous object is dropped outside the lock: its release may take other locks.
    void Store(std::shared_ptr<T> value) { Exchange(std::move(value)); }

    std::shared_ptr<T> Exchange(std::shared_ptr<T> value)
    {
        std::scoped_lock lock(Lock);
        Value.swap(value);
        return value;
    }

private:
    mutable std::mutex Lock;
    std::shared_ptr<T> Value;
};

} // namespace libvyrnet
