/*
 * Keeps each entry under a sequence number that only rises, so the order of a std::map is the
 * order of addition. Ordered holds every node, LocalOrdered the local ones, ByKey each DNS key's
 * sequence numbers and SequenceOf each entry's number by its address. Add writes all four maps and
 * Remove undoes all four, so every look-up may assume that a sequence found in ByKey or SequenceOf
 * is present in Ordered.
 */
#include "detail/VyrEntryIndex.h"

#include "VyrAddress.h"
#include "detail/VyrDiscoveryEntry.h"

#include <algorithm>

namespace libvyrnet {

namespace {

// DNS compares names without regard to the case of ASCII letters, and only of those.
std::string DnsKey(std::string text)
{
    // Only A to Z are folded; UTF-8 bytes of other characters are 0x80 or above and stay as they
    // are, so "Studio-A.local" keys as "studio-a.local".
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

bool VyrEntryIndex::Add(const std::shared_ptr<VyrDiscoveryEntry>& entry)
{
    // Duplicates are found by the entry's address, not its name: two entries of one name are both
    // listed, in one bucket.
    if (SequenceOf.contains(entry.get())) return false;
    Node node;
    node.Entry = entry;
    node.Name = VyrAddress::LimitFullName(entry->Address->ToString());
    node.Key = DnsKey(node.Name);
    // Every state but Discovered, pending and Registered included, counts as local.
    node.Local = entry->State != VyrDiscoveryEntryState::Discovered;
    // Numbers are never reused, so each bucket, appended in this order, stays oldest first through
    // removals.
    const uint64_t sequence = NextSequence++;
    ByKey[node.Key].push_back(sequence);
    SequenceOf.emplace(entry.get(), sequence);
    if (node.Local) LocalOrdered.emplace(sequence, entry);
    Ordered.emplace(sequence, std::move(node));
    return true;
}

bool VyrEntryIndex::Remove(const VyrDiscoveryEntry& entry)
{
    const auto known = SequenceOf.find(&entry);
    if (known == SequenceOf.end()) return false;
    const uint64_t sequence = known->second;
    SequenceOf.erase(known);
    // Relies on Add's invariant that this sequence is in Ordered and its key in ByKey, so neither
    // look-up is checked against end().
    const auto node = Ordered.find(sequence);
    const auto bucket = ByKey.find(node->second.Key);
    std::erase(bucket->second, sequence);
    // An emptied bucket is dropped so that no key remains without entries.
    if (bucket->second.empty()) ByKey.erase(bucket);
    LocalOrdered.erase(sequence);
    Ordered.erase(node);
    return true;
}

void VyrEntryIndex::Clear()
{
    Ordered.clear();
    LocalOrdered.clear();
    ByKey.clear();
    SequenceOf.clear();
}

std::shared_ptr<VyrDiscoveryEntry> VyrEntryIndex::Find(std::string_view fullName) const
{
    const std::string name = VyrAddress::LimitFullName(fullName);
    const auto bucket = ByKey.find(DnsKey(name));
    if (bucket == ByKey.end()) return nullptr;
    // Oldest first with exact comparison of cut names: a bucket holding "Foo" then "foo" answers a
    // search for "foo" with the second.
    for (const uint64_t sequence : bucket->second) {
        const Node& node = Ordered.at(sequence);
        if (node.Name == name) return node.Entry;
    }
    return nullptr;
}

std::string VyrEntryIndex::LocalCaseVariant(std::string_view fullName) const
{
    const std::string name = VyrAddress::LimitFullName(fullName);
    const auto bucket = ByKey.find(DnsKey(name));
    if (bucket == ByKey.end()) return {};
    for (const uint64_t sequence : bucket->second) {
        const Node& node = Ordered.at(sequence);
        // The exact name itself is skipped, so a local entry of the very same name is no variant.
        if (node.Local && node.Name != name) return node.Name;
    }
    return {};
}

VyrEntryIndex::EntryList VyrEntryIndex::All() const
{
    EntryList all;
    all.reserve(Ordered.size());
    for (const auto& [sequence, node] : Ordered) all.push_back(node.Entry);
    return all;
}

VyrEntryIndex::EntryList VyrEntryIndex::Locals() const
{
    EntryList locals;
    locals.reserve(LocalOrdered.size());
    for (const auto& [sequence, entry] : LocalOrdered) locals.push_back(entry);
    return locals;
}

VyrEntryIndex::EntryList VyrEntryIndex::DiscoveredNewestFirst(
    const std::function<bool(const VyrDiscoveryEntry&)>& picked) const
{
    EntryList discovered;
    // Reverse iteration of the sequence order gives newest first.
    for (auto it = Ordered.rbegin(); it != Ordered.rend(); ++it)
        if (!it->second.Local && picked(*it->second.Entry)) discovered.push_back(it->second.Entry);
    return discovered;
}

} // namespace libvyrnet
