// test-labels: threaded
// The discovery-server client against a small server of the test's own on loopback that speaks the
// frame protocol: it reads the client's texts and sends address documents.
#include "VyrAddress.h"
#include "VyrDiscovery.h"
#include "detail/VyrDiscoveryClient.h"
#include "detail/VyrDiscoveryEntry.h"
#include "VyrSettings.h"

#include "FrameBytes.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace libvyrnet;
using namespace std::chrono_literals;
using vyrtest::LogCapture;

namespace {

using Clock = std::chrono::steady_clock;

const std::string Source = "VyrDiscoveryClient";
const std::string Subscription = "<VyrSubscribe Metadata=\"true\" />";

// Waits until the condition holds; false at the deadline.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A discovery server on 127.0.0.1: one connection at a time, metadata frames both ways. Its waits
// run its own I/O context up to their deadline.
class ServerStub {
public:
    std::string Url() const { return "vyr://127.0.0.1:" + std::to_string(Listener.local_endpoint().port()); }

    // Takes the next connection and reads the client's subscription from it.
    bool AcceptSubscriber(std::chrono::milliseconds timeout = 10s)
    {
        Drop();
        std::optional<asio::error_code> accepted;
        Listener.async_accept(Connection, [&accepted](const asio::error_code& error) { accepted = error; });
        if (!Finish(accepted, Listener, Clock::now() + timeout) || *accepted) return false;
        return ReadText() == Subscription;
    }

    // The next metadata text the client sent; none at the deadline or when the connection ended.
    std::optional<std::string> ReadText(std::chrono::milliseconds timeout = 10s)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        std::vector<uint8_t> header;
        if (!ReadExactly(header, 16, deadline)) return std::nullopt;
        const uint32_t length = header[12] | header[13] << 8 | header[14] << 16 | static_cast<uint32_t>(header[15]) << 24;
        std::vector<uint8_t> payload;
        if (!ReadExactly(payload, length, deadline)) return std::nullopt;
        return std::string(payload.begin(), payload.end());
    }

    // Reads texts until one equals the expected text and gives those that came before it; none
    // when it did not come.
    std::optional<std::vector<std::string>> ReadUntil(const std::string& expected)
    {
        std::vector<std::string> before;
        for (std::optional<std::string> text = ReadText(); text; text = ReadText()) {
            if (*text == expected) return before;
            before.push_back(*text);
        }
        return std::nullopt;
    }

    void Send(std::string_view text)
    {
        const std::vector<uint8_t> frame = vyrtest::MetadataFrame(text);
        asio::error_code error;
        ASSERT_EQ(asio::write(Connection, asio::buffer(frame), error), frame.size()) << error.message();
    }

    // True when the client closed the connection before the deadline.
    bool SeesClose(std::chrono::milliseconds timeout = 10s)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        uint8_t byte = 0;
        for (;;) {
            std::optional<asio::error_code> read;
            Connection.async_read_some(asio::buffer(&byte, 1),
                                       [&read](const asio::error_code& error, size_t) { read = error; });
            if (!Finish(read, Connection, deadline)) return false;
            if (*read) return true;
        }
    }

    void Drop()
    {
        asio::error_code ignored;
        Connection.close(ignored);
    }

private:
    // Runs the context until the operation just started has ended; at the deadline cancels it and
    // gives false.
    template <typename Socket>
    bool Finish(const std::optional<asio::error_code>& ended, Socket& socket, Clock::time_point deadline)
    {
        Context.restart();
        while (!ended && Context.run_one_until(deadline)) {
        }
        if (ended) return true;
        socket.cancel();
        Context.restart();
        Context.run();
        return false;
    }

    bool ReadExactly(std::vector<uint8_t>& bytes, size_t count, Clock::time_point deadline)
    {
        bytes.resize(count);
        std::optional<asio::error_code> read;
        asio::async_read(Connection, asio::buffer(bytes), [&read](const asio::error_code& error, size_t) { read = error; });
        return Finish(read, Connection, deadline) && !*read;
    }

    asio::io_context Context;
    asio::ip::tcp::acceptor Listener{Context, {asio::ip::address_v4::loopback(), 0}};
    asio::ip::tcp::socket Connection{Context};
};

std::shared_ptr<VyrAddress> Address(const char* machine, const char* name, int32_t port, const char* ip)
{
    auto address = std::make_shared<VyrAddress>(machine, name, port);
    address->AddAddress(asio::ip::make_address(ip));
    return address;
}

