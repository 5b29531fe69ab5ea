/*
 * Joins the name, the process id and a per-process counter that each call bumps atomically.
 */
#include "FreshName.h"

#include <unistd.h>

#include <atomic>

namespace vyrtest {

std::string FreshName(const std::string& what)
{
    static std::atomic<int> counter{0};
    return what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

} // namespace vyrtest
