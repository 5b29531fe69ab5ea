/*
 * Checks that one VyrLogTimestamp, reused call after call, appends the text of the whole second
 * and of the default ICU locale in force at each call. The cases step between neighbouring seconds
 * and between the root and en_US locales, so any text kept from an earlier call would show up as a
 * wrong stamp.
 */
#include "detail/VyrLogTimestamp.h"

#include "Environment.h"
#include "ForkedChild.h"

#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <cstdlib>
#include <string>

using libvyrnet::VyrLogTimestamp;

namespace {

using namespace std::chrono;

// 2025-08-28 15:04:05 in the zone the child runs in (UTC).
const system_clock::time_point SampleTime = sys_days{year{2025} / August / 28} + hours{15} + minutes{4} + seconds{5};

} // namespace

// The kept text must follow the second it stands for and the culture it was made in, never show a
// neighbouring second nor an earlier culture.
TEST(VyrLogTimestampTest, KeptTextFollowsTheSecondAndTheCulture)
{
    const int status = vyrtest::RunInCulture("C", [] {
        // Set inside the child, so the UTC zone that SampleTime assumes does not reach the test
        // process itself.
        vyrtest::SetEnvironment("TZ", "UTC");
        const struct {
            system_clock::time_point When;
            const char* Locale;
            const char* Expected;
        } cases[] = {
            {SampleTime + milliseconds(999), "", "08/28/2025 15:04:05"},
            {SampleTime, "", "08/28/2025 15:04:05"},
            {SampleTime + milliseconds(1000), "", "08/28/2025 15:04:06"},
            {SampleTime - milliseconds(1), "", "08/28/2025 15:04:04"},
            {SampleTime, "", "08/28/2025 15:04:05"},
            {SampleTime, "en_US", "8/28/2025 3:04:05 PM"},
            {SampleTime + milliseconds(500), "en_US", "8/28/2025 3:04:05 PM"},
            {SampleTime, "", "08/28/2025 15:04:05"},
        };
        // One object serves every case in this order: 999 ms into a second and the start of that
        // second must give the same text, while one ms on either side of it must change the text.
        VyrLogTimestamp stamp;
        for (const auto& c : cases) {
            UErrorCode error = U_ZERO_ERROR;
            // An empty Locale field selects ICU's root locale, which gives the zero-padded 24-hour
            // form. en_US gives the unpadded 12-hour form with AM or PM.
            icu::Locale::setDefault(*c.Locale ? icu::Locale(c.Locale) : icu::Locale::getRoot(), error);
            ASSERT_TRUE(U_SUCCESS(error));
            // The leading x checks that AppendTo adds after the text already in the string rather
            // than replacing it.
            std::string line = "x";
            stamp.AppendTo(line, c.When);
            EXPECT_EQ(line, std::string("x") + c.Expected)
                << c.Locale << " " << duration_cast<milliseconds>(c.When - SampleTime).count() << " ms";
        }
    });
    EXPECT_EQ(status, 0);
}