std::string Document(const char* machine, const char* name, int32_t port, const char* ip, bool removed = false)
{
    const std::shared_ptr<VyrAddress> address = Address(machine, name, port, ip);
    address->Removed = removed;
    return address->ToXML();
}

class VyrDiscoveryClientTest : public testing::Test {
protected:
    void TearDown() override
    {
        if (Client) Client->Dispose();
        Registry->Dispose();
    }

    // A client of its own on the test's registry, connected and subscribed to the server.
    void Connect()
    {
        Client = std::make_shared<VyrDiscoveryClient>(Server.Url(), Registry.get());
        ASSERT_TRUE(Server.AcceptSubscriber());
    }

    std::shared_ptr<VyrDiscoveryEntry> WaitForEntry(const std::string& fullName)
    {
        std::shared_ptr<VyrDiscoveryEntry> entry;
        WaitUntil([&] { return (entry = Registry->GetEntry(fullName)) && entry->FromServer; });
        return entry;
    }

    LogCapture Log;
    ServerStub Server;
    std::shared_ptr<VyrDiscovery> Registry = std::make_shared<VyrDiscovery>();
    std::shared_ptr<VyrDiscoveryClient> Client;
};

TEST_F(VyrDiscoveryClientTest, StartsAndSubscribesForMetadata)
{
    Connect();
    EXPECT_TRUE(Log.WaitForLine(Source, "Started: " + Server.Url()));
}

TEST_F(VyrDiscoveryClientTest, ServerDocumentsAddUpdateAndRemoveEntries)
{
    ASSERT_TRUE(Registry->RegisterAddress(Address("HERE", "Out 1", 6400, "127.0.0.1")));
    Connect();

    Server.Send(Document("REMOTE", "Cam 1", 6500, "10.0.0.7"));
    std::shared_ptr<VyrDiscoveryEntry> entry = WaitForEntry("REMOTE (Cam 1)");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->State, VyrDiscoveryEntryState::Discovered);
    EXPECT_TRUE(Log.WaitForLine(Source, "NewFromServer: REMOTE (Cam 1)"));

    // Listed again: the same entry follows the new port and address and stays the server's.
    Server.Send(Document("REMOTE", "Cam 1", 6501, "10.0.0.8"));
    ASSERT_TRUE(WaitUntil([&] { return entry->Address->Addresses()->size() == 2; }));
    EXPECT_EQ(entry->Address->Port, 6501);
    EXPECT_TRUE(entry->FromServer);
    EXPECT_EQ(Registry->GetEntry("REMOTE (Cam 1)"), entry);

    Server.Send(Document("GONE", "x", 6500, "10.0.0.9", true));
    EXPECT_TRUE(Log.WaitForLine(Source, "RemovedFromServer: GONE (x)"));

    // A removal names the entry by full name alone, local sources included.
    Server.Send(Document("HERE", "Out 1", 6400, "127.0.0.1", true));
    EXPECT_TRUE(WaitUntil([&] { return !Registry->GetEntry("HERE (Out 1)"); }));
    Server.Send(Document("REMOTE", "Cam 1", 6501, "10.0.0.8", true));
    EXPECT_TRUE(WaitUntil([&] { return !Registry->GetEntry("REMOTE (Cam 1)"); }));
}

TEST_F(VyrDiscoveryClientTest, UnreadableDocumentsAreLoggedOnceAndTheLoopGoesOn)
{
    Connect();
    // What the server sent stays on the one line of its event.
    Server.Send("<Other>\r\n1/1/2026 0:00:00,[Forged],line</Other>");
    EXPECT_TRUE(Log.WaitForLine(Source, "Invalid XML Received: <Other>\\r\\n1/1/2026 0:00:00,[Forged],line</Other>"));
    // Repeats are counted, and summed up at the latest when the client ends.
    Server.Send("<Other />");
    Server.Send("<VyrAddress><Name>REMOTE (Bad)</Name><Port>x</Port><Addresses /></VyrAddress>");
    Server.Send(Document("REMOTE", "Cam 2", 6500, "10.0.0.7"));
    EXPECT_TRUE(WaitForEntry("REMOTE (Cam 2)"));
    EXPECT_FALSE(Registry->GetEntry("REMOTE (Bad)"));
    Client->Dispose();
    EXPECT_TRUE(Log.WaitForLine(Source, "Invalid XML Received repeated 1 times in the last 0 s, the last: <Other />"));
    EXPECT_EQ(Log.CountLines(Source, "Invalid XML Received: <Other />"), 0);
}

