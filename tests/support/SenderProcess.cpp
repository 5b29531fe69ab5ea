/*
 * Runs a TestSenders sender in a forked child. The child first writes its port, then answers each
 * number it reads with the count of connections subscribed to those bits. It stops when the parent
 * closes the pipe.
 */
#include "SenderProcess.h"

#include "TestSenders.h"
#include "VyrSend.h"

namespace vyrtest {

SenderProcess::SenderProcess()
    : Peer([](const PeerProcess::Channel& parent) {
        TestSenders senders;
        const auto sender = senders.Make();
        parent.Write(PortOf(*sender));
        uint64_t bits = 0;
        while (parent.Read(bits))
            parent.Write(static_cast<uint64_t>(SubscribedConnections(*sender, static_cast<int32_t>(bits))));
        return 0;
    })
    , PortValue(static_cast<uint16_t>(Peer.Read()))
{
}

int SenderProcess::Subscribed(int32_t bits) const
{
    // Each request gets exactly one reply, so a Write followed by a Read keeps the two processes
    // in step.
    Peer.Write(static_cast<uint64_t>(bits));
    return static_cast<int>(Peer.Read());
}

} // namespace vyrtest
