#include "detail/VyrDiscoveryEntry.h"

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

namespace libvyrnet {

namespace {

// Handles are numbers, not addresses, so a native callback that arrives after its entry was
// released maps to no entry instead of to freed memory.
struct HandleTable {
    std::mutex Lock;
    uintptr_t Next = 1;
    std::unordered_map<uintptr_t, std::shared_ptr<VyrDiscoveryEntry>> Entries;
};

HandleTable& Handles()
{
    static auto* table = new HandleTable; // never destroyed: native callbacks may come during exit
    return *table;
}

} // namespace

void* VyrDiscoveryEntry::ToIntPtr()
{
    std::scoped_lock lock(HandleLock);
    if (HandleValue) return HandleValue;
    HandleTable& table = Handles();
    std::scoped_lock tableLock(table.Lock);
    const uintptr_t id = table.Next++;
    table.Entries.emplace(id, shared_from_this());
    HandleValue = reinterpret_cast<void*>(id);
    return HandleValue;
}

void* VyrDiscoveryEntry::Handle() const
{
    std::scoped_lock lock(HandleLock);
    return HandleValue;
}

std::shared_ptr<VyrDiscoveryEntry> VyrDiscoveryEntry::FromIntPtr(void* handle)
{
    if (!handle) throw std::logic_error("Handle is not initialized.");
    HandleTable& table = Handles();
    std::scoped_lock lock(table.Lock);
    const auto found = table.Entries.find(reinterpret_cast<uintptr_t>(handle));
    return found == table.Entries.end() ? nullptr : found->second;
}

void VyrDiscoveryEntry::DisposeInternal()
{
    std::shared_ptr<VyrDiscoveryEntry> released; // dropped after both locks, outside the table
    std::scoped_lock lock(HandleLock);
    if (!HandleValue) return;
    HandleTable& table = Handles();
    {
        std::scoped_lock tableLock(table.Lock);
        const auto found = table.Entries.find(reinterpret_cast<uintptr_t>(HandleValue));
        if (found != table.Entries.end()) {
            released = std::move(found->second);
            table.Entries.erase(found);
        }
    }
    HandleValue = nullptr;
}

} // namespace libvyrnet
