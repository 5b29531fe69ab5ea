/*
 * Tests VyrCulture's date formatting, case mapping, collation compare, culture-sensitive prefix
 * matching and integer parsing, most of them under a chosen culture. Each culture-dependent check
 * runs in a child process through InCulture or RunInCulture. Inside the child, TZ is set to UTC
 * before the body runs, so the fixed SampleTime gives the same clock time on every host. The
 * parent checks only the child's exit status. Tests that read LANG are skipped on Windows.
 */
#include "VyrCulture.h"

#include "Environment.h"
#include "ForkedChild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using libvyrnet::VyrCulture;

namespace {

using namespace std::chrono;

// 2025-08-28 15:04:05 in the zone the child runs in (UTC).
const system_clock::time_point SampleTime = sys_days{year{2025} / August / 28} + hours{15} + minutes{4} + seconds{5};

// ICU settles its default locale and zone on first use, so each culture runs in a fresh child.
template <typename Body>
void InCulture(const char* lang, Body body)
{
    const int status = vyrtest::RunInCulture(lang, [&] {
        // TZ is set inside the child, before the body, so the formatter sees UTC on its first use.
        vyrtest::SetEnvironment("TZ", "UTC");
        body();
    });
    // The parent sees only an exit status, so the culture is streamed to tell which child failed.
    EXPECT_EQ(status, 0) << "culture " << lang;
}

} // namespace

TEST(VyrCultureTest, GeneralDateTimeFollowsTheCulture)
{
#ifdef _WIN32
    GTEST_SKIP() << "a Windows process takes its culture from the user's settings, not from LANG";
#endif
    const struct {
        const char* Lang;
        const char* Expected;
    } cases[] = {
        {"en_US.UTF-8", "8/28/2025 3:04:05 PM"},
        {"C", "08/28/2025 15:04:05"},
        {"C.UTF-8", "08/28/2025 15:04:05"},
        {"POSIX", "08/28/2025 15:04:05"},
        {"de_DE.UTF-8", "28.08.2025 15:04:05"},
        {"en_GB.UTF-8", "28/08/2025 15:04:05"},
    };
    for (const auto& c : cases) {
        // Each row gets its own child, so defaults settled by one culture cannot carry into the
        // next. For example, hour 15 becomes "3:04:05 PM" under en_US with an unpadded month,
        // while C gives "08/28" on a 24-hour clock.
        InCulture(c.Lang, [&] { EXPECT_EQ(VyrCulture::FormatGeneralDateTime(SampleTime), c.Expected) << c.Lang; });
    }
}

TEST(VyrCultureTest, UnsetLocaleIsInvariant)
{
#ifdef _WIN32
    GTEST_SKIP() << "a Windows process takes its culture from the user's settings, not from LANG";
#endif
    // With no culture given, the expected text equals the C row: the invariant form.
    const int status = vyrtest::RunInCulture(nullptr, [] {
        vyrtest::SetEnvironment("TZ", "UTC");
        EXPECT_EQ(VyrCulture::FormatGeneralDateTime(SampleTime), "08/28/2025 15:04:05");
    });
    EXPECT_EQ(status, 0);
}

TEST(VyrCultureTest, CaseMappingFollowsTheCulture)
{
#ifdef _WIN32
    GTEST_SKIP() << "a Windows process takes its culture from the user's settings, not from LANG";
#endif
    // Under C, "straße" grows by one character because ß uppercases to "SS", and i maps to plain
    // I.
    InCulture("C", [] {
        EXPECT_EQ(VyrCulture::ToUpper("studio-7"), "STUDIO-7");
        EXPECT_EQ(VyrCulture::ToUpper("istanbul"), "ISTANBUL");
        EXPECT_EQ(VyrCulture::ToUpper("straße"), "STRASSE");
        EXPECT_EQ(VyrCulture::ToLower("ÉCOLE"), "école");
        EXPECT_EQ(VyrCulture::ToUpper(""), "");
    });
    InCulture("tr_TR.UTF-8", [] {
        EXPECT_EQ(VyrCulture::ToUpper("istanbul"), "İSTANBUL");
        EXPECT_EQ(VyrCulture::ToLower("I"), "ı");
    });
}

TEST(VyrCultureTest, CompareUsesCollationNotCodePoints)
{
    InCulture("C", [] {
        // In code-point order "STUDIO (A)" would precede "STUDIO (a)", and every "STUDIO" would
        // precede "Studio". Collation compares letters first and case only to break ties, so
        // "Studio (c)" sorts last.
        std::vector<std::string> names{"STUDIO (b)", "STUDIO (A)", "STUDIO (a)", "Studio (c)"};
        std::sort(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) { return VyrCulture::Compare(a, b) < 0; });
        EXPECT_EQ(names, (std::vector<std::string>{"STUDIO (a)", "STUDIO (A)", "STUDIO (b)", "Studio (c)"}));
        EXPECT_EQ(VyrCulture::Compare("abc", "abc"), 0);
        EXPECT_GT(VyrCulture::Compare("b", "a"), 0);
        // é is above f in code points but collates with e, so it sorts before f.
        EXPECT_LT(VyrCulture::Compare("é", "f"), 0);
    });
}

