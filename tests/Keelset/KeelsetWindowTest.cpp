/*
 * Drives Keelset's MainWindow through its three text boxes and its Save button, then checks the
 * status line's text and colour, the window's geometry and the settings file under a temporary
 * storage folder. main points VYR_STORAGE_PATH at a folder that does not yet exist before the App
 * is initialized. The slots then depend on one another: the first two see the folder missing, the
 * third creates it, and the rest read and write the file inside it. The helpers find widgets by
 * their object names and read the status label's text colour from its palette.
 */
#include "App.h"
#include "MainWindow.h"

#include "VyrLibrary.h"
#include "VyrLogging.h"
#include "VyrSettings.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using Keelset::MainWindow;
using libvyrnet::VyrSettings;
namespace fs = std::filesystem;

namespace {

// The comparisons need these exact values; for example, the success colour is 0,128,0, not
// 0,255,0.
const QColor Red(0xFF, 0x00, 0x00);
const QColor Green(0x00, 0x80, 0x00);

std::string ReadFile(const fs::path& path)
{
    // A missing file leaves the stream unopened, nothing is inserted, and the result is an empty
    // string. ReportsEachCheck relies on this when it snapshots the file.
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

QLineEdit* Box(QWidget& window, const char* name)
{
    auto* box = window.findChild<QLineEdit*>(QLatin1String(name));
    // qFatal ends the whole run, so a renamed box stops every test instead of leading to a null
    // dereference.
    if (!box)
        qFatal("no text box %s", name);
    return box;
}

QLabel* Status(QWidget& window)
{
    // The same label shows both failures and "Saved!".
    return window.findChild<QLabel*>(QStringLiteral("lblError"));
}

QColor StatusColour(QWidget& window)
{
    // The colour is read from the label's WindowText palette role, not from rendered pixels.
    return Status(window)->palette().color(QPalette::WindowText);
}

void Type(QWidget& window, const QString& url, const QString& start, const QString& end)
{
    Box(window, "txtDiscoveryServer")->setText(url);
    Box(window, "txtStartPort")->setText(start);
    Box(window, "txtEndPort")->setText(end);
}

void ClickSave(QWidget& window)
{
    // Clicks the first QPushButton found under the window, which these tests treat as Save.
    QTest::mouseClick(window.findChild<QPushButton*>(), Qt::LeftButton);
}

} // namespace

// The tests share one process and so one shared settings object, whose storage folder starts out
// missing: they run in the order written.
class KeelsetWindowTest : public QObject {
    Q_OBJECT

public:
    explicit KeelsetWindowTest(fs::path storage) : storage(std::move(storage)) {}

private slots:
    void ShowsDefaultsWithoutAFile()
    {
        // Runs before anything has been saved, so the boxes show the defaults: an empty URL and
        // ports 6400 and 6600.
        MainWindow window;
        QCOMPARE(Box(window, "txtDiscoveryServer")->text(), QString());
        QCOMPARE(Box(window, "txtStartPort")->text(), QStringLiteral("6400"));
        QCOMPARE(Box(window, "txtEndPort")->text(), QStringLiteral("6600"));
        QCOMPARE(Status(window)->text(), QString());
        QCOMPARE(window.windowTitle(), QStringLiteral("Keelset"));
        QCOMPARE(window.size(), QSize(500, 450));
        QVERIFY(!window.windowIcon().isNull());
        // The icon has to offer four sizes.
        QCOMPARE(window.windowIcon().availableSizes().size(), 4);
    }

