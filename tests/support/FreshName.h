#pragma once

#include <string>

namespace vyrtest {

// A name no other case or test process has used: what + "-" + process id + "-" + a counter. The
// DNS-SD daemon keeps withdrawn names in its cache for a while, so every case publishes its own.
std::string FreshName(const std::string& what);

} // namespace vyrtest
