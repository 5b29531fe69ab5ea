// test-platforms: windows
// What only Windows has, against the system itself: the default log file's name and its lock, the
// machine name, the ProgramData folder, the adapter list of the query sender, the keepalive values
// and retransmission limit on a socket, the DNS API binding.
#include "VyrDiscovery.h"
#include "VyrLogging.h"
#include "VyrPlatform.h"
#include "detail/VyrTcpKeepAlive.h"
#include "src/mdns/MDNSClient.h"

#include "LogCapture.h"
#include "UnderWine.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <asio.hpp>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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
constexpr int TcpMaxRetransmit = 5;

// The address families of the adapters that can send multicast, loopback left out, as the system
// lists them: one each for IPv4 and IPv6 where an adapter has it and an index for it (Wine gives
// none for IPv6).
int MulticastFamilies()
{
    ULONG size = 64 * 1024;
    std::vector<IP_ADAPTER_ADDRESSES> buffer(size / sizeof(IP_ADAPTER_ADDRESSES) + 1);
    size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_ADDRESSES));
    if (::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                               nullptr, buffer.data(), &size) != ERROR_SUCCESS)
        return 0;
    int families = 0;
    for (const IP_ADAPTER_ADDRESSES* adapter = buffer.data(); adapter; adapter = adapter->Next) {
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || (adapter->Flags & IP_ADAPTER_NO_MULTICAST)) continue;
        families += (adapter->Flags & IP_ADAPTER_IPV4_ENABLED) && adapter->IfIndex != 0 ? 1 : 0;
        families += (adapter->Flags & IP_ADAPTER_IPV6_ENABLED) && adapter->Ipv6IfIndex != 0 ? 1 : 0;
    }
    return families;
}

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

TEST(Win32Smoke, TheQuerySenderTriesEveryMulticastAdapterButLoopbackOnPort5353)
{
    // The test stage's namespace has a multicast-capable adapter besides loopback. Each of its
    // families gets a socket or a logged reason why not (Wine refuses IP_MULTICAST_IF in the
    // 0.0.0.index form that names an adapter by index).
    const int expected = MulticastFamilies();
    ASSERT_GT(expected, 0) << "no multicast-capable adapter besides loopback";
    vyrtest::LogCapture log;
    std::vector<asio::ip::udp::socket> sockets;
    ASSERT_NO_THROW(sockets = src::mdns::MDNSClient::CreateMulticastSockets());
    ASSERT_TRUE(log.Flush());
    int refused = 0;
    for (const std::string& line : log.Lines())
        if (line.find(",[MDNSClient],") != std::string::npos) {
            std::printf("the query sender logged: %s\n", line.c_str());
            ++refused;
        }
    EXPECT_EQ(static_cast<int>(sockets.size()) + refused, expected);
    for (const auto& socket : sockets) {
        EXPECT_EQ(socket.local_endpoint().port(), src::mdns::MDNSClient::Port);
        asio::ip::multicast::enable_loopback loopback(true);
        socket.get_option(loopback);
        EXPECT_FALSE(loopback.value()) << "the sender would hear its own queries";
    }
}

TEST(Win32Smoke, KeepaliveValuesAndTheRetransmissionLimitAreSetOnTheSocket)
{
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket socket(context);
    socket.connect(acceptor.local_endpoint());
    VyrTcpKeepAlive::Apply(socket);

    asio::socket_base::keep_alive enabled;
    socket.get_option(enabled);
    EXPECT_TRUE(enabled.value());
    // Windows 10 reads them back through the numeric options.
    struct Option {
        int Number;
        const char* Name;
        DWORD Value;
    };
    const Option options[] = {{TcpKeepIdle, "TCP_KEEPIDLE", 5}, {TcpKeepInterval, "TCP_KEEPINTVL", 1},
                              {TcpMaxRetransmit, "TCP_MAXRT", 15}};
    std::string unanswered;
    for (const Option& option : options) {
        DWORD value = 0;
        int length = sizeof value;
        if (::getsockopt(socket.native_handle(), IPPROTO_TCP, option.Number, reinterpret_cast<char*>(&value),
                         &length) != 0) {
            unanswered += std::string(" ") + option.Name + " (error " + std::to_string(::WSAGetLastError()) + ")";
            continue;
        }
        EXPECT_EQ(value, option.Value) << option.Name;
    }
    if (unanswered.empty()) return;
    if (vyrtest::UnderWine()) GTEST_SKIP() << "Wine does not answer" << unanswered;
    ADD_FAILURE() << "unanswered:" << unanswered;
}

TEST(Win32Smoke, AMissingDnsServiceFunctionIsAnErrorOfTheFirstUse)
{
    // Windows 10 has the DNS-SD calls; a system without them (Wine) must say which one it lacks.
    std::string failure;
    try {
        VyrDiscovery::GetInstance();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (vyrtest::UnderWine())
        EXPECT_NE(failure.find("dnsapi.dll has no function DnsService"), std::string::npos)
            << "the missing function went unreported: \"" << failure << '"';
    else
        EXPECT_EQ(failure, "");
}
