// test-labels: threaded
// The platform classes of every system, on Linux: the Linux class itself, the macOS one with a
// scripted user database, the Windows one over the substitute of its system calls.
#include "VyrPlatform.h"

#include "ForkedChild.h"
#include "VyrCulture.h"
#include "VyrLogging.h"
#include "linux/LinuxPlatform.h"
#include "mac/MacPlatform.h"
#include "win32/Win32Api.h"
#include "win32/Win32Platform.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;

namespace {

// Sets or clears an environment variable for one test and puts the old value back.
class ScopedEnvironment {
public:
    // The name is kept as a pointer, not copied, so it must outlive the object; every use here
    // passes a string literal. The old value is saved before the change so the destructor can put
    // it back.
    ScopedEnvironment(const char* name, const char* value) : name(name)
    {
        if (const char* old = std::getenv(name))
            previous = old;
        // A null value removes the variable, while an empty string sets it to empty. The storage
        // tests treat these as two separate cases.
        if (value == nullptr)
            ::unsetenv(name);
        else
            ::setenv(name, value, 1);
    }
    // Scoped objects are destroyed in reverse order, so nested or repeated scopes on the same name
    // each restore what they found. For example, the two HOME scopes in the Linux test unwind back
    // to the original value.
    ~ScopedEnvironment()
    {
        if (previous)
            ::setenv(name, previous->c_str(), 1);
        else
            ::unsetenv(name);
    }

private:
    const char* name;
    // If this is empty, the variable was unset beforehand, which is different from having been set
    // to an empty string.
    std::optional<std::string> previous;
};

// The host name call answers as scripted: a result code and the bytes it writes.
template <typename Platform>
class ScriptedHostName : public Platform {
public:
    // Derives from the platform class under test and replaces only its host name call. Every other
    // method keeps the platform's own behaviour.
    ScriptedHostName(int result, std::string name) : result(result), name(std::move(name)) {}

protected:
    // The result code is returned whatever bytes were copied. So (-1, "ignored") exercises the
    // failure path, and (0, "") exercises success with an empty name. strncpy pads with zeros up
    // to length.
    int gethostname(char* buffer, std::size_t length) override
    {
        std::strncpy(buffer, name.c_str(), length);
        return result;
    }

private:
    int result;
    std::string name;
};

// The user database answers with the given home folder, or with no record at all.
class ScriptedUserDatabase : public mac::MacPlatform {
public:
    explicit ScriptedUserDatabase(std::optional<std::string> home, bool nullHomeField = false)
        : home(std::move(home)), nullHomeField(nullHomeField)
    {
    }

protected:
    // getpwuid answers only for this fixed id, so a lookup for any other user gets no record.
    uid_t getuid() override { return 4242; }
    struct passwd* getpwuid(uid_t user) override
    {
        if (user != 4242 || !home)
            return nullptr;
        // The record is cleared on each call. Its home field points into the home string, so the
        // pointer stays valid as long as this object lives.
        record = {};
        record.pw_dir = nullHomeField ? nullptr : home->data();
        return &record;
    }

private:
    std::optional<std::string> home;
    bool nullHomeField;
    // The record is a member, so the pointer returned by getpwuid stays valid after the call
    // returns.
    struct passwd record {};
};

std::string SystemHostName()
{
    // The call may fill at most 4096 bytes. The 4097th byte stays zero, so the string is
    // terminated even when the name is cut.
    char buffer[4097] = {};
    EXPECT_EQ(::gethostname(buffer, 4096), 0);
    return buffer;
}

} // namespace