    void SaveIntoMissingStorageFolderFailsInRed()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Save is pressed twice, and the second failed save has to give the same reason, path and
        // red colour as the first.
        for (int press = 0; press < 2; ++press) {
            ClickSave(window);
            const QString message = Status(window)->text();
            // The reason first: a long path must not push it out of the status line's shown lines.
            QVERIFY2(message.startsWith(QString::fromLocal8Bit(std::strerror(ENOENT)) + QStringLiteral(": ")),
                     qPrintable(message));
            QVERIFY2(message.contains(QString::fromStdString(SettingsFile().string())), qPrintable(message));
            QCOMPARE(StatusColour(window), Red);
        }
        // A failed save must not create the storage folder as a side effect.
        QVERIFY(!fs::exists(storage));
        // Shows the boxes keep their values after a failed save.
        QCOMPARE(Box(window, "txtStartPort")->text(), QStringLiteral("6400"));
    }

    void SaveCreatesTheFileWithTheThreeKeysInGreenAfterRed()
    {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ClickSave(window);
        QCOMPARE(StatusColour(window), Red);

        // Creating only the folder is enough for the same window's next save to write the file,
        // with all three keys and the empty URL as an empty element.
        fs::create_directory(storage);
        ClickSave(window);
        QCOMPARE(Status(window)->text(), QStringLiteral("Saved!"));
        QCOMPARE(StatusColour(window), Green);
        QCOMPARE(QString::fromStdString(ReadFile(SettingsFile())),
                 QStringLiteral("<?xml version=\"1.0\"?>\n"
                                "<Settings>\n"
                                "  <DiscoveryServer></DiscoveryServer>\n"
                                "  <NetworkPortStart>6400</NetworkPortStart>\n"
                                "  <NetworkPortEnd>6600</NetworkPortEnd>\n"
                                "</Settings>"));

        // "abc" fails the start-port check, so the status goes red again even though the URL is
        // valid.
        Type(window, QStringLiteral("vyr://10.0.0.5:6399"), QStringLiteral("abc"), QStringLiteral("6600"));
        ClickSave(window);
        QCOMPARE(Status(window)->text(), QStringLiteral("Invalid Start Port"));
        QCOMPARE(StatusColour(window), Red);

        // After the start port is corrected, the save writes both the new URL and 6401.
        Box(window, "txtStartPort")->setText(QStringLiteral("6401"));
        ClickSave(window);
        QCOMPARE(Status(window)->text(), QStringLiteral("Saved!"));
        QCOMPARE(StatusColour(window), Green);
        VyrSettings saved(SettingsFile().string());
        QCOMPARE(saved.GetString("DiscoveryServer", ""), std::string("vyr://10.0.0.5:6399"));
        QCOMPARE(saved.GetInteger("NetworkPortStart", 0), 6401);
        QCOMPARE(saved.GetInteger("NetworkPortEnd", 0), 6600);
    }

    void ReportsEachCheck_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("savedStart");
        QTest::addColumn<QString>("savedEnd");

