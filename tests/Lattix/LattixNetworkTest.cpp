// test-labels: netns
// The library's headers come before Qt's, whose keyword macros ("slots") would change them.
#include "VyrAddress.h"
#include "detail/VyrChannel.h"
#include "VyrDiscovery.h"
#include "VyrReceive.h"
#include "VyrSend.h"
#include "VyrSettings.h"

#include "ChildProcess.h"
#include "MainWindow.h"
#include "NetworkTransport.h"
#include "LibraryTestMain.h"
#include "WindowDriver.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using Lattix::MainWindow;
using libvyrnet::VyrDiscovery;
using namespace WindowDriver;

namespace {

constexpr int Patience = 20000; // ms; the machine running the tests may be heavily loaded

std::vector<std::string> KnownSources()
{
    VyrDiscovery::NameArray names = VyrDiscovery::GetInstance()->GetAddresses();
    return names ? *names : std::vector<std::string>();
}

std::shared_ptr<libvyrnet::VyrAddress> Published(const std::string& name)
{
    for (const std::string& fullName : KnownSources())
        if (libvyrnet::VyrAddress::GetName(fullName) == name)
            return VyrDiscovery::GetInstance()->FindByFullName(fullName);
    return nullptr;
}

// The port of the sender the receiver's stream connection leads to; 0 while it is not connected.
int ConnectedPort(libvyrnet::VyrReceive& receiver)
{
    const std::shared_ptr<libvyrnet::VyrChannel> channel = receiver.MainChannel();
    if (!channel || !libvyrnet::VyrReceive::IsConnected(channel))
        return 0;
    return channel->RemoteEndPoint().port();
}

int MetadataConnections(const libvyrnet::VyrSend& sender)
{
    int count = 0;
    if (const auto connections = sender.Channels())
        for (const auto& connection : *connections)
            if (connection.Channel->IsMetadata() && connection.Channel->Socket()) ++count;
    return count;
}

} // namespace

// The router window on the transport library's own senders and receivers, the sources found through
// the Avahi daemon of the private network namespace.
class LattixNetworkTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir storage;
    std::unique_ptr<QTemporaryDir> home;

