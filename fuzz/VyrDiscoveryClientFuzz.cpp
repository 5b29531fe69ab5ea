// Feeds arbitrary texts, as a discovery server could send them, through the discovery-server
// client's handling of received documents into a registry. Zero bytes split an input into several
// documents handled in turn, so additions, updates and removals meet.
#include "RegistryFuzzSetup.h"
#include "VyrAddress.h"
#include "VyrDiscovery.h"
#include "detail/VyrDiscoveryEntry.h"
#include "detail/VyrDiscoveryClient.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

using libvyrnet::VyrAddress;
using libvyrnet::VyrDiscovery;
using libvyrnet::VyrDiscoveryClient;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vyrfuzz::QuietRegistryWithoutServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto registry = std::make_shared<VyrDiscovery>();
    registry->RegisterAddress(std::make_shared<VyrAddress>("HERE", "Out 1", 6400));
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (true) {
        const size_t end = rest.find('\0');
        VyrDiscoveryClient::HandleDocument(*registry, rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // What the server listed leaves with its connection; everything else stays listed.
    const size_t listed = registry->GetAddresses()->size();
    registry->RemoveServerAddresses();
    for (const std::string& name : *registry->GetAddresses()) {
        const auto entry = registry->GetEntry(name);
        if (!entry || (entry->FromServer && entry->State == libvyrnet::VyrDiscoveryEntryState::Discovered))
            std::abort();
    }
    if (registry->GetAddresses()->size() > listed) std::abort();
    registry->Dispose();
    return 0;
}