// A server may list any number of addresses for a source: 10.<block>.<n / 250>.<n % 250 + 1>.
std::string FloodDocument(int block, int count)
{
    std::string text = "<VyrAddress><Name>FLOOD (Cam)</Name><Port>6500</Port><Addresses>";
    for (int n = 0; n < count; ++n)
        text += "<IPAddress>10." + std::to_string(block) + "." + std::to_string(n / 250) + "." +
                std::to_string(n % 250 + 1) + "</IPAddress>";
    return text + "</Addresses></VyrAddress>";
}

asio::ip::address Mapped(const char* ipv4)
{
    return asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::make_address_v4(ipv4));
}

int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(VyrDiscoveryClientTest, AnAddressFloodKeepsTheNewestAddressesOnOneLine)
{
    VyrDiscoveryClient::HandleDocument(*Registry, FloodDocument(1, 1000));
    const auto entry = Registry->GetEntry("FLOOD (Cam)");
    ASSERT_TRUE(entry);
    auto held = entry->Address->Addresses();
    ASSERT_EQ(held->size(), VyrAddress::MaxAddresses);
    EXPECT_EQ(held->front(), Mapped("10.1.3.235"));
    EXPECT_EQ(held->back(), Mapped("10.1.3.250"));

    // The next list pushes out the oldest held; an address held already keeps its place.
    VyrDiscoveryClient::HandleDocument(*Registry, FloodDocument(2, 2));
    VyrDiscoveryClient::HandleDocument(*Registry,
        "<VyrAddress><Name>FLOOD (Cam)</Name><Port>6500</Port><Addresses><IPAddress>10.1.3.250</IPAddress>"
        "<IPAddress>10.2.0.1</IPAddress></Addresses></VyrAddress>");
    held = entry->Address->Addresses();
    ASSERT_EQ(held->size(), VyrAddress::MaxAddresses);
    EXPECT_EQ(held->front(), Mapped("10.1.3.237"));
    EXPECT_EQ(held->at(13), Mapped("10.1.3.250"));
    EXPECT_EQ(held->back(), Mapped("10.2.0.2"));

    // One line for each document that added addresses, whatever it listed.
    ASSERT_TRUE(Log.Flush());
    const std::string text = Log.Text();
    EXPECT_EQ(Occurrences(text, "NewIP: FLOOD (Cam):6500,"), 1) << text;
    EXPECT_EQ(Occurrences(text, "AddIP: FLOOD (Cam):6500,"), 1) << text;
    EXPECT_TRUE(Log.WaitForLine("VyrDiscovery", "AddIP: FLOOD (Cam):6500,::ffff:10.2.0.1,::ffff:10.2.0.2"));
}

// The registry's own lock, so that a test can hold it and keep the client waiting.
struct RegistryLock : VyrDiscovery {
    static std::recursive_mutex& Of(VyrDiscovery& registry) { return registry.*(&RegistryLock::Lock); }
};

// However long the registry keeps the client waiting, every document the server sends is
// registered: the server's sending waits meanwhile, and nothing is dropped.
TEST_F(VyrDiscoveryClientTest, EveryDocumentIsRegisteredWhileTheRegistryKeepsTheClientWaiting)
{
    Connect();
    constexpr size_t Documents = 20000;
    std::promise<void> held;
    std::thread holder([&] {
        std::scoped_lock lock(RegistryLock::Of(*Registry));
        held.set_value();
        std::this_thread::sleep_for(300ms);
    });
    held.get_future().wait();
    for (size_t i = 0; i < Documents; ++i) Server.Send(Document("SERVER", ("Cam " + std::to_string(i)).c_str(), 7000, "10.0.0.5"));
    holder.join();
    EXPECT_TRUE(WaitUntil([&] { return Registry->GetAddresses()->size() == Documents; }, 60s))
        << Registry->GetAddresses()->size() << " of " << Documents;
}

TEST_F(VyrDiscoveryClientTest, ConnectedAnnouncesEveryLocalSourceInRegistryOrder)
{
    const auto first = Address("HERE", "Out 1", 6400, "127.0.0.1");
    const auto second = Address("HERE", "Out 2", 6401, "127.0.0.1");
    ASSERT_TRUE(Registry->RegisterAddress(first));
    Registry->UpdateDiscoveredEntry("LAN (Cam)", 6500, std::nullopt);
    ASSERT_TRUE(Registry->RegisterAddress(second));
    Connect();

    Client->Connected();
    EXPECT_TRUE(Log.WaitForLine(Source, "Connected to server"));
    // Only local sources, the first before the second (a connect that announced them by itself
    // may have interleaved its texts with this call's).
    const auto before = Server.ReadUntil(second->ToXML());
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->empty());
    for (const std::string& text : *before)
        EXPECT_EQ(text, first->ToXML());
}

