// Floods a registry with documents as a discovery server could send them, entered through the
// discovery-server client's handling of received documents, together with sources of this process
// and the drop of the server's connection. One input makes up to 6,000 documents and registers up to
// 12,000 sources of its own, so a registry whose cost per source grows with the sources listed runs
// past the fuzzer's -timeout.
//
// The input is a list of records split at zero bytes. A record's first byte picks what it does,
// its second how often (1 + the byte's value cubed / 1380, up to 12,014), the rest is a text:
//   0  the text is one document, as it is;
//   1  documents that add or update the sources "F<k> (<text> <i>)", each with a port and an address;
//   2  the same documents marked removed;
//   3  sources of this process of the same names are registered;
//   4  the server's connection drops.
// Texts that make a name longer than DNS-SD allows are cut, so many documents meet in one source.
#include "RegistryFuzzSetup.h"
#include "VyrAddress.h"
#include "VyrCulture.h"
#include "VyrDiscovery.h"
#include "detail/VyrDiscoveryClient.h"
#include "detail/VyrDiscoveryEntry.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>


using libvyrnet::VyrAddress;
using libvyrnet::VyrDiscovery;
using libvyrnet::VyrDiscoveryClient;
using libvyrnet::VyrDiscoveryEntryState;

namespace {

// Per input, all records together. A document costs a parse, a registration far less; the drop
// of the server's connection checks every listed name.
constexpr size_t MaxDocuments = 3000;
constexpr size_t MaxRegistrations = 6000;
constexpr size_t MaxDrops = 16;

// Most bytes ask for tens or hundreds of documents, the largest for tens of thousands: inputs stay
// quick to run, and a flood is a few mutations away.
size_t Repeats(uint8_t byte) { return 1 + static_cast<size_t>(byte) * byte * byte / 1380; }

// The i-th source a record names: the server's documents and this process's sources meet.
std::shared_ptr<VyrAddress> Source(std::string_view text, size_t i)
{
    return std::make_shared<VyrAddress>("F" + std::to_string(i % 13), std::string(text) + " " + std::to_string(i),
                                        static_cast<int32_t>(1 + i * 7919 % 65535));
}

std::string ServerDocument(std::string_view text, size_t i, bool removed)
{
    const std::shared_ptr<VyrAddress> address = Source(text, i);
    address->AddAddress(asio::ip::address_v4(static_cast<uint32_t>(0x0A000000 + i)));
    address->Removed = removed;
    return address->ToXML();
}

// Every listed name has its entry, no two entries share a name, and the list is in order.
void CheckListed(VyrDiscovery& registry)
{
    const auto names = registry.GetAddresses();
    std::set<const void*> entries;
    for (size_t i = 0; i < names->size(); ++i) {
        const auto entry = registry.GetEntry((*names)[i]);
        if (!entry || entry->Address->ToString() != (*names)[i]) std::abort();
        entries.insert(entry.get());
        if (i > 0 && libvyrnet::VyrCulture::Compare((*names)[i - 1], (*names)[i]) > 0) std::abort();
    }
    if (entries.size() != names->size()) std::abort();
}

// What the server listed leaves with its connection; everything else stays listed.
void DropServer(VyrDiscovery& registry)
{
    registry.RemoveServerAddresses();
    for (const std::string& name : *registry.GetAddresses()) {
        const auto entry = registry.GetEntry(name);
        if (entry->FromServer && entry->State == VyrDiscoveryEntryState::Discovered) std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vyrfuzz::QuietRegistryWithoutServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto registry = std::make_shared<VyrDiscovery>();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    size_t documents = MaxDocuments;
    size_t registrations = MaxRegistrations;
    size_t drops = MaxDrops;
    while (!rest.empty()) {
        const size_t end = rest.find('\0');
        const std::string_view record = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (record.empty()) continue;
        const auto op = static_cast<uint8_t>(record[0]) % 5;
        const size_t asked = record.size() > 1 ? Repeats(static_cast<uint8_t>(record[1])) : 1;
        const std::string_view text = record.size() > 2 ? record.substr(2) : std::string_view();
        try {
            if (op == 0 && documents > 0) {
                VyrDiscoveryClient::HandleDocument(*registry, text);
                --documents;
            } else if (op == 1 || op == 2) {
                const size_t count = std::min(asked, documents);
                documents -= count;
                for (size_t i = 0; i < count; ++i)
                    VyrDiscoveryClient::HandleDocument(*registry, ServerDocument(text, i, op == 2));
            } else if (op == 3) {
                const size_t count = std::min(asked, registrations);
                registrations -= count;
                for (size_t i = 0; i < count; ++i) registry->RegisterAddress(Source(text, i));
            } else if (op == 4 && drops > 0) {
                DropServer(*registry);
                --drops;
            }
        } catch (const std::invalid_argument&) {
            // A name no XML document can carry: such a source is never sent.
        }
    }
    CheckListed(*registry);
    DropServer(*registry);
    CheckListed(*registry);
    registry->Dispose();
    return 0;
}
