/*
 * Starts each built program as a child process in an environment with no display and no platform
 * named, then checks how it ends and what it writes to stderr. The data functions build two rows
 * per program through ForEachProgram, and Environment gives every run the test's own temporary
 * home and storage folders.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Calls add with the path and the name of each program.
template <class Add>
void ForEachProgram(Add add)
{
    for (const char* program : {LATTIX_PROGRAM, KEELSET_PROGRAM}) {
        const QString path = QString::fromLocal8Bit(program);
        // The row's name is the file's base name, everything before its first dot, so a path
        // ending in Lattix.exe gives the name Lattix.
        add(path, QFileInfo(path).baseName().toLatin1());
    }
}

} // namespace

// Both programs need a graphical display: without one they say so and end with exit code 1, where
// Qt alone would abort; a platform chosen explicitly is still Qt's to use.
class DesktopStartTest : public QObject {
    Q_OBJECT

private slots:
    void WithoutADisplayTheProgramSaysSoAndEnds_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("why");
        ForEachProgram([](const QString& program, const QByteArray& name) {
            // An empty display leaves DISPLAY unset. The second row names display :987, which is
            // expected not to answer, so Qt's attempt to open it fails.
            QTest::addRow("%s, none named", name.constData()) << program << QString() << QStringLiteral("none is named");
            QTest::addRow("%s, one that does not answer", name.constData())
                << program << QStringLiteral(":987") << QStringLiteral("Qt could not open the one named (DISPLAY=:987");
        });
    }

    void WithoutADisplayTheProgramSaysSoAndEnds()
    {
        QFETCH(QString, program);
        QFETCH(QString, display);
        QFETCH(QString, why);
        QProcess process;
        QProcessEnvironment environment = Environment();
        if (!display.isEmpty())
            environment.insert(QStringLiteral("DISPLAY"), display);
        process.setProcessEnvironment(environment);
        process.start(program, {});
        // Two minutes allows for a loaded machine. A program that hangs instead of ending fails
        // here.
        QVERIFY(process.waitForFinished(120000));

        const QString errors = QString::fromUtf8(process.readAllStandardError());
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        // Exit code 1 with a normal exit shows the program ended on its own rather than being
        // killed by a signal.
        QCOMPARE(process.exitCode(), 1);
        const QString name = QFileInfo(program).baseName();
        QVERIFY2(errors.contains(name + QStringLiteral(" needs a graphical display")), qPrintable(errors));
        QVERIFY2(errors.contains(why), qPrintable(errors));
        // The message has to offer the ssh -X remedy as well as name the program and the reason.
        QVERIFY2(errors.contains(QStringLiteral("ssh -X")), qPrintable(errors));
        // Qt's own fatal platform message suggests reinstalling the application, so the absence of
        // that word shows the program ended before Qt aborted.
        QVERIFY2(!errors.contains(QStringLiteral("Reinstalling")), qPrintable(errors));
    }

    void APlatformChosenExplicitlyIsUsed_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("variable");
        ForEachProgram([](const QString& program, const QByteArray& name) {
            // One row names the platform through QT_QPA_PLATFORM; the other passes -platform on
            // the command line and leaves the variable unset.
            QTest::addRow("%s, QT_QPA_PLATFORM", name.constData()) << program << QStringList() << QStringLiteral("offscreen");
            QTest::addRow("%s, -platform", name.constData())
                << program << QStringList{"-platform", "offscreen"} << QString();
        });
    }

    void APlatformChosenExplicitlyIsUsed()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, arguments);
        QFETCH(QString, variable);
        QProcess process;
        QProcessEnvironment environment = Environment();
        if (!variable.isEmpty())
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), variable);
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        QVERIFY(process.waitForStarted(60000));
        // Running with its window after a while, rather than ended.
        QVERIFY2(!process.waitForFinished(3000), qPrintable(QString::fromUtf8(process.readAllStandardError())));
        // The program is still running after three seconds, so it is killed here, and the wait
        // lets it be reaped before the next row starts.
        process.kill();
        process.waitForFinished(60000);
    }

private:
    // No display and no platform named; the programs' files go to a folder of the test's own.
    QProcessEnvironment Environment() const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // WAYLAND_DISPLAY is removed as well, so neither an X11 nor a Wayland session can be
        // found.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            environment.remove(QString::fromLatin1(name));
        // HOME, XDG_DATA_HOME and VYR_STORAGE_PATH all point inside the temporary folder, so the
        // programs' files land in a place the test removes.
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("VYR_STORAGE_PATH"), home.filePath(QStringLiteral("storage")));
        return environment;
    }

    // One folder for the whole test object, removed when the object is destroyed and shared by
    // every row.
    QTemporaryDir home;
};

QTEST_GUILESS_MAIN(DesktopStartTest)
#include "DesktopStartTest.moc"
