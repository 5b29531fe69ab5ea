// test-platforms: posix
#include "ForkedChild.h"

#include "ChildBody.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vyrtest {

// Flushes every C stream before forking, so output still buffered in the parent is not also copied
// into the child's buffers.
int RunInForkedChild(const std::function<int()>& body)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    // The child leaves through _exit, so atexit handlers and the static destructors of its copy of
    // the parent's state do not run.
    if (child == 0) {
        ::_exit(RunChildBody(body, false));
    }
    int status = 0;
    // Retried until waitpid succeeds, for instance after a signal interrupts it (EINTR), so the
    // status is always the child's.
    while (::waitpid(child, &status, 0) < 0) {
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // A child killed by SIGKILL (9), for example, gives 137.
    return 128 + WTERMSIG(status);
}

int RunInCulture(const char* lang, const std::function<void()>& body)
{
    return RunInForkedChild([&] {
        ::unsetenv("LC_ALL");
        ::unsetenv("LC_MESSAGES");
        if (lang)
            ::setenv("LANG", lang, 1);
        else
            ::unsetenv("LANG");
        body();
        return 0;
    });
}

int RunInPrivateNetwork(const std::function<void()>& body)
{
    return RunInForkedChild([&] {
        // Before any thread starts, so that every thread of the child is in the new namespace.
        if (::unshare(CLONE_NEWNET) != 0) {
            // Returning 1 gives the same exit status the child gives when the body records a
            // failure.
            ADD_FAILURE() << "unshare(CLONE_NEWNET) failed";
            return 1;
        }
        // Runs after unshare, so the command acts on the new namespace's loopback interface.
        if (std::system("ip link set lo up") != 0) {
            ADD_FAILURE() << "the loopback interface did not come up";
            return 1;
        }
        body();
        return 0;
    });
}

} // namespace vyrtest
