#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace libvyrnet {

// A list of callbacks. Adding and removing replace an immutable snapshot, so a raise calls the list
// as it stood when the raise began, and a callback may add or remove callbacks (itself included)
// without deadlock. Add returns a token that Remove takes.
template <typename... Args>
class VyrEvent {
public:
    using Callback = std::function<void(Args...)>;
    using Token = uint64_t;

    Token Add(Callback callback)
    {
        std::scoped_lock lock(Lock);
        auto next = std::make_shared<std::vector<Entry>>(*Callbacks);
        const Token token = NextToken++;
        next->push_back(Entry{token, std::move(callback)});
        Callbacks = std::move(next);
        return token;
    }

    void Remove(Token token)
    {
        std::scoped_lock lock(Lock);
        auto next = std::make_shared<std::vector<Entry>>();
        for (const Entry& entry : *Callbacks)
            if (entry.Id != token) next->push_back(entry);
        Callbacks = std::move(next);
    }

    void Raise(Args... args) const
    {
        std::shared_ptr<const std::vector<Entry>> snapshot;
        {
            std::scoped_lock lock(Lock);
            snapshot = Callbacks;
        }
        for (const Entry& entry : *snapshot) entry.Function(args...);
    }

private:
    struct Entry {
        Token Id;
        Callback Function;
    };

    mutable std::mutex Lock;
    std::shared_ptr<const std::vector<Entry>> Callbacks = std::make_shared<const std::vector<Entry>>();
    Token NextToken = 1;
};

} // namespace libvyrnet
