#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace libvyrnet {

class VyrDiscoveryEntry;

// The registry's entries in order of addition, found by full name without a walk of the list.
// Names are keyed as DNS compares them (ASCII letters without case) after the cut that publishing
// applies (VyrAddress::LimitFullName), so that a look-up by a name longer than DNS-SD allows finds
// the source listed under its cut; Find still answers only an entry of exactly that cut name. An
// entry counts as local or discovered by its state when it is added: no entry ever changes between
// the two. Not thread-safe: the registry holds its lock around every call.
class VyrEntryIndex {
public:
    using EntryList = std::vector<std::shared_ptr<VyrDiscoveryEntry>>;

    // False when that very entry is listed already.
    bool Add(const std::shared_ptr<VyrDiscoveryEntry>& entry);
    // False when the entry is not listed.
    bool Remove(const VyrDiscoveryEntry& entry);
    void Clear();

    // The first-added entry of that full name, any state; none when there is none.
    std::shared_ptr<VyrDiscoveryEntry> Find(std::string_view fullName) const;
    // The full name of the first-added local entry whose name differs from this one in the case of
    // ASCII letters alone; empty when there is none.
    std::string LocalCaseVariant(std::string_view fullName) const;

    // In order of addition.
    EntryList All() const;
    EntryList Locals() const;
    // The discovered entries the test picks, from the last added to the first.
    EntryList DiscoveredNewestFirst(const std::function<bool(const VyrDiscoveryEntry&)>& picked) const;

private:
    struct Node {
        std::shared_ptr<VyrDiscoveryEntry> Entry;
        // The entry's full name after the cut, and its key.
        std::string Name;
        std::string Key;
        bool Local = false;
    };

    // Ordered by when each entry came.
    std::map<uint64_t, Node> Ordered;
    std::map<uint64_t, std::shared_ptr<VyrDiscoveryEntry>> LocalOrdered;
    // Per key, the sequence numbers of its entries, oldest first.
    std::unordered_map<std::string, std::vector<uint64_t>> ByKey;
    std::unordered_map<const VyrDiscoveryEntry*, uint64_t> SequenceOf;
    uint64_t NextSequence = 0;
};

} // namespace libvyrnet
