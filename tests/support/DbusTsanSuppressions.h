#pragma once

// libdbus (under the Avahi client) takes its own mutexes in orders that ThreadSanitizer reports as
// potential deadlocks; they are internal to libdbus and not instrumented. Included once by each test
// program that talks to the Avahi daemon.
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:libdbus-1.so\n";
}
