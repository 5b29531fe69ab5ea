#pragma once

#include "IMatrixOutput.h"

#include <memory>
#include <string>

namespace libvyrnet {
class VyrSend;
}

namespace Lattix {

// An output published by the transport library: a sender whose redirect, made at the first
// SetRedirect, lives in the sender and is released with it.
class SenderOutput : public IMatrixOutput {
public:
    explicit SenderOutput(std::shared_ptr<libvyrnet::VyrSend> sender);

    void SetRedirect(const std::string& address) override;
    std::string NotPublishedReason() const override;
    void Dispose() override;

private:
    std::shared_ptr<libvyrnet::VyrSend> sender;
};

} // namespace Lattix
