#pragma once

#include "IMatrixOutput.h"

#include <memory>
#include <string>
#include <vector>

namespace Lattix {

// What the window needs of the transport: publishing its outputs and the list of known sources.
// The window talks to the transport only through this, so its logic runs in tests without sockets.
class IMatrixTransport {
public:
    virtual ~IMatrixTransport() = default;

    // Publishes a source under this name; throws when it cannot (no free port, for one).
    virtual std::unique_ptr<IMatrixOutput> CreateOutput(const std::string& name) = 0;

    // Full names of every known source, sorted, the router's own outputs among them.
    virtual std::vector<std::string> GetAddresses() = 0;
};

} // namespace Lattix
