#pragma once

#include "IVyrDiscoveryNotify.h"
#include "VyrBase.h"
#include "VyrSharedSlot.h"

#include <asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libvyrnet {

class VyrAddress;
class VyrDiscoveryClient;
class VyrDiscoveryEntry;
class VyrEntryIndex;
class VyrSortedNames;

// The process-wide registry of sources: the process's own published sources (local entries) and
// those learned from the network (discovered entries), the sorted list of all full names, lookups
// by full name or vyr:// URL, and notices to subscribers when a source's port or addresses change.
// The DNS-SD back-ends derive from it, override the two registration hooks and DisposeInternal,
// and feed it what they browse.
class VyrDiscovery : public VyrBase, public std::enable_shared_from_this<VyrDiscovery> {
public:
    using Clock = std::chrono::system_clock;
    using NameArray = std::shared_ptr<const std::vector<std::string>>;

    // With the shared setting "DiscoveryServer" set, also makes the discovery-server client, which
    // then announces the local sources in place of the back-end's registration.
    VyrDiscovery();
    ~VyrDiscovery() override;

    // The one instance, of the back-end class for this platform, made on the first call.
    // A back-end constructor that throws leaves no instance, so the next call tries again.
    // Throws VyrLibraryEnded once the library's end has begun.
    static std::shared_ptr<VyrDiscovery> GetInstance();
    // The library's end: releases the instance (its back-end's and its server client's threads
    // joined). From then on GetInstance throws VyrLibraryEnded and never makes a back-end.
    static void ReleaseInstance();

    void Subscribe(const std::shared_ptr<IVyrDiscoveryNotify>& subscriber);
    void Unsubscribe(const IVyrDiscoveryNotify* subscriber);

    // An own source refused because a source found on the network holds its name is registered
    // again, on the pool, once that source leaves the registry. Releasing a refused source forgets
    // it and answers false: the entry of its name, if any, is another source's and stays.
    // Registering throws VyrLibraryEnded once the library's end has begun, and answers false on a
    // released registry; deregistering there answers false (the release withdrew every source).
    bool RegisterAddress(const std::shared_ptr<VyrAddress>& address);
    bool DeregisterAddress(const std::shared_ptr<VyrAddress>& address);
    bool RegisterAddressDefault(const std::shared_ptr<VyrAddress>& address);
    std::vector<std::shared_ptr<VyrAddress>> GetAddressesInternal();

    // Why one of this process's own sources is not on the network now, in words for its user
    // ("no DNS-SD service is running: start avahi-daemon", NameTakenOnNetwork, a refused name);
    // empty while it is published or being published.
    std::string NotPublishedReason(const std::shared_ptr<VyrAddress>& address);
    // The reasons for a name that another source holds: another program of this machine (whatever
    // refused ours, the registry or the DNS-SD service), or a host elsewhere on the network.
    static constexpr std::string_view NameTakenHere = "name taken by another program on this machine";
    static constexpr std::string_view NameTakenOnNetwork = "name taken on the network";

    // Entry list; each operation takes the lock itself. Full names compare by exact equality, after
    // the cut that publishing applies (VyrAddress::LimitFullName): a name longer than DNS-SD allows
    // finds the source listed under its cut. Each look-up is a few steps, however many are listed.
    bool AddEntry(const std::shared_ptr<VyrDiscoveryEntry>& entry);
    bool RemoveEntry(const std::shared_ptr<VyrAddress>& address, bool release);
    std::shared_ptr<VyrDiscoveryEntry> GetEntry(const std::shared_ptr<VyrAddress>& address);
    std::shared_ptr<VyrDiscoveryEntry> GetEntry(std::string_view fullName);
    std::shared_ptr<VyrDiscoveryEntry> GetEntryByPort(int32_t port, bool discovered);

    // Discovered sources. Never call UpdateDiscoveredEntry while holding Lock: it notifies
    // subscribers after releasing it. A local entry of that full name is answered unchanged.
    // fromThisMachine: the back-end found the source published by this machine's DNS-SD service,
    // so another program here holds its name.
    std::shared_ptr<VyrDiscoveryEntry> UpdateDiscoveredEntry(
        std::string_view fullName, int32_t port, const std::optional<std::vector<asio::ip::address>>& addresses,
        bool fromThisMachine = false);
    bool RemoveDiscoveredEntry(std::string_view fullName);
    // Every source the back-end's browse found (not a discovery server's): its DNS-SD service went.
    void RemoveBrowsedEntries();
    void RemoveExpiredAddresses();
    void RemoveServerAddresses();

