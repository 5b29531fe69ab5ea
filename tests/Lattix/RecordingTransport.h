#pragma once

#include "IMatrixTransport.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// A transport that records what the window asks of it, in order, as short texts:
// "create Matrix 1", "redirect 1 HOST (A)", "dispose 1" (outputs numbered from 1).
class RecordingTransport : public Lattix::IMatrixTransport {
public:
    struct Output : Lattix::IMatrixOutput {
        Output(RecordingTransport& owner, int number) : owner(owner), number(number) {}
        void SetRedirect(const std::string& address) override
        {
            owner.calls.push_back("redirect " + std::to_string(number) + " " + address);
            if (!address.empty())
                owner.redirectBuffers.insert(address.data());
        }
        std::string NotPublishedReason() const override
        {
            const auto found = owner.unpublished.find(number);
            return found == owner.unpublished.end() ? std::string() : found->second;
        }
        void Dispose() override { owner.calls.push_back("dispose " + std::to_string(number)); }
        RecordingTransport& owner; // outlives the window in every test
        int number;
    };

    std::unique_ptr<Lattix::IMatrixOutput> CreateOutput(const std::string& name) override
    {
        ++created;
        if (failAt && created == *failAt)
            throw std::runtime_error("No free port in 6400..6400 for " + name);
        calls.push_back("create " + name);
        return std::make_unique<Output>(*this, created);
    }

    std::vector<std::string> GetAddresses() override { return addresses; }

    // The recorded calls since the last Take.
    std::vector<std::string> Take() { return std::exchange(calls, {}); }

    std::vector<std::string> calls;
    std::vector<std::string> addresses;
    std::optional<int> failAt; // the creation (1-based) that throws
    std::map<int, std::string> unpublished; // outputs (1-based) that discovery does not publish, and why
    std::set<const char*> redirectBuffers; // where the texts of the redirects were held
    int created = 0;
};
