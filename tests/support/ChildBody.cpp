#include "ChildBody.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <exception>

namespace vyrtest {

int RunChildBody(const std::function<int()>& body, bool printFailures)
{
    // Failures the parent recorded before the child started are not the child's.
    const ::testing::TestResult* record = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = record->total_part_count();
    int result = 0;
    try {
        result = body();
    } catch (const std::exception& failure) {
        // Never let the child fall back into the test that started it.
        std::printf("exception in child process: %s\n", failure.what());
        result = 2;
    } catch (...) {
        std::printf("exception in child process\n");
        result = 2;
    }
    for (int i = before; i < record->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = record->GetTestPartResult(i);
        if (!part.failed())
            continue;
        if (printFailures)
            std::printf("%s:%d: Failure (in the child process)\n%s\n", part.file_name() ? part.file_name() : "",
                        part.line_number(), part.message());
        result = 1;
    }
    std::fflush(nullptr);
    return result;
}

} // namespace vyrtest
