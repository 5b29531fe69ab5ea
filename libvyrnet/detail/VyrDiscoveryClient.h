#pragma once

#include "VyrBase.h"
#include "VyrSharedSlot.h"
#include "detail/VyrRepeatedLog.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace libvyrnet {

class VyrAddress;
class VyrDiscovery;
class VyrReceive;

// The registry's link to a discovery server: a metadata connection to the server's URL over which
// the process's local sources are announced, and from which the server's sources enter the
// registry as discovered entries marked as coming from the server. A background thread reads the
// server's documents and keeps the connection up.
class VyrDiscoveryClient final : public VyrBase {
public:
    // Starts connecting to the URL (port 6399 when it names none) and starts the polling thread;
    // a failure while starting the connect reaches the caller. The registry owns the client and
    // releases it before itself.
    VyrDiscoveryClient(const std::string& url, VyrDiscovery* discovery);
    // Stops the polling thread and the connection of a client that was never released (its
    // registry's construction failed after making it): both use this object.
    ~VyrDiscoveryClient() override;

    void StartClient();
    // Sends one source's address document; nothing is sent, nor kept for later, without a connection.
    void SendAddress(const std::shared_ptr<VyrAddress>& a);
    // Sends the documents of all local sources, in registry order.
    void SendAll();
    // The receiver's notices: a connect completed (inside its connectLock), the connection closed
    // (on the connection's receive thread).
    void Connected();
    void Disconnected();

    // Enters one document the server sent into the registry: an address marked removed takes the
    // entry of its full name out, any other adds or updates a discovered entry from the server. A
    // document that is none is logged through the calling thread's VyrRepeatedLog::Scope.
    static void HandleDocument(VyrDiscovery& discovery, std::string_view text);

protected:
    void DisposeInternal() override;

private:
    void ProcessThread();

    std::atomic<bool> Exit{false};
    VyrSharedSlot<VyrReceive> Receiver;
    // Raw: the registry owns this client and releases it before it goes.
    std::atomic<VyrDiscovery*> Discovery;
    // What the server's documents make the polling thread log again and again.
    VyrRepeatedLog Repeats;
    std::thread PollThread;
};

} // namespace libvyrnet
