#pragma once

namespace vyrtest {

// Sets an environment variable of this process, or removes it when value is null.
void SetEnvironment(const char* name, const char* value);

} // namespace vyrtest
