#pragma once

#include "VyrTypes.h"

#include <cstdint>
#include <optional>

namespace vyrtest {

// The resident memory that idle connections cost, in KiB per connection (or receiver), measured
// as the growth of this process's resident memory. Each wants a process of its own that has made
// no connection before, and none when a connection failed or never got as far as asked.

// Accepted connections: a sender of this process accepts and greets plain clients that each
// subscribe to metadata and video, as a receiver does, and then send nothing. The clients' sockets
// are kernel memory and do not count.
std::optional<double> AcceptedConnectionKiB(int connections);

#ifndef _WIN32
// Receivers of the given kinds (each connection they open counted), connected and subscribed to a
// sender in a process of its own that greets them and then sends nothing. Must be called while
// this process runs one thread, as the sender's process is forked: POSIX only.
std::optional<double> ReceiverKiB(int receivers, libvyrnet::VyrFrameType kinds);
#endif

} // namespace vyrtest
