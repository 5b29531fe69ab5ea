#pragma once

#include "VyrEvent.h"

#include <functional>
#include <thread>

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

    // The thread that called exit (or returned from main), from the moment the process-exit hook
    // starts; no thread (a default id) before. It waits in exit for the callbacks, which therefore
    // never wait for it: it may be a pool thread whose handler called exit.
    static std::thread::id ExitingThread();
};

} // namespace libvyrnet
