#pragma once

#include "VyrDiscovery.h"
#include "detail/VyrDiscoveryEntry.h"
#include "linux/AvahiClient.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace libvyrnet::linux {

// The discovery registry on Linux: browses "_vyr._tcp" through the Avahi daemon, resolves each
// service it finds into the registry, and publishes each local source as an entry group of its own.
//
// The daemon may be absent at start, stop and start again (a package upgrade restarts it): the
// client waits for it, and each time it appears every local source is published again and the
// browse starts again; each time it goes, the sources it had found are dropped and each local entry
// says why it is not published (VyrDiscovery::NotPublishedReason). A local source whose name another
// program of this machine holds, or that the daemon withdrew because another host claimed its name,
// is tried again on a timer of the event loop until it is published. What the browse finds published
// by this machine's daemon is marked as another program's here (the registry's reason says so).
//
// Avahi runs on the threaded poll's event thread, which holds the poll's lock while it runs the
// browser and resolver callbacks; every Avahi call from another thread takes that lock first. Lock
// order: the poll's lock before the registry's Lock, never the reverse (the callbacks take the
// registry's lock inside the poll's lock). The registry's subscribers are told on the event thread
// inside the poll's lock, so nothing a subscriber holds may be held around a registration.
class VyrDiscoveryAvahi : public VyrDiscovery {
public:
    // The registry entry of one published local source.
    class EntryAvahi : public VyrDiscoveryEntry {
    public:
        // The back-end that holds this entry: it frees the entry's group, and with it the group's
        // callbacks, before it goes.
        VyrDiscoveryAvahi* Owner = nullptr;
        // The entry group that publishes the source; none while the daemon is absent or refused it.
        // Owned by this entry; freed with the poll's lock held or after the event thread has ended.
        AvahiEntryGroup* Group = nullptr;

        // Withdraws the source from the network; the entry stays.
        void FreeGroup();

    protected:
        void DisposeInternal() override;
    };

    VyrDiscoveryAvahi();

protected:
    void DisposeInternal() override;
    bool DeregisterAddressInternal(const std::shared_ptr<VyrAddress>& address) override;
    bool RegisterAddressInternal(const std::shared_ptr<VyrAddress>& address) override;

private:
    // Native callbacks; their user data is the back-end (an entry group's: its entry), which frees
    // every Avahi object that can call them before it is destroyed.
    static void ClientCallback(::AvahiClient* client, AvahiClientState state, void* userData);
    static void ReconnectCallback(AvahiTimeout* timeout, void* userData);
    static void RetryTakenCallback(AvahiTimeout* timeout, void* userData);
    static void ServiceBrowserCallback(AvahiServiceBrowser* browser, AvahiIfIndex interfaceIndex, AvahiProtocol protocol,
                                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                                       AvahiLookupResultFlags flags, void* userData);
    static void ServiceResolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interfaceIndex,
                                        AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                        const char* type, const char* domain, const char* hostName,
                                        const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                        AvahiLookupResultFlags flags, void* userData);
    static void EntryGroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userData);

    // The rest run with the poll's lock held (or before the event thread starts).
    // Makes a client that waits for the daemon; when even that fails, tries again later.
    void Connect();
    void OnClientState(::AvahiClient* client, AvahiClientState state);
    void OnDaemonRunning();
    // Drops the browse, every entry group and what the browse found; local entries stay, with why.
    void OnDaemonGone(const std::string& reason);
    // Publishes one local entry that has no entry group; a failure is logged and kept as its Problem.
    void Publish(EntryAvahi& entry);
    // Publishes again every local entry whose name another program of this machine kept from it, or
    // another host took from it after it was published: the name may have come free since.
    void PublishTaken();
    // Arms the timer of PublishTaken.
    void RetryTakenLater();
    // Every local entry of this back-end; under the registry's Lock.
    std::vector<std::shared_ptr<EntryAvahi>> LocalEntries();
    void OnBrowserEvent(AvahiIfIndex interfaceIndex, AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                        const char* type, const char* domain);
    void OnResolverEvent(AvahiResolverEvent event, const char* name, const AvahiAddress* address, uint16_t port,
                         AvahiLookupResultFlags flags);

    // Avahi's threaded poll: a simple poll run on a thread of its own under the poll's lock.
    AvahiThreadedPoll* SimplePoll = nullptr;
    const AvahiPoll* Poll = nullptr;
    // The Avahi daemon's client, not the registry's discovery-server client; replaced when the
    // daemon's connection fails.
    ::AvahiClient* Client = nullptr;
    // Fires to replace a failed client; none only when the poll could not make it.
    AvahiTimeout* Reconnect = nullptr;
    // Armed only while another program of this machine, or another host, holds a local source's
    // name, to publish it again after a pause; none only when the poll could not make it.
    AvahiTimeout* RetryTaken = nullptr;
    // Whether the daemon runs and takes registrations now.
    bool DaemonRunning = false;
    // Whether the daemon's absence has been logged since it last ran: once per outage.
    bool AbsenceLogged = false;
    AvahiServiceBrowser* Browser = nullptr;
    // "_vyr._tcp" in native memory, passed to the browser and to every registration.
    char* ServiceType = nullptr;
    // True while the event thread runs.
    bool Running = false;
    // Set when a failure in a callback ended the event loop.
    std::atomic<bool> EventThreadFailed{false};
};

} // namespace libvyrnet::linux