TEST(VyrCultureTest, StartsWithIsCultureSensitive)
{
    InCulture("en_US.UTF-8", [] {
        const struct {
            const char* Text;
            const char* Prefix;
            bool Expected;
        } cases[] = {
            {"<VyrQuality Type=\"High\"/>", "<VyrQuality", true},
            {"<VyrQuality", "<VyrQuality", true},
            {"<VyrQualityX/>", "<VyrQuality", true},
            {"<VyrQualit", "<VyrQuality", false},
            {"<vyrquality/>", "<VyrQuality", false},
            {"anything", "", true},
            {"", "a", false},
            {"\u00AD<VyrRedirect/>", "<VyrRedirect", true}, // a soft hyphen is ignorable
            {"e\u0301tude", "e", false},                     // the accent belongs to the e
            {"\u00E9tude", "e\u0301", true},                 // canonically equivalent
        };
        // Matching is on a prefix, not a token, so "<VyrQualityX/>" matches. Case still counts:
        // the lowercase text does not match.
        for (const auto& c : cases)
            EXPECT_EQ(VyrCulture::StartsWith(c.Text, c.Prefix), c.Expected) << c.Text << " / " << c.Prefix;
    });
}

// Texts of printable ASCII are answered from tables of the collation; each row holds where those
// tables must step aside (contractions, ignorable punctuation, accents, non-ASCII) as well as the
// control-text openings themselves.
TEST(VyrCultureTest, StartsWithGivesTheCollationSearchAnswerInEachCulture)
{
#ifdef _WIN32
    GTEST_SKIP() << "a Windows process takes its culture from the user's settings, not from LANG";
#endif
    struct Case {
        const char* Text;
        const char* Prefix;
    };
    const Case cases[] = {
        {"<Status Value=\"1\" />", "<VyrInfo"},
        {"<VyrInfo Name=\"x\" />", "<VyrInfo"},
        {"<VyrRedirect NewAddress=\"a\" />", "<VyrRedirect"},
        {"<VyrRedirectX", "<VyrRedirect"},
        {"<VyrSettings Quality=\"High\" />", "<VyrSettings Quality="},
        {"<VyrSettings Preview=\"true\" />", "<VyrSettings Quality="},
        {"chata", "c"},
        {"<Vyrch", "<Vyrc"},
        {"aabenraa", "a"},
        {"<VyrInfo", "VyrInfo"},
        {"-abc", "abc"},
        {" <VyrInfo/>", "<VyrInfo"},
        {"<vyrinfo/>", "<VyrInfo"},
        {"<VyrInf", "<VyrInfo"},
        {"<VyrInfo\u0301", "<VyrInfo"},
    };
    // One answer per case, in order: Czech collates "ch" as one letter, Danish "aa", and Thai
    // ignores punctuation and blanks (not "<").
    const struct {
        const char* Lang;
        const char* Answers;
    } cultures[] = {
        {"en_US.UTF-8", "011110111000000"},
        {"cs_CZ.UTF-8", "011110001000000"},
        {"da_DK.UTF-8", "011110110000000"},
        {"th_TH.UTF-8", "011110111011000"},
        {"C", "011110111000000"},
    };
    for (const auto& culture : cultures) {
        InCulture(culture.Lang, [&] {
            // Answers[i] is the character for case i, and '1' means true. For example, cs_CZ holds
            // '0' at indexes 6 and 7 ("chata"/"c", "<Vyrch"/"<Vyrc") because "ch" is one letter
            // there. Thai holds '1' at indexes 10 and 11 because it ignores the leading "-" and
            // blank.
            for (size_t i = 0; i < std::size(cases); ++i)
                EXPECT_EQ(VyrCulture::StartsWith(cases[i].Text, cases[i].Prefix), culture.Answers[i] == '1')
                    << culture.Lang << ": " << cases[i].Text << " / " << cases[i].Prefix;
        });
    }
}

TEST(VyrCultureTest, TryParseInt32)
{
    const struct {
        const char* Text;
        std::optional<int32_t> Expected;
    } cases[] = {
        {"42", 42},
        {" \t42\r\n", 42},
        {"+7", 7},
        {"-0", 0},
        {"-2147483648", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"1 2", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {"--1", std::nullopt},
        {"1.0", std::nullopt},
    };
    // The text must be decimal with at most one sign and optional surrounding whitespace. Values
    // outside the int32 range give nullopt rather than wrapping. No culture is involved, so this
    // runs in the parent.
    for (const auto& c : cases)
        EXPECT_EQ(VyrCulture::TryParseInt32(c.Text), c.Expected) << '"' << c.Text << '"';
}

// Exit handlers run after the main thread's own objects are gone; one that logs still formats.
TEST(VyrCultureTest, WorksInAnExitHandlerAfterTheThreadsObjectsAreGone)
{
    const int status = vyrtest::RunInCulture("en_US.UTF-8", [] {
        vyrtest::SetEnvironment("TZ", "UTC");
        // ToUpper runs first, so the culture's state exists when exit tears the thread's objects
        // down before the handler.
        EXPECT_EQ(VyrCulture::ToUpper("abc"), "ABC");
        std::atexit([] {
            const bool sound = VyrCulture::FormatGeneralDateTime(SampleTime) == "8/28/2025 3:04:05 PM" &&
                               VyrCulture::Compare("a", "B") < 0;
            // _Exit ends the child at once, so its status carries the handler's verdict: 0 when
            // sound, 3 when not.
            std::_Exit(sound ? 0 : 3);
        });
        // A status of 4 would mean the handler never replaced this exit code.
        std::exit(4);
    });
    EXPECT_EQ(status, 0);
}
