#include "VyrSettings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Whether the process has a handler of its own for the signal (Linux: its status in /proc).
bool Catches(qint64 processId, int signal)
{
    std::ifstream status("/proc/" + std::to_string(processId) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1U;
    return false;
}

// Starts the router with its files below home: the routing in data/Lattix, the library's in VYR.
void Start(QProcess& program, const QTemporaryDir& home)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("VYR_STORAGE_PATH"), home.filePath(QStringLiteral("VYR")));
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(LATTIX_PROGRAM), {});
}

} // namespace

// The router program itself, started as its own process.
class LattixProgramTest : public QObject {
    Q_OBJECT

private slots:
    void AnOutputWithoutAFreePortEndsTheProgramWithAMessage()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString storage = home.filePath(QStringLiteral("VYR"));
        QVERIFY(QDir().mkpath(storage));
        {
            // Four ports for eight outputs: the fifth output at the latest finds none free.
            libvyrnet::VyrSettings shared(QDir(storage).filePath(QStringLiteral("settings.xml")).toStdString());
            shared.SetString("NetworkPortStart", "6591");
            shared.SetString("NetworkPortEnd", "6594");
            shared.Save();
        }

        QProcess program;
        Start(program, home);
        QVERIFY(program.waitForStarted(60000));
        const qint64 processId = program.processId();
        QVERIFY(program.waitForFinished(120000));

        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        const QString errors = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(errors.contains(QStringLiteral("Lattix cannot publish its eight outputs: ")), qPrintable(errors));
        QVERIFY2(errors.contains(QStringLiteral("NetworkPortStart")), qPrintable(errors));

        const QString logName = QStringLiteral("Lattix%1.log").arg(processId);
        QFile log(QDir(storage).filePath(QStringLiteral("logs/") + logName));
        QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
        const QString lines = QString::fromUtf8(log.readAll());
        QVERIFY2(lines.contains(QStringLiteral(",[Lattix],Lattix cannot publish its eight outputs: ")), qPrintable(lines));
        // The library's end ran before the program returned, and what it logged is in the file: the
        // registry's release is written there.
        QVERIFY2(lines.contains(QStringLiteral(",[VyrDiscoveryAvahi],EventThead exiting...")), qPrintable(lines));
        QVERIFY2(lines.endsWith(QLatin1Char('\n')), qPrintable(lines));
    }

    // Logout, shutdown and Ctrl+C end the router as closing its window does: the routing is
    // written (here: the stored routing, which the file held only in part) and the exit code is 0.
    void AnEndSignalSavesTheRoutingAsAClose_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }

    void AnEndSignalSavesTheRoutingAsAClose()
    {
        QFETCH(int, signal);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString routingFile = home.filePath(QStringLiteral("data/Lattix/settings.xml"));
        QVERIFY(QDir().mkpath(QFileInfo(routingFile).path()));
        {
            libvyrnet::VyrSettings routing(routingFile.toStdString());
            routing.SetString("InputAddress3", "STUDIO (Camera)");
            routing.SetString("SelectedInput2", "2");
            routing.Save();
        }

        QProcess program;
        Start(program, home);
        QVERIFY(program.waitForStarted(60000));
        const auto processId = static_cast<pid_t>(program.processId());
        QVERIFY(processId > 0);
        // Sent once the program handles it, or after a minute in any case.
        QDeadlineTimer deadline(60000);
        while (!Catches(processId, signal) && !deadline.hasExpired() && !program.waitForFinished(50)) {
        }
        if (program.state() == QProcess::Running)
            ::kill(processId, signal);
        QVERIFY(program.waitForFinished(120000));

        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        libvyrnet::VyrSettings saved(routingFile.toStdString());
        for (int k = 1; k <= 8; ++k) {
            const std::string number = std::to_string(k);
            QCOMPARE(saved.GetString("InputAddress" + number, "absent"), std::string(k == 3 ? "STUDIO (Camera)" : ""));
            QCOMPARE(saved.GetString("SelectedInput" + number, "absent"), std::string(k == 2 ? "2" : "0"));
        }
    }
};

QTEST_GUILESS_MAIN(LattixProgramTest)
#include "LattixProgramTest.moc"
