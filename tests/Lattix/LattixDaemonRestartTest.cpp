// test-labels: netns serial
// The router while the namespace's DNS-SD daemon stops and starts again, as a package upgrade does.
// Serial: every other client loses the daemon too.
// The library's headers come before Qt's, whose keyword macros ("slots") would change them.
#include "VyrAddress.h"
#include "VyrDiscovery.h"

#include "AvahiBrowse.h"
#include "ChildProcess.h"
#include "FreshName.h"
#include "NamespaceDaemon.h"

#include "MainWindow.h"
#include "NetworkTransport.h"
#include "LibraryTestMain.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

using Lattix::MainWindow;
using libvyrnet::VyrDiscovery;
using namespace std::chrono_literals;

namespace {

constexpr int Patience = 20000; // ms; the machine running the tests may be heavily loaded
const QString NoDaemon = QStringLiteral("no DNS-SD service is running: start avahi-daemon");

bool Known(const std::string& fullName)
{
    const VyrDiscovery::NameArray names = VyrDiscovery::GetInstance()->GetAddresses();
    return names && std::find(names->begin(), names->end(), fullName) != names->end();
}

// How many of the router's eight outputs the daemon's own browser lists now.
int OutputsOnTheNetwork()
{
    const std::vector<std::string> names = vyrtest::AvahiBrowse::Names("_vyr._tcp", 5s);
    int count = 0;
    for (int k = 1; k <= 8; ++k) {
        const std::string name = "Matrix " + std::to_string(k);
        count += std::any_of(names.begin(), names.end(), [&](const std::string& fullName) {
            return libvyrnet::VyrAddress::GetName(fullName) == name;
        });
    }
    return count;
}

} // namespace

class LattixDaemonRestartTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir storage;
    QTemporaryDir home;

private slots:
    void initTestCase()
    {
        // The library's log, shared settings and the routing stay out of the user's folders.
        QVERIFY(storage.isValid() && home.isValid());
        qputenv("VYR_STORAGE_PATH", storage.path().toUtf8());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
    }

    void TheOutputsReturnAndTheNoticeComesAndGoes()
    {
        vyrtest::NamespaceDaemon daemon;
        MainWindow window(std::make_shared<Lattix::NetworkTransport>());
        window.show();
        auto* notice = window.findChild<QLabel*>(QStringLiteral("NotPublished"));
        QVERIFY(notice);
        QTRY_COMPARE_WITH_TIMEOUT(OutputsOnTheNetwork(), 8, Patience);
        QVERIFY(!notice->isVisible());
        const std::string peer = "PEER (" + vyrtest::FreshName("camera") + ")";
        vyrtest::ChildProcess publisher({"avahi-publish-service", peer, "_vyr._tcp", "6420"});
        QTRY_VERIFY_WITH_TIMEOUT(Known(peer), Patience);

        QVERIFY(daemon.Stop());
        // The notice says why, for every output; the menu drops what went with the daemon.
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 5000);
        QVERIFY2(notice->text().contains(NoDaemon), qPrintable(notice->text()));
        for (int k = 1; k <= 8; ++k)
            QVERIFY(notice->text().contains(QStringLiteral("Matrix %1").arg(k)));
        QTRY_VERIFY_WITH_TIMEOUT(!Known(peer), 5000);

        QElapsedTimer sinceStart;
        sinceStart.start();
        QVERIFY(daemon.Start());
        QTRY_COMPARE_WITH_TIMEOUT(OutputsOnTheNetwork(), 8, Patience);
        const qint64 outputsBack = sinceStart.elapsed();
        QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible(), 5000);
        qInfo("all eight outputs listed by avahi-browse %lld ms after the daemon was started; notice gone after %lld ms",
              outputsBack, sinceStart.elapsed());
        window.close();
    }
};

int main(int argc, char** argv)
{
    return RunWindowTests<LattixDaemonRestartTest>(argc, argv);
}

#include "LattixDaemonRestartTest.moc"
