#pragma once

#include <functional>

namespace vyrtest {

// Runs the body in a forked child process and returns its exit status (128 + signal number when a
// signal ended it). Process-wide state (the log, the locale ICU settled on) starts fresh in the
// child, as long as the calling test process has not started threads. The child exits with 1 when
// the body recorded a GoogleTest failure (printed by the child) and with the body's result
// otherwise. On Windows the child is the test program started again for the running test, which
// it runs from its start up to this call: what the test did before the call must give the same
// result when done again (temporary folders do: see MakeTemporaryFolder).
int RunInForkedChild(const std::function<int()>& body);

// Runs the body in a forked child whose culture is the one LANG names (none at all for null):
// LC_ALL and LC_MESSAGES are cleared so that LANG decides. Returns the child's exit status.
int RunInCulture(const char* lang, const std::function<void()>& body);

// Runs the body in a forked child whose network namespace is its own, with only its loopback
// interface, up: nothing the body sends reaches the machine's interfaces, and no port or TIME-WAIT
// of another process is seen. Needs root; POSIX only. Returns the child's exit status.
int RunInPrivateNetwork(const std::function<void()>& body);

} // namespace vyrtest
