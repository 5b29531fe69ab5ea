#pragma once

#include "IMatrixTransport.h"

namespace Lattix {

// The router's outputs as senders of the transport library, its sources from the discovery registry.
class NetworkTransport : public IMatrixTransport {
public:
    std::unique_ptr<IMatrixOutput> CreateOutput(const std::string& name) override;
    std::vector<std::string> GetAddresses() override;
};

} // namespace Lattix
