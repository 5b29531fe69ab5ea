#include "VyrSettings.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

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
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("VYR_STORAGE_PATH"), storage);
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(LATTIX_PROGRAM), {});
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
};

QTEST_GUILESS_MAIN(LattixProgramTest)
#include "LattixProgramTest.moc"
