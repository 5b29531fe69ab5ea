// test-platforms: windows
#include "ForkedChild.h"

#include "ChildBody.h"
#include "Environment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace vyrtest {
namespace {

// GoogleTest reports nothing from the child of a death test: its failures are printed here.
[[noreturn]] void RunAndExit(const std::function<int()>& body)
{
    std::_Exit(RunChildBody(body, true));
}

// Sets an environment variable for as long as it lives, then puts back what was there.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value)
        : name_(name)
    {
        if (const char* previous = std::getenv(name))
            previous_ = previous;
        SetEnvironment(name, value);
    }
    ~ScopedEnvironment() { SetEnvironment(name_, previous_ ? previous_->c_str() : nullptr); }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

} // namespace

// Windows has no fork: GoogleTest's death-test machinery starts the test program again for this
// test alone, and the child runs the test from its start up to this call, where it runs the body
// only. What the test does before the call is therefore done again in the child (MakeTemporaryFolder
// hands the child the folders its parent made). The child inherits the parent's environment.
int RunInForkedChild(const std::function<int()>& body)
{
    std::fflush(nullptr);
    // Left at 0 in a child that runs a later call of the same test: there the earlier calls are
    // passed over.
    int status = 0;
    EXPECT_EXIT(RunAndExit(body), [&status](int code) { status = code; return true; }, "");
    return status;
}

// The culture of a Windows process under Wine comes from these variables as the process starts, so
// they are set before the child starts rather than in it.
int RunInCulture(const char* lang, const std::function<void()>& body)
{
    const ScopedEnvironment all("LC_ALL", nullptr);
    const ScopedEnvironment messages("LC_MESSAGES", nullptr);
    const ScopedEnvironment language("LANG", lang);
    return RunInForkedChild([&] {
        body();
        return 0;
    });
}

} // namespace vyrtest
