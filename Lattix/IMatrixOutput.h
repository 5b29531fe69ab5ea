#pragma once

#include <string>

namespace Lattix {

// One published output of the router: a sender whose receivers are pointed at the routed input.
class IMatrixOutput {
public:
    virtual ~IMatrixOutput() = default;

    // Points the output's receivers at the source with this full name; the empty text (or the
    // output's own full name) stops the redirect.
    virtual void SetRedirect(const std::string& address) = 0;

    // Why discovery does not publish the output under its name now, so that other programs cannot
    // find it, in words for the user; empty while it does.
    virtual std::string NotPublishedReason() const = 0;

    // Withdraws the output: its redirect, its listener, its connections and its registration.
    virtual void Dispose() = 0;
};

} // namespace Lattix