    std::shared_ptr<VyrAddress> FindByFullName(std::string_view fullName);
    std::shared_ptr<VyrAddress> FindByFullNameOrUrl(std::string_view text);
    // The URL's address with its host's addresses, looked up on the calling thread (which waits as
    // long as the name server makes it).
    static std::shared_ptr<VyrAddress> CreateFromUrl(std::string_view url, int32_t defaultPort);
    // The address a URL names, its host not looked up yet: none when the text is no URL with a
    // usable port. Its machine name is the host.
    static std::shared_ptr<VyrAddress> AddressOfUrl(std::string_view url, int32_t defaultPort);
    // Whether the text names a source by vyr:// URL; any other text is a full name.
    static bool IsUrl(std::string_view text);

    // The sorted full names of all entries; a snapshot the registry replaces, never changes. Made
    // again, under Lock, by the first call after a change.
    NameArray GetAddresses();

    using VyrBase::Dispose;
    // Waits for a registration again on the pool to end, and lets no later one reach a back-end
    // that is being released.
    void Dispose(bool disposing) override;

protected:
    void DisposeInternal() override;
    void DisposeEntries();

    virtual bool DeregisterAddressInternal(const std::shared_ptr<VyrAddress>& address);
    virtual bool RegisterAddressInternal(const std::shared_ptr<VyrAddress>& address);

    void OnNewAddress(const std::shared_ptr<VyrAddress>& address);
    // Every local entry, in order of addition, in one pass; under Lock.
    std::vector<std::shared_ptr<VyrDiscoveryEntry>> GetLocalEntries();

    // Re-entrant: back-ends hold it around their own registration sequences and call the entry
    // operations inside it.
    std::recursive_mutex Lock;

private:
    struct Subscriber {
        const IVyrDiscoveryNotify* Key;
        std::weak_ptr<IVyrDiscoveryNotify> Target;
    };

    // The back-end for this platform; defined in the one platform-choice file the build takes
    // (linux/, mac/ or win32/), so that the registry knows none of its back-ends.
    static std::shared_ptr<VyrDiscovery> CreateForPlatform();

    struct Refusal {
        std::shared_ptr<VyrAddress> Address;
        std::string Reason;
        // Refused because another source held the name: registered again once that one goes.
        bool NameTaken = false;
    };

    // Why DNS-SD cannot carry this full name, before any back-end is asked; empty when it can.
    std::string NameRefusal(const VyrAddress& address);
    // RegisterAddress's work but the notice to subscribers; callers hold RegistrationLock.
    bool RegisterOwn(const std::shared_ptr<VyrAddress>& address);
    // Registers a source that its refusal still waits for (its owner may have released it since).
    void RegisterAgain(const std::shared_ptr<VyrAddress>& address);
    // These full names left the registry: posts the registration of every source refused for one
    // of them. Callers hold Lock, under which no back-end may register.
    void RegisterAgainFor(const std::vector<std::string>& freedNames);

    // The entry's name leaves the list and the index; under Lock.
    void Forget(const VyrDiscoveryEntry& entry, const std::string& fullName);
    // Removes, without releasing, every discovered entry picked, the newest first, each logged as
    // the line's start and its full name; under Lock.
    void RemoveDiscoveredWhere(const std::function<bool(const VyrDiscoveryEntry&)>& picked, std::string_view line);

    // The last snapshot of SortedNames; replaced whole by GetAddresses after NamesChanged is set.
    VyrSharedSlot<const std::vector<std::string>> Names;
    std::atomic<bool> NamesChanged{false};
    // Both under Lock; never none.
    std::unique_ptr<VyrSortedNames> SortedNames;
    std::unique_ptr<VyrEntryIndex> Entries;
    // Own sources whose last registration was refused, each once; under Lock, dropped on their
    // deregistration or registration.
    std::vector<Refusal> Refusals;
    // Held around a whole registration or deregistration, so that a source registered again on the
    // pool is never registered after its owner has released it. No subscriber is told under it.
    std::mutex RegistrationLock;
    // Set by the release under RegistrationLock: no source is registered again after it.
    bool RegistrationsEnded = false;
    std::vector<Subscriber> Subscribers;
    VyrSharedSlot<VyrDiscoveryClient> Client;
    std::atomic<Clock::time_point> LastExpiryCheck{Clock::time_point::min()};
};

} // namespace libvyrnet
