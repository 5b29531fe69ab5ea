// test-platforms: windows
// What only Windows has, against the system itself: the default log file's name and its lock, the
// machine name, the ProgramData folder, the adapter list of the query sender, the keepalive values
// on a socket, the DNS API binding.
#include "VyrDiscovery.h"
#include "VyrLogging.h"
#include "VyrPlatform.h"
#include "detail/VyrTcpKeepAlive.h"
#include "src/mdns/MDNSClient.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <asio.hpp>

#include <filesystem>
#include <string>

using namespace libvyrnet;
namespace fs = std::filesystem;

namespace {

fs::path KnownProgramData()
{
    PWSTR path = nullptr;
    fs::path folder;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)))
        folder = path;
    ::CoTaskMemFree(path);
    return folder;
}

// The Windows option numbers (ws2ipdef.h), which mingw-w64 lacks.
constexpr int TcpKeepIdle = 3;
constexpr int TcpKeepInterval = 17;

} // namespace

TEST(Win32Smoke, TheDefaultLogIsNamedAfterTheProgramInProgramDataAndLockedAgainstWriters)
{
    const std::string name = VyrLogging::GetProcessNameAndId();
    EXPECT_EQ(name, "Win32SmokeTest.exe" + std::to_string(::_getpid()));

    const fs::path file = KnownProgramData() / "VYR" / "logs" / (name + ".log");
    VyrLogging::SetDefaultLogFilename();
    VyrLogging::Write("smoke", "Win32Smoke");
    ASSERT_TRUE(vyrtest::WaitUntil([&] { return fs::exists(file); })) << file;

    int descriptor = -1;
    EXPECT_EQ(::_wsopen_s(&descriptor, file.c_str(), _O_WRONLY | _O_APPEND, _SH_DENYNO, _S_IWRITE), EACCES)
        << "a second writer must be refused";
    if (descriptor >= 0) ::_close(descriptor);
    ASSERT_EQ(::_wsopen_s(&descriptor, file.c_str(), _O_RDONLY, _SH_DENYNO, _S_IREAD), 0) << "readers may read";
    ::_close(descriptor);
    VyrLogging::SetFilename("");
    fs::remove(file);
}

TEST(Win32Smoke, MachineNameAndStorageFolderComeFromTheSystem)
{
    VyrPlatform& platform = VyrPlatform::GetInstance();
    const std::string machine = platform.GetMachineName();
    EXPECT_FALSE(machine.empty());
    EXPECT_EQ(machine.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << machine;
    EXPECT_EQ(fs::path(std::u8string(reinterpret_cast<const char8_t*>(platform.GetStoragePath().c_str()))),
              KnownProgramData() / "VYR");
}

TEST(Win32Smoke, TheQuerySenderListsTheAdaptersWithoutFailing)
{
    // Inside the test's network namespace only loopback exists, which gets no socket.
    std::vector<asio::ip::udp::socket> sockets;
    ASSERT_NO_THROW(sockets = src::mdns::MDNSClient::CreateMulticastSockets());
    for (const auto& socket : sockets) EXPECT_TRUE(socket.is_open());
}

TEST(Win32Smoke, KeepaliveValuesAreSetOnTheSocket)
{
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket socket(context);
    socket.connect(acceptor.local_endpoint());
    VyrTcpKeepAlive::Apply(socket);

    asio::socket_base::keep_alive enabled;
    socket.get_option(enabled);
    EXPECT_TRUE(enabled.value());
    // Windows 10 reads the values back through the numeric options; a system that cannot answer
    // them leaves only the switch to check.
    DWORD idle = 0, interval = 0;
    int length = sizeof idle;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TcpKeepIdle, reinterpret_cast<char*>(&idle), &length) == 0)
        EXPECT_EQ(idle, 5u);
    length = sizeof interval;
    if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TcpKeepInterval, reinterpret_cast<char*>(&interval),
                     &length) == 0)
        EXPECT_EQ(interval, 1u);
}

TEST(Win32Smoke, AMissingDnsServiceFunctionIsAnErrorOfTheFirstUse)
{
    // Windows 10 has the DNS-SD calls; a system without them (Wine) must say which one it lacks.
    try {
        VyrDiscovery::GetInstance();
    } catch (const std::exception& failure) {
        EXPECT_NE(std::string(failure.what()).find("dnsapi.dll has no function DnsService"), std::string::npos)
            << failure.what();
    }
}