// HOME is fixed and XDG_DATA_HOME is removed, so only the override varies. An unset or empty
// override falls back to the home folder; any other value comes back exactly as given, trailing
// slash and relative parts included.
TEST(VyrPlatformClassesTest, StoragePathRules)
{
    ScopedEnvironment home("HOME", "/home/env-user");
    ScopedEnvironment dataHome("XDG_DATA_HOME", nullptr);
    const struct {
        const char* Override;
        std::string Linux;
        std::string Base;
    } cases[] = {
        {nullptr, "/home/env-user/.VYR", "/home/env-user/.local/share/VYR"},
        {"", "/home/env-user/.VYR", "/home/env-user/.local/share/VYR"},
        {"/srv/vyr", "/srv/vyr", "/srv/vyr"},
        {"/srv/vyr/", "/srv/vyr/", "/srv/vyr/"},
        {"relative/./missing", "relative/./missing", "relative/./missing"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment storage("VYR_STORAGE_PATH", c.Override);
        // The override is streamed so a failure shows which case it came from, with "(unset)"
        // standing in for null.
        EXPECT_EQ(linux::LinuxPlatform().GetStoragePath(), c.Linux) << (c.Override ? c.Override : "(unset)");
        EXPECT_EQ(VyrPlatform().GetStoragePath(), c.Base) << (c.Override ? c.Override : "(unset)");
    }
    // With no override, the base class puts VYR under XDG_DATA_HOME when that variable is set:
    // "/data" gives "/data/VYR".
    ScopedEnvironment xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(VyrPlatform().GetStoragePath(), "/data/VYR");
}

TEST(VyrPlatformClassesTest, LinuxStoragePathWithoutHomeComesFromTheUserDatabase)
{
    // The expected folder comes from the real user database. HOME unset and HOME empty must both
    // lead to it.
    const struct passwd* record = ::getpwuid(::getuid());
    ASSERT_NE(record, nullptr);
    const std::string expected = std::string(record->pw_dir) + "/.VYR";
    ScopedEnvironment storage("VYR_STORAGE_PATH", nullptr);
    {
        ScopedEnvironment home("HOME", nullptr);
        EXPECT_EQ(linux::LinuxPlatform().GetStoragePath(), expected);
    }
    ScopedEnvironment home("HOME", "");
    EXPECT_EQ(linux::LinuxPlatform().GetStoragePath(), expected);
}

// The user database wins over HOME. A trailing slash is dropped before "/.VYR" is added:
// "/Users/real/" gives "/Users/real/.VYR", and "/" gives "/.VYR".
TEST(VyrPlatformClassesTest, MacStoragePathFollowsTheUserDatabase)
{
    ScopedEnvironment storage("VYR_STORAGE_PATH", nullptr);
    ScopedEnvironment home("HOME", "/Users/elsewhere/");
    EXPECT_EQ(ScriptedUserDatabase("/Users/real").GetStoragePath(), "/Users/real/.VYR");
    EXPECT_EQ(ScriptedUserDatabase("/Users/real/").GetStoragePath(), "/Users/real/.VYR");
    EXPECT_EQ(ScriptedUserDatabase("/").GetStoragePath(), "/.VYR");
    // Without a usable record the environment's home folder serves.
    EXPECT_EQ(ScriptedUserDatabase(std::nullopt).GetStoragePath(), "/Users/elsewhere/.VYR");
    // An empty home field counts as unusable, just like a missing record or a null field. Each of
    // these falls back to HOME.
    EXPECT_EQ(ScriptedUserDatabase("").GetStoragePath(), "/Users/elsewhere/.VYR");
    EXPECT_EQ(ScriptedUserDatabase("/Users/real", true).GetStoragePath(), "/Users/elsewhere/.VYR");
    {
        ScopedEnvironment noSlash("HOME", "/Users/env");
        EXPECT_EQ(ScriptedUserDatabase(std::nullopt).GetStoragePath(), "/Users/env/.VYR");
    }
    ScopedEnvironment set("VYR_STORAGE_PATH", "/Volumes/Shared/VYR");
    EXPECT_EQ(ScriptedUserDatabase("/Users/real").GetStoragePath(), "/Volumes/Shared/VYR");
    // This scope is opened after the one setting "/Volumes/Shared/VYR", so the empty value is
    // current. An empty override is ignored.
    ScopedEnvironment empty("VYR_STORAGE_PATH", "");
    EXPECT_EQ(ScriptedUserDatabase("/Users/real").GetStoragePath(), "/Users/real/.VYR");
}

TEST(VyrPlatformClassesTest, MacRealUserHomeComesFromTheSystemUserDatabase)
{
    const struct passwd* record = ::getpwuid(::getuid());
    ASSERT_NE(record, nullptr);
    const std::string expected = record->pw_dir;
    ScopedEnvironment home("HOME", "/not/the/real/home");
    // GetRealUserHome reads the user database and ignores the HOME set just above.
    EXPECT_EQ(mac::MacPlatform().GetRealUserHome(), expected);
}

TEST(VyrPlatformClassesTest, Win32StoragePathIgnoresTheEnvironment)
{
    ScopedEnvironment storage("VYR_STORAGE_PATH", "/srv/vyr");
    // Assigning through the returned reference sets the ProgramData folder the Win32 class reads.
    // The result joins it to VYR with a backslash.
    win32::Win32Api::GetSubstitute().ProgramData = u"D:\\Data\\ProgramData";
    EXPECT_EQ(win32::Win32Platform().GetStoragePath(), "D:\\Data\\ProgramData\\VYR");
}

TEST(VyrPlatformClassesTest, ProgramFileNameIsTheMainModulesFileName)
{
    // On this system the name is the test binary's file name without its directory.
    EXPECT_EQ(VyrPlatform().GetProgramFileName(), "VyrPlatformClassesTest");
    const std::pair<std::u16string, std::string> cases[] = {
        {u"C:\\Program Files\\Caf\u00e9\\Lattix.exe", "Lattix.exe"},
        {u"\\\\?\\D:\\Studio\\Caf\u00e9.exe", "Caf\xC3\xA9.exe"},
        {u"Keelset.exe", "Keelset.exe"},
        {u"", ""},
    };
    for (const auto& [module, name] : cases) {
        win32::Win32Api::GetSubstitute().ModuleFileName = module;
        EXPECT_EQ(win32::Win32Platform().GetProgramFileName(), name);
    }
}

TEST(VyrPlatformClassesTest, MachineNamesAreUpperCased)
{
    // Upper-casing follows the culture, which ICU settles once per process: use a fresh one.
    const int status = vyrtest::RunInCulture("C", [] {
        EXPECT_EQ(ScriptedHostName<linux::LinuxPlatform>(0, "studio-7").GetMachineName(), "STUDIO-7");
        EXPECT_EQ(ScriptedHostName<mac::MacPlatform>(0, "studio-7.local").GetMachineName(), "STUDIO-7.LOCAL");
        // Upper-casing uses full case mapping: ß becomes two letters, so "straße" becomes
        // "STRASSE".
        EXPECT_EQ(ScriptedHostName<linux::LinuxPlatform>(0, "stra\xC3\x9F" "e").GetMachineName(), "STRASSE");
        // The invalid byte FF is replaced by U+FFFD, encoded as EF BF BD.
        EXPECT_EQ(ScriptedHostName<linux::LinuxPlatform>(0, "bad\xFF").GetMachineName(), "BAD\xEF\xBF\xBD");
        EXPECT_EQ(linux::LinuxPlatform().GetMachineName(), VyrCulture::ToUpper(SystemHostName()));
        EXPECT_EQ(mac::MacPlatform().GetMachineName(), VyrCulture::ToUpper(SystemHostName()));
        EXPECT_EQ(VyrPlatform().GetMachineName(), VyrCulture::ToUpper(SystemHostName()));

        auto& windows = win32::Win32Api::GetSubstitute();
        windows.PhysicalDnsHostname = u"studio-seven-long-hostname";
        windows.NetBiosName = u"STUDIO-SEVEN-LO";
        // The full DNS host name is preferred over the NetBIOS name, which holds only the first 15
        // characters.
        EXPECT_EQ(win32::Win32Platform().GetMachineName(), "STUDIO-SEVEN-LONG-HOSTNAME");
    });
    EXPECT_EQ(status, 0);
}

TEST(VyrPlatformClassesTest, MissingHostNameFallsBackAndIsLoggedEachTime)
{
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the folder path that is used for
    // the log and removed at the end.
    char pattern[] = "/tmp/vyrplatformtestXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string logFile = std::string(pattern) + "/platform.log";
    const int status = vyrtest::RunInCulture("C", [&] {
        libvyrnet::VyrLogging::SetFilename(logFile);
        const std::string basic = VyrCulture::ToUpper(SystemHostName());
        // A failed call and an empty name both fall back to the system host name. Each fallback
        // writes one log line.
        EXPECT_EQ(ScriptedHostName<linux::LinuxPlatform>(-1, "ignored").GetMachineName(), basic);
        EXPECT_EQ(ScriptedHostName<linux::LinuxPlatform>(0, "").GetMachineName(), basic);
        EXPECT_EQ(ScriptedHostName<mac::MacPlatform>(0, "").GetMachineName(), basic);

        auto& windows = win32::Win32Api::GetSubstitute();
        windows.PhysicalDnsHostname.reset();
        windows.NetBiosName = u"studio7";
        EXPECT_EQ(win32::Win32Platform().GetMachineName(), "STUDIO7");
        // A DNS name too long for the buffer counts as missing, so NetBIOS is used. When NetBIOS
        // is missing as well, the call throws, and all three Win32 attempts still log.
        windows.PhysicalDnsHostname = std::u16string(4096, u'a'); // does not fit the buffer
        EXPECT_EQ(win32::Win32Platform().GetMachineName(), "STUDIO7");
        windows.NetBiosName.reset();
        EXPECT_THROW(win32::Win32Platform().GetMachineName(), std::runtime_error);

        const std::vector<std::string> expected = {
            ",[VyrLogging],Log Started",
            ",[LinuxPlatform],Unable to retrieve full hostname",
            ",[LinuxPlatform],Unable to retrieve full hostname",
            ",[MacPlatform],Unable to retrieve full hostname",
            ",[Win32Platform],Unable to retrieve full hostname",
            ",[Win32Platform],Unable to retrieve full hostname",
            ",[Win32Platform],Unable to retrieve full hostname",
        };
        // Lines still queued when a process ends are lost, so the child waits for the file.
        std::vector<std::string> lines;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The whole file is read again every 5 ms until seven lines appear or 20 seconds pass.
        // Clearing the list each round keeps lines from being counted twice.
        while (lines.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
            lines.clear();
            std::ifstream in(logFile);
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(lines.size(), expected.size());
        // Only the end of each line is compared; whatever comes before the first comma is not
        // checked.
        for (std::size_t i = 0; i < lines.size() && i < expected.size(); ++i)
            EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i];
    });
    EXPECT_EQ(status, 0);
    std::filesystem::remove_all(pattern);
}