TEST_F(VyrDiscoveryClientTest, DisconnectedDropsOnlyTheServersEntries)
{
    ASSERT_TRUE(Registry->RegisterAddress(Address("HERE", "Out 1", 6400, "127.0.0.1")));
    Registry->UpdateDiscoveredEntry("LAN (Cam)", 6500, std::nullopt);
    Registry->UpdateDiscoveredEntry("LAN (Other)", 6500, std::nullopt);
    Connect();
    // The server also lists a source that browsing found: it becomes the server's too.
    Server.Send(Document("LAN", "Cam", 6500, "10.0.0.5"));
    Server.Send(Document("REMOTE", "Cam 1", 6500, "10.0.0.7"));
    ASSERT_TRUE(WaitForEntry("LAN (Cam)"));
    ASSERT_TRUE(WaitForEntry("REMOTE (Cam 1)"));

    Client->Disconnected();
    EXPECT_TRUE(Log.WaitForLine(Source, "Disconnected from server"));
    EXPECT_EQ(*Registry->GetAddresses(), (std::vector<std::string>{"HERE (Out 1)", "LAN (Other)"}));
}

TEST_F(VyrDiscoveryClientTest, ReleaseStopsThePollingThreadAndClosesTheConnection)
{
    Connect();
    Client->Dispose();
    EXPECT_TRUE(Server.SeesClose());
}

TEST_F(VyrDiscoveryClientTest, ReleaseWithoutAServerToReach)
{
    Client = std::make_shared<VyrDiscoveryClient>("vyr://127.0.0.1:1", Registry.get());
    EXPECT_TRUE(Log.WaitForLine(Source, "Started: vyr://127.0.0.1:1"));
    Client->Dispose();
    ASSERT_TRUE(Log.Flush());
    EXPECT_EQ(Log.CountLines(Source, "Connected to server"), 0) << Log.Text();
}

// The registry makes its client from the shared setting and announces through it in place of the
// back-end's registration.
class RegistryWithServerTest : public testing::Test {
protected:
    void SetUp() override
    {
        VyrSettings::GetInstance().SetString("DiscoveryServer", Server.Url());
        Registry = std::make_shared<VyrDiscovery>();
        ASSERT_TRUE(Server.AcceptSubscriber());
    }
    void TearDown() override
    {
        VyrSettings::GetInstance().SetString("DiscoveryServer", "");
        if (Registry) Registry->Dispose();
    }

    LogCapture Log;
    ServerStub Server;
    std::shared_ptr<VyrDiscovery> Registry;
};

TEST_F(RegistryWithServerTest, PublishedAndWithdrawnSourcesAreAnnounced)
{
    const auto local = Address("HERE", "Out 1", 6400, "127.0.0.1");
    ASSERT_TRUE(Registry->RegisterAddress(local));
    EXPECT_EQ(Registry->GetEntry(local)->State, VyrDiscoveryEntryState::Local);
    EXPECT_TRUE(Server.ReadUntil(Document("HERE", "Out 1", 6400, "127.0.0.1")));

    EXPECT_FALSE(Registry->RegisterAddress(Address("HERE", "Out 1", 6999, "127.0.0.1")));
    ASSERT_TRUE(Registry->DeregisterAddress(local));
    const auto before = Server.ReadUntil(Document("HERE", "Out 1", 6400, "127.0.0.1", true));
    ASSERT_TRUE(before);
    for (const std::string& text : *before)
        EXPECT_EQ(text.find("6999"), std::string::npos) << "a refused registration was announced";
    EXPECT_FALSE(Registry->DeregisterAddress(local));
}

TEST_F(RegistryWithServerTest, ReleasingARefusedSourceLeavesTheSourceThatHoldsItsName)
{
    const auto holder = Address("HERE", "Out 1", 6400, "127.0.0.1");
    const auto refused = Address("HERE", "Out 1", 6999, "127.0.0.1");
    ASSERT_TRUE(Registry->RegisterAddress(holder));
    ASSERT_FALSE(Registry->RegisterAddress(refused));
    EXPECT_FALSE(Registry->DeregisterAddress(refused));
    const auto entry = Registry->GetEntry(holder);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Address, holder);
    EXPECT_EQ(Registry->GetAddresses()->size(), 1u);
}

TEST_F(RegistryWithServerTest, ReleaseOfTheRegistryReleasesTheClient)
{
    Registry->Dispose();
    EXPECT_TRUE(Server.SeesClose());
}

} // namespace