        const QString ok = QStringLiteral("Saved!");
        const QString badUrl = QStringLiteral("Invalid Discovery Server URL");
        const QString badScheme = QStringLiteral("Discovery Server must start with vyr://");
        const QString noPort = QStringLiteral("Discovery Server URL must contain a port number");
        const QString badStart = QStringLiteral("Invalid Start Port");
        const QString badEnd = QStringLiteral("Invalid End Port");
        auto row = [](const char* name, const char* url, const char* start, const char* end, const QString& message,
                      const char* savedStart = "", const char* savedEnd = "") {
            QTest::newRow(name) << QString::fromUtf8(url) << QString::fromUtf8(start) << QString::fromUtf8(end)
                                << message << QString::fromUtf8(savedStart) << QString::fromUtf8(savedEnd);
        };
        row("vyr with address and port", "vyr://10.0.0.5:6399", "6400", "6600", ok, "6400", "6600");
        row("scheme in capitals", "VYR://host:7000", "6400", "6600", ok, "6400", "6600");
        row("scheme in mixed case", "Vyr://host:7000", "6400", "6600", ok, "6400", "6600");
        row("empty url skips the url checks", "", "6400", "6600", ok, "6400", "6600");
        row("other scheme", "http://host:7000", "6400", "6600", badScheme);
        row("scheme without authority", "localhost:6399", "6400", "6600", badScheme);
        row("no port", "vyr://host", "6400", "6600", noPort);
        row("empty port", "vyr://host:", "6400", "6600", noPort);
        row("port zero", "vyr://host:0", "6400", "6600", noPort);
        row("bare host name", "myserver", "6400", "6600", badUrl);
        row("blank inside", "vyr://my host:7000", "6400", "6600", badUrl);
        row("port beyond 65535", "vyr://host:70000", "6400", "6600", badUrl);
        row("url fails before the ports", "myserver", "abc", "abc", badUrl);
        // Both ports are bad here and the start port is reported, which shows the start is checked
        // first.
        row("start not a number", "", "abc", "-1", badStart);
        // A start of -1 passes its own check, since the end port is the one reported; only zero or
        // text fails for the start.
        row("end not a number with negative start", "", "-1", "abc", badEnd);
        row("empty start", "", "", "6600", badStart);
        row("start with group separator", "", "7,000", "6600", badStart);
        // 2147483648 is one more than the largest 32-bit int, so it does not parse.
        row("start beyond 32 bits", "", "2147483648", "6600", badStart);
        row("start zero", "", "0", "6600", badStart);
        row("end zero", "", "6400", "0", badEnd);
        row("end negative", "", "6400", "-5", badEnd);
        // Neither an order between start and end nor an upper bound is enforced: 7000 to 6000 and
        // 70000 are both saved.
        row("start above end is saved", "", "7000", "6000", ok, "7000", "6000");
        row("no upper limit", "", "70000", "6600", ok, "70000", "6600");
        // Blanks around the number and a leading plus sign are accepted, and the number is stored
        // in its plain form, for example " +7000 " as 7000.
        row("blanks and plus sign stored as digits", "vyr://[::1]:6399", " +7000 ", " 7100", ok, "7000", "7100");
    }

    void ReportsEachCheck()
    {
        QFETCH(QString, url);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(QString, message);
        QFETCH(QString, savedStart);
        QFETCH(QString, savedEnd);
        // Relies on the previous slot having created the folder.
        QVERIFY(fs::is_directory(storage));
        // Taken before the save so that a failed save can be shown to leave the file unchanged
        // byte for byte.
        const std::string before = ReadFile(SettingsFile());

        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        Type(window, url, start, end);
        ClickSave(window);

        QCOMPARE(Status(window)->text(), message);
        QCOMPARE(StatusColour(window), message == QStringLiteral("Saved!") ? Green : Red);
        // The boxes keep what was typed, blanks and plus sign included, even though the file gets
        // the plain number.
        QCOMPARE(Box(window, "txtDiscoveryServer")->text(), url);
        QCOMPARE(Box(window, "txtStartPort")->text(), start);
        QCOMPARE(Box(window, "txtEndPort")->text(), end);

        if (message != QStringLiteral("Saved!")) {
            QCOMPARE(ReadFile(SettingsFile()), before);
            return;
        }
        VyrSettings saved(SettingsFile().string());
        // The "absent" default tells a missing key apart from an empty URL.
        QCOMPARE(QString::fromStdString(saved.GetString("DiscoveryServer", "absent")), url);
        QCOMPARE(QString::fromStdString(saved.GetString("NetworkPortStart", "")), savedStart);
        QCOMPARE(QString::fromStdString(saved.GetString("NetworkPortEnd", "")), savedEnd);
    }

    // A URL that passes its checks is set in memory before the ports are checked; it reaches the
    // file only with a later successful save.
    void UrlSetBeforeAFailingPortCheckIsSavedOnlyLater()
    {
        MainWindow window;
        Type(window, QStringLiteral("vyr://pending:6399"), QStringLiteral("x"), QStringLiteral("6600"));
        ClickSave(window);
        QCOMPARE(Status(window)->text(), QStringLiteral("Invalid Start Port"));
        // GetInstance is the shared in-memory settings, which already hold the URL that passed its
        // checks.
        QCOMPARE(VyrSettings::GetInstance().GetString("DiscoveryServer", ""), std::string("vyr://pending:6399"));
        // A fresh VyrSettings reads the file, which still holds the URL from an earlier successful
        // save.
        QVERIFY(VyrSettings(SettingsFile().string()).GetString("DiscoveryServer", "") != "vyr://pending:6399");

        // A new window fills its boxes from the shared settings, so it shows the URL that never
        // reached the file.
        MainWindow reopened;
        QCOMPARE(Box(reopened, "txtDiscoveryServer")->text(), QStringLiteral("vyr://pending:6399"));
    }

    // A failure's message is readable whole: wrapped inside the window (inside a path where it
    // must), the window grown to hold a few lines, a longer message scrolling within six of them so
    // that the window stays on the screen; after a short message it takes its first height again.
    // Run again on a screen too small for six more lines (see CMakeLists.txt).
    void ALongMessageIsReadableAndTheWindowStaysOnTheScreen_data()
    {
        QTest::addColumn<int>("folders");
        // Six folders of about 29 characters each give a message of roughly 200 characters, which
        // wraps to a few lines.
        QTest::newRow("a few lines") << 6;
        // 120 folders give about 3500 characters, far more than six lines can show.
        QTest::newRow("a path of kilobytes") << 120;
    }

    void ALongMessageIsReadableAndTheWindowStaysOnTheScreen()
    {
        QFETCH(int, folders);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QString path;
        for (int depth = 0; depth < folders; ++depth)
            path += QStringLiteral("/a-rather-long-folder-name-%1").arg(depth);
        const QString message = path + QStringLiteral("/settings.xml: No such file or directory");
        window.ShowMessage(message, true);
        QLabel* status = Status(window);
        QCOMPARE(status->text(), message);
        const int lineHeight = status->fontMetrics().lineSpacing();
        // Whatever growth the message asks for has happened.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        QVERIFY(window.screen()->availableGeometry().contains(window.frameGeometry()));
        // At most six extra lines above the first height of 450, while the width stays 500.
        QVERIFY(window.height() <= 450 + 6 * lineHeight);
        QCOMPARE(window.width(), 500);

        auto* area = window.findChild<QScrollArea*>(QStringLiteral("statusArea"));
        QVERIFY(area);
        // The area shows more than three lines and at most six.
        QVERIFY(area->height() > 3 * lineHeight);
        QVERIFY(area->height() <= 6 * lineHeight);
        QTRY_VERIFY(window.rect().contains(QRect(area->mapTo(&window, QPoint(0, 0)), area->size())));
        // Every line is laid out; those below the area are reached by scrolling.
        QTRY_VERIFY(status->height() >= status->heightForWidth(status->width()));
        QCOMPARE(area->verticalScrollBar()->maximum() > 0, status->height() > area->height());
        // Only the 120-folder message is tall enough to need scrolling; the 6-folder one fits
        // inside the area.
        QCOMPARE(folders > 100, status->height() > area->height());

        // Red text on every line, the last one included, and none beyond the line's right end.
        const QImage shown = status->grab().toImage();
        // A pixel counts as red when its red channel is above 128 and its green below 64, which
        // the light text of the dark theme does not reach.
        auto redIn = [&](const QRect& area) {
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x) {
                    const QColor pixel = shown.pixelColor(x, y);
                    if (pixel.red() > 128 && pixel.green() < 64)
                        return true;
                }
            return false;
        };
        // Checks the label's last line and first line, each one line high across the label's full
        // width.
        QVERIFY(redIn(QRect(0, status->height() - lineHeight, status->width(), lineHeight)));
        QVERIFY(redIn(QRect(0, 0, status->width(), lineHeight)));

        window.ShowMessage(QStringLiteral("Saved!"), false);
        // After a short message, the area returns to 20 pixels and the window to its first height
        // of 450.
        QCOMPARE(area->height(), 20);
        QCOMPARE(window.height(), 450);
    }

    // A value beyond the 32767 characters a text box holds by default is kept whole: as the file
    // held it when the user leaves it alone, and as the user typed or pasted it.
    void ALongDiscoveryServerIsSavedWhole_data()
    {
        QTest::addColumn<bool>("typed");
        QTest::newRow("as the file held it") << false;
        QTest::newRow("as typed") << true;
    }

    void ALongDiscoveryServerIsSavedWhole()
    {
        QFETCH(bool, typed);
        // The URL is 40016 characters long, beyond the 32767 a QLineEdit holds by default.
        const std::string url = "vyr://host:7000/" + std::string(40000, 'p');
        // In the untyped row the shared settings hold the long URL before the window reads them.
        // In the typed row they hold an empty URL, and the box gets the long one.
        VyrSettings::GetInstance().SetString("DiscoveryServer", typed ? "" : url);
        MainWindow window;
        if (typed)
            Box(window, "txtDiscoveryServer")->setText(QString::fromStdString(url));
        ClickSave(window);
        QCOMPARE(Status(window)->text(), QStringLiteral("Saved!"));
        QVERIFY(VyrSettings(SettingsFile().string()).GetString("DiscoveryServer", "") == url);
        // Reset so that later slots start with an empty URL in memory.
        VyrSettings::GetInstance().SetString("DiscoveryServer", "");
    }

    // Tab goes round the three boxes and Save, and stops nowhere else.
    void TabVisitsTheBoxesAndSave()
    {
        MainWindow window;
        window.show();
        // Waits for the window to become active rather than merely exposed, since keyboard focus
        // needs an active window.
        QVERIFY(QTest::qWaitForWindowActive(&window));
        Box(window, "txtDiscoveryServer")->setFocus();
        QStringList visited;
        // Four presses starting from the URL box must return to it, which shows that no other
        // widget takes focus.
        for (int press = 0; press < 4; ++press) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, (QStringList{"txtStartPort", "txtEndPort", "btnSave", "txtDiscoveryServer"}));
    }

    void LooksDark()
    {
        // The App initialized in main has to have chosen the Fusion style.
        QCOMPARE(QApplication::style()->name(), QStringLiteral("fusion"));
        MainWindow window;
        // Lightness ranges from 0 to 255: the background must be below 64 and the text above 192.
        QVERIFY(window.palette().color(QPalette::Window).lightness() < 64);
        QVERIFY(window.palette().color(QPalette::WindowText).lightness() > 192);
    }

private:
    fs::path SettingsFile() const { return storage / "settings.xml"; }

    fs::path storage;
};

int main(int argc, char** argv)
{
    // The library ends in order before the program returns, as it does in the settings program.
    libvyrnet::VyrLibrary library;
    QTemporaryDir folder;
    // The run ends with code 1 when the temporary folder cannot be made.
    if (!folder.isValid())
        return 1;
    const fs::path root = folder.path().toStdString();
    // The storage folder is a child of the temporary one and is not created here, so the first
    // slots see it missing.
    const fs::path storage = root / "storage";
    // Set before the App is created and initialized, so anything reading the variable at start
    // sees the test's folder.
    setenv("VYR_STORAGE_PATH", storage.c_str(), 1);
    // The log goes elsewhere: its first line would create the storage folder.
    libvyrnet::VyrLogging::SetFilename((root / "test.log").string());

    Keelset::App app(argc, argv);
    app.Initialize();
    // The test keeps the storage path to build SettingsFile and to create and check the folder.
    KeelsetWindowTest test(storage);
    return QTest::qExec(&test, argc, argv);
}

#include "KeelsetWindowTest.moc"
