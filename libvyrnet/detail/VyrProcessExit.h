#pragma once

#include "VyrEvent.h"

#include <functional>

namespace libvyrnet {

// The process-exit notification: callbacks that run while the process ends, after main has
// returned or exit was called, one after another in the order of subscription, before the ending
// thread goes on.
class VyrProcessExit {
public:
    using Token = VyrEvent<>::Token;

    VyrProcessExit() = delete;

    static Token Subscribe(std::function<void()> callback);
    // A token of zero, or one already removed, is ignored.
    static void Unsubscribe(Token token);
};

} // namespace libvyrnet
