// test-labels: threaded
#include "VyrAddress.h"

#include "VyrPlatform.h"
#include "detail/VyrUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using libvyrnet::VyrAddress;

namespace {

// Counts are in pieces, so they are bytes only when the piece is one byte long.
std::string Repeat(const std::string& piece, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// Reads one Addresses() snapshot and keeps the stored order, so tests can compare order as well as
// content.
std::vector<std::string> Texts(const VyrAddress& address)
{
    std::vector<std::string> texts;
    for (const auto& ip : *address.Addresses()) {
        texts.push_back(ip.to_string());
    }
    return texts;
}

const std::string Emoji = "\xF0\x9F\x98\x80"; // U+1F600: four UTF-8 bytes
const std::string Zhe = "\xD0\x96";          // U+0416: two bytes
const std::string Alef = "\xD7\x90";         // U+05D0: two bytes

// One row of the name-limit table: expectedName is the source name the constructor should keep for
// this machine name.
struct LimitCase {
    const char* what;
    std::string machine;
    std::string name;
    std::string expectedName;
};

// Lets gtest show a failing case by its label instead of its raw bytes.
void PrintTo(const LimitCase& c, std::ostream* out)
{
    *out << c.what;
}

class NameLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(NameLimit, ShortensTheSourceNameByTheExcess)
{
    const LimitCase& c = GetParam();
    const VyrAddress address(c.machine, c.name, 6400);
    EXPECT_EQ(address.Name, c.expectedName);
    EXPECT_EQ(address.MachineName, c.machine);
}

// The full name is the machine, a space and the name in parentheses, so its size is machine bytes
// plus name bytes plus 3; above 63 the name loses the excess from its end, in whole characters,
// and the cut is then trimmed. "VM" with 42 two-byte characters is 2+3+84=89 bytes, 26 too many,
// leaving 58 bytes or 29 characters. Under "M", 56 letters, a four-byte character and b make 65
// bytes; the four-byte character would cross the cut, so it goes whole and 56 letters remain.
INSTANTIATE_TEST_SUITE_P(
    VyrAddress, NameLimit,
    testing::Values(
        LimitCase{"full name of 63 stays whole", "M", Repeat("a", 59), Repeat("a", 59)},
        LimitCase{"full name of 64 loses the last character", "M", Repeat("a", 59) + "b", Repeat("a", 59)},
        LimitCase{"name not longer than the excess stays whole", Repeat("M", 61), "AB", "AB"},
        LimitCase{"cut is trimmed at both ends", "M", "  " + Repeat("a", 55) + "  xyz", Repeat("a", 55)},
        LimitCase{"no cut, no trimming", "M", "  Cam 1  ", "  Cam 1  "},
        LimitCase{"counted in bytes: a two-byte character is never cut in half", "VM", Repeat(Zhe, 30), Repeat(Zhe, 29)},
        LimitCase{"sixty-three bytes of two-byte characters stay whole", "VM", Repeat(Zhe, 29), Repeat(Zhe, 29)},
        LimitCase{"a long right-to-left name keeps whole characters", "VM", Repeat(Alef, 42), Repeat(Alef, 29)},
        LimitCase{"the machine name's bytes count too", Emoji, Repeat("a", 59), Repeat("a", 56)},
        LimitCase{"a four-byte character kept when it fits", "M", Repeat("a", 55) + Emoji + "bc", Repeat("a", 55) + Emoji},
        LimitCase{"a four-byte character is never cut in half", "M", Repeat("a", 56) + Emoji + "b", Repeat("a", 56)},
        LimitCase{"unicode white space is trimmed", "M", Repeat("a", 56) + "\xE3\x80\x80" + "xyz", Repeat("a", 56)}),
    [](const testing::TestParamInfo<LimitCase>& info) { return "case" + std::to_string(info.index); });

// Sixty-one machine bytes plus 3 leave an excess of 3, which is not smaller than the two-byte
// name, so the name stays whole and the full name is 66 bytes.
TEST(VyrAddress, FullNameLongerThan63WhenTheMachineNameLeavesNoRoom)
{
    const VyrAddress address(Repeat("M", 61), "AB", 1);
    EXPECT_EQ(address.ToString(), Repeat("M", 61) + " (AB)");
    EXPECT_EQ(address.ToString().size(), 66u);
}

// The constructor without a machine name fills it from VyrPlatform.
TEST(VyrAddress, OwnSourcesTakeThePlatformMachineName)
{
    const VyrAddress address("Matrix 1", 6401);
    EXPECT_EQ(address.MachineName, libvyrnet::VyrPlatform::GetInstance().GetMachineName());
    EXPECT_EQ(address.ToString(), address.MachineName + " (Matrix 1)");
}

TEST(VyrAddress, StartsEmptyAndNotRemoved)
{
    const VyrAddress address("STUDIO", "Cam 1", 6400);
    EXPECT_EQ(address.ToString(), "STUDIO (Cam 1)");
    EXPECT_EQ(address.Port, 6400);
    EXPECT_FALSE(address.Removed);
    EXPECT_TRUE(address.Addresses()->empty());
}

// machine and name are what GetMachineName and GetName return even for invalid text; the created
// fields describe what Create returns.
struct FullNameCase {
    std::string text;
    bool valid;
    bool created;
    std::string createdMachine;
    std::string createdName;
    std::string machine;
    std::string name;
};

class FullName : public testing::TestWithParam<FullNameCase> {};

TEST_P(FullName, SplitsAsTheTableSays)
{
    const FullNameCase& c = GetParam();
    EXPECT_EQ(VyrAddress::IsValid(c.text), c.valid);
    EXPECT_EQ(VyrAddress::GetMachineName(c.text), c.machine);
    EXPECT_EQ(VyrAddress::GetName(c.text), c.name);
    const auto address = VyrAddress::Create(c.text, 6400);
    ASSERT_EQ(address != nullptr, c.created);
    if (address) {
        EXPECT_EQ(address->MachineName, c.createdMachine);
        EXPECT_EQ(address->Name, c.createdName);
        EXPECT_EQ(address->Port, 6400);
    }
}

// The split is at the first opening parenthesis ("PC (Cam (2))"), and the name is the rest minus
// its last character, whatever it is: "PC (Cam 1)x" gives "Cam 1)" and "PC (Cam" gives "Ca". A
// trailing four-byte character is dropped whole. Create refuses an empty machine or name even when
// IsValid accepts the text, as with "(Cam 1)" and "PC )(".
INSTANTIATE_TEST_SUITE_P(
    VyrAddress, FullName,
    testing::Values(
        FullNameCase{"STUDIO (Cam 1)", true, true, "STUDIO", "Cam 1", "STUDIO", "Cam 1"},
        FullNameCase{"M ( x )", true, true, "M", " x ", "M", " x "},
        FullNameCase{"PC (Cam (2))", true, true, "PC", "Cam (2)", "PC", "Cam (2)"},
        FullNameCase{"(Cam 1)", true, false, "", "", "", ""},
        FullNameCase{"PC Cam", false, false, "", "", "PC Cam", ""},
        FullNameCase{"PC (Cam 1)x", true, true, "PC", "Cam 1)", "PC", "Cam 1)"},
        FullNameCase{"PC )(", true, false, "", "", "PC )", ""},
        FullNameCase{"PC (Cam", false, false, "", "", "PC", "Ca"},
        FullNameCase{"", false, false, "", "", "", ""},
        FullNameCase{"\xE3\x80\x80 PC\xC2\xA0 (Cam)", true, true, "PC", "Cam", "PC", "Cam"},
        FullNameCase{"PC (Cam " + Emoji, false, false, "", "", "PC", "Cam "},
        FullNameCase{"PC (Cam " + Emoji + ")", true, true, "PC", "Cam " + Emoji, "PC", "Cam " + Emoji}),
    [](const testing::TestParamInfo<FullNameCase>& info) { return "case" + std::to_string(info.index); });

// "studio-pc" is 9 bytes, so 9+3+60=72 is 9 too many and the name keeps 51 letters; the machine
// name is not shortened.
TEST(VyrAddress, CreateLimitsReceivedNamesAndKeepsTheMachineNameAsReceived)
{
    const auto address = VyrAddress::Create("studio-pc (" + Repeat("a", 60) + ")", 1);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->MachineName, "studio-pc");
    EXPECT_EQ(address->Name, Repeat("a", 51));
    EXPECT_EQ(address->ToString().size(), 63u);
}

struct UnescapeCase {
    std::string text;
    std::string expected;
};

class Unescape : public testing::TestWithParam<UnescapeCase> {};

TEST_P(Unescape, DecodesEachEscapeOnItsOwn)
{
    EXPECT_EQ(VyrAddress::UnescapeFullName(GetParam().text), GetParam().expected);
}

// A backslash takes three decimal digits as one character code written as UTF-8 (032 a space, 999
// a two-byte character, 000 a kept NUL byte). Fewer digits, or a final backslash, drop the escape
// with its digits, and any other character after a backslash is literal. The two-byte characters
// in these rows are consumed as escape digits, while a four-byte one is kept.
INSTANTIATE_TEST_SUITE_P(
    VyrAddress, Unescape,
    testing::Values(
        UnescapeCase{"PC\\032\\040Cam\\0321\\041", "PC (Cam 1)"},
        UnescapeCase{"PC\\", "PC"},
        UnescapeCase{"\\1x", "x"},
        UnescapeCase{"\\03x", "x"},
        UnescapeCase{"Cam\\12", "Cam"},
        UnescapeCase{"a\\\\b", "a\\b"},
        UnescapeCase{"\\(PC\\)", "(PC)"},
        UnescapeCase{"www\\.studio", "www.studio"},
        UnescapeCase{"\\233t\\233", "\xC3\xA9t\xC3\xA9"},
        UnescapeCase{"\\999", "\xCF\xA7"},
        UnescapeCase{"a\\000b", std::string("a\0b", 3)},
        UnescapeCase{"\\\xD9\xA0\xD9\xA3\xD9\xA2x", "x"},
        UnescapeCase{"\\0\xD9\xA3" "2x", "x"},
        UnescapeCase{"\\0\xD9\xA3", ""},
        UnescapeCase{"Caf\xC3\xA9 " + Emoji, "Caf\xC3\xA9 " + Emoji},
        UnescapeCase{"\\" + Emoji + "x", Emoji + "x"},
        UnescapeCase{"", ""}),
    [](const testing::TestParamInfo<UnescapeCase>& info) { return "case" + std::to_string(info.index); });

// IPv4 is stored in v4-mapped form, so the plain and mapped spellings are one entry: a second add
// in either form returns false.
TEST(VyrAddress, IPv4IsHeldMappedAndOnlyOnce)
{
    VyrAddress address("PC", "Cam", 1);
    EXPECT_TRUE(address.AddAddress(asio::ip::make_address("192.168.1.20")));
    EXPECT_EQ(Texts(address), std::vector<std::string>{"::ffff:192.168.1.20"});
    EXPECT_FALSE(address.AddAddress(asio::ip::make_address("192.168.1.20")));
    EXPECT_FALSE(address.AddAddress(asio::ip::make_address("::ffff:192.168.1.20")));
    EXPECT_TRUE(address.HasAddress(asio::ip::make_address("::ffff:192.168.1.20")));
    EXPECT_FALSE(address.HasAddress(asio::ip::make_address("192.168.1.21")));
}

TEST(VyrAddress, IPv6LinkLocalRefusedIPv4LinkLocalAccepted)
{
    VyrAddress address("PC", "Cam", 1);
    EXPECT_FALSE(address.AddAddress(asio::ip::make_address("fe80::1")));
    EXPECT_FALSE(address.AddAddress(asio::ip::make_address("febf::1")));
    EXPECT_TRUE(address.AddAddress(asio::ip::make_address("fec0::1")));
    EXPECT_TRUE(address.AddAddress(asio::ip::make_address("169.254.1.1")));
    EXPECT_EQ(Texts(address), (std::vector<std::string>{"::ffff:169.254.1.1", "fec0::1"}));
}

TEST(VyrAddress, IPv4GroupFirstEachGroupInOrderOfAddition)
{
    VyrAddress address("PC", "Cam", 1);
    for (const char* text : {"2001:db8::1", "10.0.0.1", "2001:db8::2", "10.0.0.2"}) {
        EXPECT_TRUE(address.AddAddress(asio::ip::make_address(text)));
    }
    EXPECT_EQ(Texts(address),
              (std::vector<std::string>{"::ffff:10.0.0.1", "::ffff:10.0.0.2", "2001:db8::1", "2001:db8::2"}));
}

// The same address with scope 0 and with scope 3 makes two entries; only the repeated scoped add
// is refused.
TEST(VyrAddress, ScopeIdTellsAddressesApart)
{
    VyrAddress address("PC", "Cam", 1);
    auto scoped = asio::ip::make_address_v6("2001:db8::1");
    EXPECT_TRUE(address.AddAddress(scoped));
    scoped.scope_id(3);
    EXPECT_TRUE(address.AddAddress(scoped));
    EXPECT_FALSE(address.AddAddress(scoped));
    EXPECT_EQ(address.Addresses()->size(), 2u);
}

// Addresses() hands out a snapshot, so the list taken earlier keeps its one entry.
TEST(VyrAddress, AListTakenEarlierNeverChanges)
{
    VyrAddress address("PC", "Cam", 1);
    address.AddAddress(asio::ip::make_address("2001:db8::1"));
    const auto taken = address.Addresses();
    address.AddAddress(asio::ip::make_address("10.0.0.1"));
    EXPECT_EQ(taken->size(), 1u);
    EXPECT_EQ(address.Addresses()->size(), 2u);
}

TEST(VyrAddress, ReadersWithoutALockSeeCompleteLists)
{
    VyrAddress address("PC", "Cam", 1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        size_t seen = 0;
        while (!done) {
            const auto list = address.Addresses();
            // Each snapshot is a whole list: never shorter than one seen before, IPv4 group first.
            EXPECT_GE(list->size(), seen);
            seen = list->size();
            EXPECT_TRUE(std::is_partitioned(list->begin(), list->end(), libvyrnet::VyrUtils::IsIPv4));
            EXPECT_GE(address.Port.load(), 1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        // 0x0A000000 + i is 10.0.0.i, so all 200 addresses differ; odd i arrive as v4-mapped IPv6,
        // which still join the IPv4 group.
        const auto v4 = asio::ip::make_address_v4(0x0A000000u + static_cast<uint32_t>(i));
        address.AddAddress(i % 2 == 0 ? asio::ip::address(v4)
                                      : asio::ip::address(asio::ip::make_address_v6(asio::ip::v4_mapped, v4)));
        address.Port = i + 1;
    }
    done = true;
    reader.join();
    // After 200 distinct adds the list must hold exactly MaxAddresses entries.
    EXPECT_EQ(address.Addresses()->size(), VyrAddress::MaxAddresses);
}

} // namespace
