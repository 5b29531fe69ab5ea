#pragma once

#include "PeerProcess.h"

#include <cstdint>

namespace vyrtest {

// A sender in a process of its own (see PeerProcess: made while this process runs one thread), so
// that receivers can be measured without it: it listens on a loopback port and greets every
// connection, and is released when this object goes.
class SenderProcess {
public:
    SenderProcess();

    uint16_t Port() const { return PortValue; }
    // How many of the sender's connections have subscribed to every kind in bits (as
    // SubscribedConnections counts them).
    int Subscribed(int32_t bits) const;

private:
    PeerProcess Peer;
    uint16_t PortValue = 0;
};

} // namespace vyrtest
