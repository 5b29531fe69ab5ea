#pragma once

#include <functional>

namespace vyrtest {

// Runs the body of a child process (see ForkedChild.h) and gives the status the child is to end
// with: 1 when the body recorded a GoogleTest failure, 2 when it threw, the body's result otherwise.
// printFailures prints the failures, for a child whose GoogleTest reports nothing itself.
int RunChildBody(const std::function<int()>& body, bool printFailures);

} // namespace vyrtest
