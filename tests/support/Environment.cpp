#include "Environment.h"

#include <cstdlib>

namespace vyrtest {

void SetEnvironment(const char* name, const char* value)
{
#ifdef _WIN32
    // An empty value removes the variable there.
    ::_putenv_s(name, value ? value : "");
#else
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

} // namespace vyrtest