private slots:
    void initTestCase()
    {
        // The library's log and shared settings stay out of the user's folders.
        QVERIFY(storage.isValid());
        qputenv("VYR_STORAGE_PATH", storage.path().toUtf8());
    }

    void init()
    {
        home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
        qputenv("XDG_DATA_HOME", home->path().toUtf8());
    }

    void AnOutputWithoutAFreePortLeavesNothingPublished()
    {
        libvyrnet::VyrSettings& shared = libvyrnet::VyrSettings::GetInstance();
        shared.SetString("NetworkPortStart", "6595");
        shared.SetString("NetworkPortEnd", "6598");
        QVERIFY_THROWS_EXCEPTION(std::exception, MainWindow(std::make_shared<Lattix::NetworkTransport>()));
        shared.SetString("NetworkPortStart", "6400");
        shared.SetString("NetworkPortEnd", "6600");

        for (const std::string& fullName : KnownSources())
            QVERIFY2(libvyrnet::VyrAddress::GetName(fullName).rfind("Matrix ", 0) != 0, fullName.c_str());
    }

    // A second router under the same names publishes nothing, and its window says so; the first
    // one's window has no such notice.
    void ASecondRouterIsToldItsOutputsAreNotPublished()
    {
        auto first = std::make_unique<MainWindow>(std::make_shared<Lattix::NetworkTransport>());
        auto second = std::make_unique<MainWindow>(std::make_shared<Lattix::NetworkTransport>());
        first->show();
        second->show();
        auto* firstNotice = first->findChild<QLabel*>(QStringLiteral("NotPublished"));
        auto* secondNotice = second->findChild<QLabel*>(QStringLiteral("NotPublished"));
        QVERIFY(firstNotice && secondNotice);
        QVERIFY2(!firstNotice->isVisible(), qPrintable(firstNotice->text()));
        QVERIFY(secondNotice->isVisible());
        for (int k = 1; k <= 8; ++k)
            QVERIFY(secondNotice->text().contains(QStringLiteral("Matrix %1").arg(k)));
        QVERIFY(secondNotice->text().contains(QStringLiteral("another source of this program publishes that name")));
        first->close();
        second->close();
    }

    // Other programs of this machine publish the outputs' names, some long enough for this one's
    // browse to have found them (the registry refuses those outputs, the daemon any others): the
    // window gives every output the one reason, and the outputs are published once those programs
    // let the names go.
    void ARouterBesideAnotherProgramOfTheSameNamesIsToldOneReason()
    {
        std::vector<std::unique_ptr<vyrtest::ChildProcess>> other;
        for (int k = 1; k <= 8; ++k) {
            const std::string name = "Matrix " + std::to_string(k);
            const std::string fullName = libvyrnet::VyrAddress(name, 7000 + k).ToString();
            other.push_back(std::make_unique<vyrtest::ChildProcess>(
                std::vector<std::string>{"avahi-publish-service", fullName, "_vyr._tcp", std::to_string(7000 + k)}));
            if (k <= 4)
                QTRY_VERIFY_WITH_TIMEOUT(Published(name) != nullptr, Patience);
            else
                QVERIFY2(other.back()->WaitForLine("Established", std::chrono::milliseconds(Patience)),
                         other.back()->Output().c_str());
        }
        MainWindow window(std::make_shared<Lattix::NetworkTransport>());
        window.show();
        auto* notice = window.findChild<QLabel*>(QStringLiteral("NotPublished"));
        QVERIFY(notice && notice->isVisible());
        QCOMPARE(notice->text(), QStringLiteral("Not published, so other programs cannot find them. Matrix 1, Matrix 2, "
                                                "Matrix 3, Matrix 4, Matrix 5, Matrix 6, Matrix 7, Matrix 8: name taken "
                                                "by another program on this machine. The log has the details."));

        other.clear();
        QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible(), Patience);
        window.close();
    }

    // A source of this program whose name differs from an output's only in case keeps its name; the
    // output is refused, and the window names it and says why.
    void AnOutputWhoseNameDiffersOnlyInCaseIsNamedInTheNotice()
    {
        const auto source = libvyrnet::VyrSend::Create("MATRIX 3", libvyrnet::VyrQuality::Default);
        MainWindow window(std::make_shared<Lattix::NetworkTransport>());
        window.show();
        auto* notice = window.findChild<QLabel*>(QStringLiteral("NotPublished"));
        QVERIFY(notice && notice->isVisible());
        const QString text = notice->text();
        QVERIFY2(text.contains(QStringLiteral("Matrix 3: differs only in case from \"%1\"")
                                   .arg(QString::fromStdString(source->Address()->ToString()))),
                 qPrintable(text));
        QVERIFY2(!text.contains(QStringLiteral("Matrix 1")), qPrintable(text));
        window.close();
        source->Dispose();
    }

    // A receiver of output 1 follows the input routed to it by clicks, and comes back when the
    // output is routed from an input without a source.
    void AReceiverOfAnOutputFollowsTheRouting()
    {
        auto window = std::make_unique<MainWindow>(std::make_shared<Lattix::NetworkTransport>());
        window->show();
        const std::shared_ptr<libvyrnet::VyrAddress> output1 = Published("Matrix 1");
        QVERIFY(output1);
        for (int k = 2; k <= 8; ++k)
            QVERIFY(Published("Matrix " + std::to_string(k)));

        std::shared_ptr<libvyrnet::VyrSend> camera =
            libvyrnet::VyrSend::Create("Lattix Test Camera", libvyrnet::VyrQuality::Default);
        const std::string cameraName = camera->Address()->ToString();
        const int cameraPort = camera->Address()->Port;

        std::shared_ptr<libvyrnet::VyrReceive> receiver = libvyrnet::VyrReceive::Create(
            output1->ToString(), libvyrnet::VyrFrameType::Metadata, libvyrnet::VyrPreferredVideoFormat{},
            libvyrnet::VyrReceiveFlags::None);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedPort(*receiver), int(output1->Port), Patience);

        ChooseSource(*window, QStringLiteral("Input2"), QString::fromStdString(cameraName));
        Click(*window, QStringLiteral("Output1"));
        Click(*window, QStringLiteral("Input2"));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedPort(*receiver), cameraPort, Patience);
        QCOMPARE(receiver->GetActualAddress(), cameraName);

        Click(*window, QStringLiteral("Input1"));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedPort(*receiver), int(output1->Port), Patience);
        QCOMPARE(receiver->GetActualAddress(), output1->ToString());

        receiver->Dispose();
        window->close();
        camera->Dispose();
        for (const std::string& fullName : KnownSources())
            QVERIFY2(libvyrnet::VyrAddress::GetName(fullName).rfind("Matrix ", 0) != 0, fullName.c_str());
    }

    // The source routed to output 1 is another machine's on an IPv4-only network: it goes away and
    // comes back on another port, listed anew with its one address. The receiver of output 1 finds
    // it again by itself.
    void AReceiverOfAnOutputFollowsTheRoutingThroughASourceThatRestarts()
    {
        auto window = std::make_unique<MainWindow>(std::make_shared<Lattix::NetworkTransport>());
        window->show();
        const std::shared_ptr<libvyrnet::VyrAddress> output1 = Published("Matrix 1");
        QVERIFY(output1);
        const std::shared_ptr<VyrDiscovery> registry = VyrDiscovery::GetInstance();
        const std::string cameraName = "LATTIX-REMOTE (Restarting Camera)";
        const std::vector<asio::ip::address> ipv4Only{asio::ip::address_v4::loopback()};
        // Stands in for the other machine's camera: listed under the remote name only.
        std::shared_ptr<libvyrnet::VyrSend> camera =
            libvyrnet::VyrSend::Create("Lattix Camera Stand-in", libvyrnet::VyrQuality::Default);
        QVERIFY(registry->UpdateDiscoveredEntry(cameraName, camera->Address()->Port, ipv4Only));

        std::shared_ptr<libvyrnet::VyrReceive> receiver = libvyrnet::VyrReceive::Create(
            output1->ToString(), libvyrnet::VyrFrameType::Metadata, libvyrnet::VyrPreferredVideoFormat{},
            libvyrnet::VyrReceiveFlags::None);
        ChooseSource(*window, QStringLiteral("Input3"), QString::fromStdString(cameraName));
        Click(*window, QStringLiteral("Output1"));
        Click(*window, QStringLiteral("Input3"));
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedPort(*receiver), int(camera->Address()->Port), Patience);

        QVERIFY(registry->RemoveDiscoveredEntry(cameraName));
        camera->Dispose();
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedPort(*receiver), 0, Patience);
        camera = libvyrnet::VyrSend::Create("Lattix Camera Stand-in 2", libvyrnet::VyrQuality::Default);
        QVERIFY(registry->UpdateDiscoveredEntry(cameraName, camera->Address()->Port, ipv4Only));
        // The output's own monitor and the receiver, both on the camera again.
        QTRY_COMPARE_WITH_TIMEOUT(MetadataConnections(*camera), 2, Patience);
        QTRY_COMPARE_WITH_TIMEOUT(ConnectedPort(*receiver), int(camera->Address()->Port), Patience);
        QCOMPARE(receiver->GetActualAddress(), cameraName);

        receiver->Dispose();
        window->close();
        camera->Dispose();
        registry->RemoveDiscoveredEntry(cameraName);
    }
};

int main(int argc, char** argv) { return RunWindowTests<LattixNetworkTest>(argc, argv); }
#include "LattixNetworkTest.moc"
