/*
 * Tests the router window against a RecordingTransport, which writes each call the window makes as
 * a string such as "create Matrix 1" or "redirect 4 HOST (Camera)". Before each test, init gives
 * it a fresh data home and a fresh transport. A test then opens a window with Open, drives it
 * through the WindowDriver helpers, and checks the calls handed over by Take. It also checks the
 * marked buttons, the labels and the settings file under the data home. Take hands over only the
 * calls made since the previous Take, so a test takes once to drop the calls of setting up before
 * it checks an action.
 */
#include "MainWindow.h"
#include "RecordingTransport.h"
#include "LibraryTestMain.h"
#include "WindowDriver.h"

#include "VyrSettings.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>

using Lattix::MainWindow;
using namespace WindowDriver;

namespace {

// Copies the recorded calls into a QStringList in their order, so they compare directly with lists
// built from QStringLiteral.
QStringList Texts(const std::vector<std::string>& calls)
{
    QStringList out;
    for (const std::string& call : calls)
        out << QString::fromStdString(call);
    return out;
}

// The colour at a point inside the button as it is drawn now.
QColor FaceColour(QWidget& window, const QString& name, const QPoint& point)
{
    // grab renders the button as it is drawn now, hover and marks included, so the point is in the
    // button's own coordinates.
    return Button(window, name)->grab().toImage().pixelColor(point);
}

// The theme may lighten a face under the pointer a little; an empty face shows the window colour.
bool Near(const QColor& a, const QColor& b)
{
    // Each colour channel may differ by up to 4 and alpha is ignored: (240,240,240) against
    // (243,244,240) passes, (240,240,240) against (245,240,240) fails.
    return std::abs(a.red() - b.red()) <= 4 && std::abs(a.green() - b.green()) <= 4 &&
           std::abs(a.blue() - b.blue()) <= 4;
}

// The label's lines, after checking that each fits the label's width and all fit its height.
QStringList CheckFitsItsButton(QWidget& window, const QString& name)
{
    // The button's visible text is a QLabel child; its lines are joined with CR LF, as in
    // "5\r\nHOST\r\nCamera".
    const QLabel* text = Button(window, name)->findChild<QLabel*>();
    const QStringList lines = text->text().split(QStringLiteral("\r\n"));
    const QRect room = text->contentsRect();
    // QVERIFY returns from the function it is written in, which cannot compile in a function
    // returning QStringList; the immediately called lambda records the failure and returns from
    // itself, so the lines are still returned.
    [&] { QVERIFY2(lines.size() * text->fontMetrics().lineSpacing() <= room.height(), qPrintable(text->text())); }();
    for (const QString& line : lines)
        [&] { QVERIFY2(text->fontMetrics().horizontalAdvance(line) <= room.width(), qPrintable(line)); }();
    return lines;
}

} // namespace

// Each test gets a fresh data home and transport from init; only libraryHome lasts for the whole
// run.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // HOME for the library's log and shared settings, set once in initTestCase and kept until the
    // run ends.
    QTemporaryDir libraryHome;
    // Recreated in every init, so a settings file written by one test never reaches the next.
    std::unique_ptr<QTemporaryDir> home;
    // Shared with the window; tests change addresses, unpublished or failAt before opening a
    // window or while it is open.
    std::shared_ptr<RecordingTransport> transport;

    std::filesystem::path SettingsFile() const
    {
        // The window's routing file is expected at XDG_DATA_HOME/Lattix/settings.xml, and init
        // points XDG_DATA_HOME at home.
        return std::filesystem::path(home->path().toStdString()) / "Lattix" / "settings.xml";
    }

    // The sources of a large studio: 500 cameras, then one more.
    void OfferAStudio()
    {
        // Replaces the default sources entirely, so the menu holds exactly these 501 entries.
        transport->addresses.clear();
        // The numbers are zero-padded to three digits, so k = 7 gives "HOST (Cam 007)".
        for (int k = 1; k <= 500; ++k)
            transport->addresses.push_back(QStringLiteral("HOST (Cam %1)").arg(k, 3, 10, QChar(u'0')).toStdString());
        // Appended last, at index 500, which TheKeyboardKeepsTheSelectedSourceInView expects Up to
        // reach on a fresh menu.
        transport->addresses.push_back("STUDIO (Last)");
    }

    std::unique_ptr<MainWindow> Open()
    {
        // Creating the window already creates the eight outputs through the transport.
        auto window = std::make_unique<MainWindow>(transport);
        // Showing it lays out the buttons, so the geometry, visibility and grab checks see real
        // sizes.
        window->show();
        return window;
    }

private slots:
    void initTestCase()
    {
        // The library's log and shared settings go below HOME; keep them out of the user's.
        QVERIFY(libraryHome.isValid());
        // Set before any window or library call of the tests, and only for this process.
        qputenv("HOME", libraryHome.path().toUtf8());
    }

    void init()
    {
        home = std::make_unique<QTemporaryDir>();
        QVERIFY(home->isValid());
        // The window reads and writes its routing below this folder, a new one for each test.
        qputenv("XDG_DATA_HOME", home->path().toUtf8());
        transport = std::make_shared<RecordingTransport>();
        // "HOST (Matrix 3)" shares its name with one of the router's outputs, and "STUDIO (A&B)"
        // holds an ampersand, which a menu entry would otherwise take as a shortcut mark.
        transport->addresses = {"HOST (Camera)", "HOST (Matrix 1)", "HOST (Matrix 3)", "STUDIO (A&B)"};
    }

    void FirstRunShowsTheLayoutAndClearsEveryOutput()
    {
        auto window = Open();
        QCOMPARE(window->windowTitle(), QStringLiteral("Lattix"));
        QCOMPARE(window->size(), QSize(860, 550));
        QVERIFY(!window->windowIcon().isNull());
        const QList<QSize> iconSizes = window->windowIcon().availableSizes();
        for (const QSize size : {QSize(16, 16), QSize(32, 32), QSize(64, 64), QSize(128, 128)})
            QVERIFY2(iconSizes.contains(size), qPrintable(QString::number(size.width())));

        QStringList expected;
        for (int k = 1; k <= 8; ++k)
            expected << QStringLiteral("create Matrix %1").arg(k);
        for (int k = 1; k <= 8; ++k)
            expected << QStringLiteral("redirect %1 ").arg(k);
        // With no routing file, every output is routed from an empty input, so each redirect ends
        // in a space with no address after it.
        QCOMPARE(Texts(transport->Take()), expected);

        for (int k = 1; k <= 8; ++k) {
            for (const char* group : {"Input", "Output"}) {
                const QString name = QStringLiteral("%1%2").arg(QLatin1String(group)).arg(k);
                QCOMPARE(Label(*window, name), QString::number(k));
                // The tag is zero-based: Input3 and Output3 carry "2".
                QCOMPARE(Button(*window, name)->property("tag").toString(), QString::number(k - 1));
            }
        }
        // With nothing stored, output 1 is selected and takes input 1, so those two are marked.
        QCOMPARE(LiveButtons(*window), (QStringList{"Input1", "Output1"}));
        QVERIFY(std::filesystem::is_directory(SettingsFile().parent_path()));
        // The folder is made at start, but the file is first written when the window closes.
        QVERIFY(!std::filesystem::exists(SettingsFile()));

        QStringList headings;
        // Headings are the shown labels that are not inside a button; a hidden notice is left out.
        for (QLabel* label : window->findChildren<QLabel*>())
            if (!qobject_cast<QPushButton*>(label->parentWidget()) && label->isVisible())
                headings << label->text();
        // Every output is published, so there is no notice.
        QCOMPARE(headings, (QStringList{"Inputs", "Outputs"}));

        // Two rows of four, inputs above outputs, each button 200 by 80 inside its margin.
        const QRect input1 = Button(*window, "Input1")->geometry();
        const QRect input5 = Button(*window, "Input5")->geometry();
        const QRect output1 = Button(*window, "Output1")->geometry();
        QCOMPARE(Button(*window, "Input4")->geometry().top(), input1.top());
        QVERIFY(input5.top() > input1.top());
        QCOMPARE(input5.left(), input1.left());
        QVERIFY(output1.top() > input5.top());
        // 208 by 88 is the 200 by 80 button plus the 4-unit margin on each side.
        QCOMPARE(input1.size(), QSize(208, 88));
    }

    void OnlyTheMarkedButtonsHaveARedBorder()
    {
        auto window = Open();
        Click(*window, "Output6");
        for (const char* name : {"Input1", "Input2", "Output1", "Output5", "Output6"}) {
            QPushButton* button = Button(*window, name);
            // The border is drawn inside the 4-unit margin: look at the left edge, halfway down.
            const QColor edge = button->grab().toImage().pixelColor(5, button->height() / 2);
            // Red at that point exactly where the button is marked: after the click, Output6 and
            // Input1 are marked, and Output1, Output5 and Input2 are not.
            QCOMPARE(edge == QColor(Qt::red), IsLive(*window, name));
        }
        QCOMPARE(LiveButtons(*window), (QStringList{"Input1", "Output6"}));
    }

    // The theme's face shows inside a marked button, a hovered one, both at once, and a button
    // whose context menu has just closed (its pointer-over state may outlast the menu).
    void MarkedAndHoveredButtonsKeepTheThemesFace()
    {
        auto window = Open();
        const QColor background = window->palette().color(QPalette::Window);
        // Near the top left of the face: inside the red border, away from the centred text.
        const QPoint inside(16, 12);
        // Input3 is neither marked nor hovered, so its colour here is the plain face the others
        // must match.
        const QColor face = FaceColour(*window, "Input3", inside);
        QVERIFY2(face != background, qPrintable(face.name()));

        QCOMPARE(FaceColour(*window, "Input1", inside), face);
        QCOMPARE(FaceColour(*window, "Output1", inside), face);
        // Moving the pointer updates underMouse only once the window is exposed on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        for (const char* name : {"Input2", "Input1"}) {
            // (100, 40) is near the centre of the 208 by 88 button, away from its border.
            QTest::mouseMove(Button(*window, name), QPoint(100, 40));
            QCoreApplication::processEvents();
            QVERIFY(Button(*window, name)->underMouse());
            QVERIFY(Near(FaceColour(*window, name, inside), face));
        }
        QTest::mouseMove(Button(*window, "Input4"), QPoint(100, 40));
        ChooseSource(*window, "Input4", std::nullopt);
        QVERIFY(Near(FaceColour(*window, "Input4", inside), face));

        // The marked button's border is on top of the face, also while the pointer is over it.
        const QImage marked = Button(*window, "Input1")->grab().toImage();
        // (5, 44) is on the left edge halfway down; (104, 5) is on the top edge halfway across.
        QCOMPARE(marked.pixelColor(5, 44), QColor(Qt::red));
        QCOMPARE(marked.pixelColor(104, 5), QColor(Qt::red));
        // Four units further in, at (104, 9), the face shows again, so the border stays thin.
        QVERIFY(marked.pixelColor(104, 9) != QColor(Qt::red));
    }

    void LongNamesAreElidedAndTheFullNameIsTheTip()
    {
        const QString longName = QStringLiteral("VM (Studio Camera Wide Shot Number Twelve Left Side Long)");
        transport->addresses = {longName.toStdString()};
        auto window = Open();
        ChooseSource(*window, "Input2", longName);
        QPushButton* button = Button(*window, "Input2");
        QCOMPARE(button->toolTip(), longName);
        const QStringList lines = Label(*window, "Input2").split(QStringLiteral("\r\n"));
        // The label holds the input number, the machine name, and the source name elided with an
        // ellipsis (U+2026).
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.mid(0, 2), (QStringList{"2", "VM"}));
        QVERIFY2(lines[2].startsWith(QStringLiteral("Studio Camera")) && lines[2].endsWith(QChar(0x2026)),
                 qPrintable(lines[2]));
        QLabel* text = button->findChild<QLabel*>();
        for (const QString& line : lines)
            QVERIFY2(text->fontMetrics().horizontalAdvance(line) <= text->contentsRect().width(), qPrintable(line));
        // The text stays inside the face: nothing is drawn on the margin beside it.
        QVERIFY(text->geometry().left() >= 4 + 4 && text->geometry().right() < button->width() - 8);

        // An input without a source has no tip.
        QCOMPARE(Button(*window, "Input3")->toolTip(), QString());
    }

    // A stored name of megabytes, of one line or of a million: the routing keeps it whole, in the
    // window's one copy; the label and the tip hold only its first lines, cut and elided.
    void AHugeStoredNameIsShownCutShort_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("one line") << QByteArray("x");
        QTest::newRow("lines ending in CR LF") << QByteArray("ab\r\n");
        QTest::newRow("lines ending in LF") << QByteArray("abc\n");
    }

    void AHugeStoredNameIsShownCutShort()
    {
        QFETCH(QByteArray, line);
        // The name grows past 5 MiB; with "ab\r\n" that is about 1.3 million lines.
        std::string huge = "HOST (";
        while (huge.size() < 5 * 1024 * 1024)
            huge += line.toStdString();
        huge += ")";
        {
            std::filesystem::create_directories(SettingsFile().parent_path());
            libvyrnet::VyrSettings file(SettingsFile().string());
            file.SetString("InputAddress1", huge);
            file.Save();
        }
        auto window = Open();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // Index 8 is the first redirect after the eight creates; output 1 gets the whole name,
        // unchanged.
        QVERIFY(transport->Take().at(8) == "redirect 1 " + huge);
        // All eight outputs take input 1, and each redirect was handed the same copy.
        QCOMPARE(transport->redirectBuffers.size(), std::size_t(1));

        const QStringList lines = CheckFitsItsButton(*window, "Input1");
        QCOMPARE(lines.mid(0, 2), (QStringList{"1", "HOST"}));
        QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.last()));
        const QStringList tip = Button(*window, "Input1")->toolTip().split(u'\n');
        // The tip holds at most 16 lines of at most 301 characters each, however many lines the
        // name has.
        QVERIFY(tip.size() <= 16);
        // left(2) of "x" is "x", so the first tip line starts "HOST (x", "HOST (ab" or "HOST (ab"
        // for the three rows.
        QVERIFY(tip.first().startsWith(QStringLiteral("HOST (") + QString::fromLatin1(line.left(2))));
        for (const QString& tipLine : tip)
            QVERIFY(tipLine.size() <= 301);
    }

    // A line break inside a name starts a line of the label, and the label keeps to the lines its
    // button has room for: what is left out is marked with an ellipsis, never drawn outside.
    void ANameWithLineBreaksStaysInsideItsButton_data()
    {
        QTest::addColumn<QString>("fullName");
        QTest::addColumn<QString>("tip");
        // CR, CR LF and the line separator all appear in the tip as a single LF.
        const QString tip = QStringLiteral("VM (Studio\nCamera)");
        QTest::newRow("LF") << QStringLiteral("VM (Studio\nCamera)") << tip;
        QTest::newRow("CR LF") << QStringLiteral("VM (Studio\r\nCamera)") << tip;
        QTest::newRow("CR") << QStringLiteral("VM (Studio\rCamera)") << tip;
        QTest::newRow("line separator") << QStringLiteral("VM (Studio\u2028Camera)") << tip;
        // A break inside the machine name stays where it is in the tip.
        QTest::newRow("in the machine name") << QStringLiteral("VM\nB (Camera)") << QStringLiteral("VM\nB (Camera)");
    }

    void ANameWithLineBreaksStaysInsideItsButton()
    {
        QFETCH(QString, fullName);
        QFETCH(QString, tip);
        transport->addresses = {fullName.toStdString()};
        auto window = Open();
        ChooseSource(*window, "Input2", fullName);
        const QStringList lines = CheckFitsItsButton(*window, "Input2");
        // The number line, then as many lines as fit, the last one ending in an ellipsis.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.first(), QStringLiteral("2"));
        QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.last()));
        QCOMPARE(Button(*window, "Input2")->toolTip(), tip);
    }

    // Shift+F10 and the Menu key open an input's menu as a right click does; F10 alone does not.
    void TheKeyboardOpensAnInputsMenu_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("opens");
        QTest::newRow("Shift+F10") << int(Qt::Key_F10) << int(Qt::ShiftModifier) << true;
        QTest::newRow("Menu key") << int(Qt::Key_Menu) << int(Qt::NoModifier) << true;
        QTest::newRow("F10 alone") << int(Qt::Key_F10) << int(Qt::NoModifier) << false;
    }

    void TheKeyboardOpensAnInputsMenu()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, opens);
        auto window = Open();
        QTest::keyClick(Button(*window, "Input5"), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // The sources menu is a single child named "sourcesMenu", reused for each input.
        auto* menu = window->findChild<QMenu*>(QStringLiteral("sourcesMenu"));
        QCOMPARE(menu->isVisible(), opens);
        if (!opens)
            return;
        PickFromMenu(*window, QStringLiteral("HOST (Camera)"));
        // The chosen source is split into its machine name and its source name on separate lines.
        QCOMPARE(Label(*window, "Input5"), QStringLiteral("5\r\nHOST\r\nCamera"));
    }

    // With hundreds of sources the menu keeps its order in one column on the screen and scrolls:
    // its last entry is chosen with the mouse like any other.
    void EverySourceOfAStudioCanBeChosen()
    {
        OfferAStudio();
        QStringList expected;
        for (const std::string& name : transport->addresses)
            expected << QString::fromStdString(name);
        auto window = Open();
        // The menu lists all 501 sources in the transport's order.
        QCOMPARE(MenuEntries(*window, "Input3"), expected);

        ChooseSource(*window, "Input3", QStringLiteral("STUDIO (Last)"));
        QCOMPARE(Label(*window, "Input3"), QStringLiteral("3\r\nSTUDIO\r\nLast"));
        auto* menu = window->findChild<QMenu*>(QStringLiteral("sourcesMenu"));
        QVERIFY(window->screen()->availableGeometry().contains(menu->geometry()));
        // All entries share one left edge, so the menu kept a single column rather than wrapping
        // into more.
        QCOMPARE(menu->actionGeometry(menu->actions().constLast()).left(),
                 menu->actionGeometry(menu->actions().constFirst()).left());
    }

    // The wheel scrolls the menu as Qt's lists scroll: the system's number of lines a notch, and a
    // finer wheel's part-notches add up.
    void TheWheelScrollsTheMenuAsListsDo()
    {
        OfferAStudio();
        auto window = Open();
        QMenu* menu = OpenMenu(*window, "Input3");
        const int linesBefore = QApplication::wheelScrollLines();
        // The guard restores the system's setting even when a QCOMPARE below returns early.
        auto restore = qScopeGuard([&] { QApplication::setWheelScrollLines(linesBefore); });
        QCOMPARE(FirstShownEntry(*menu), 0);

        // A notch is 120 and a negative delta scrolls down: at 3 lines a notch the first shown
        // entry goes from 0 to 3.
        QApplication::setWheelScrollLines(3);
        TurnWheel(*menu, -120);
        QCOMPARE(FirstShownEntry(*menu), 3);
        QApplication::setWheelScrollLines(5);
        // At 5 lines a notch: 3 + 5 = 8.
        TurnWheel(*menu, -120);
        QCOMPARE(FirstShownEntry(*menu), 8);
        TurnWheel(*menu, -60);
        // Two half notches of -60 add up to one notch: 8 + 5 = 13.
        TurnWheel(*menu, -60);
        QCOMPARE(FirstShownEntry(*menu), 13);
        // A positive notch scrolls back up: 13 - 5 = 8.
        TurnWheel(*menu, 120);
        QCOMPARE(FirstShownEntry(*menu), 8);
        menu->hide();
    }

    // The entry that the keyboard selects is scrolled into view: the last one with Up on a fresh
    // menu, and the next one after the wheel has scrolled the selected one away.
    void TheKeyboardKeepsTheSelectedSourceInView_data()
    {
        QTest::addColumn<int>("downsBefore");
        QTest::addColumn<int>("notches");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("selected");
        // Up on a fresh menu wraps round to the last entry, index 500.
        QTest::newRow("Up on a fresh menu") << 0 << 0 << int(Qt::Key_Up) << 500;
        // The first Down selects index 0; 40 notches scroll it far out of view; the next Down
        // selects index 1 and must bring it back.
        QTest::newRow("Down after the wheel") << 1 << 40 << int(Qt::Key_Down) << 1;
        // Three Downs select index 2; after the wheel, Up selects index 1.
        QTest::newRow("Up after the wheel") << 3 << 40 << int(Qt::Key_Up) << 1;
    }

    void TheKeyboardKeepsTheSelectedSourceInView()
    {
        QFETCH(int, downsBefore);
        QFETCH(int, notches);
        QFETCH(int, key);
        QFETCH(int, selected);
        OfferAStudio();
        auto window = Open();
        QMenu* menu = OpenMenu(*window, "Input3");
        for (int press = 0; press < downsBefore; ++press)
            QTest::keyClick(menu, Qt::Key_Down);
        for (int notch = 0; notch < notches; ++notch)
            TurnWheel(*menu, -120);
        QTest::keyClick(menu, Qt::Key(key));

        // The selected entry is the menu's active action, found by its index.
        QCOMPARE(menu->actions().indexOf(menu->activeAction()), selected);
        QVERIFY(IsShown(*menu, menu->activeAction()));
        QTest::keyClick(menu, Qt::Key_Return);
        // The camera numbers start at 1, so index 1 is "HOST (Cam 002)".
        QCOMPARE(Label(*window, "Input3"), selected == 500 ? QStringLiteral("3\r\nSTUDIO\r\nLast")
                                                           : QStringLiteral("3\r\nHOST\r\nCam %1").arg(selected + 1, 3, 10, QChar(u'0')));
    }

    void OutputsThatAreNotPublishedAreNamedInTheWindow_data()
    {
        QTest::addColumn<QList<int>>("refused");
        QTest::newRow("one") << QList<int>{3};
        QTest::newRow("all (a second router on this machine)") << QList<int>{1, 2, 3, 4, 5, 6, 7, 8};
    }

    void OutputsThatAreNotPublishedAreNamedInTheWindow()
    {
        QFETCH(QList<int>, refused);
        // unpublished is keyed by output number, 1 to 8, with the reason as text.
        for (int k : refused)
            transport->unpublished[k] = "name taken by another program on this machine";
        auto window = Open();
        auto* notice = window->findChild<QLabel*>(QStringLiteral("NotPublished"));
        QVERIFY(notice);
        QVERIFY(notice->isVisible());
        for (int k = 1; k <= 8; ++k)
            QCOMPARE(notice->text().contains(QStringLiteral("Matrix %1").arg(k)), refused.contains(k));
        QVERIFY(notice->text().contains(QStringLiteral("name taken by another program on this machine")));
        // The whole notice is inside the window, which grows to hold it when it must.
        QVERIFY(window->rect().contains(notice->geometry()));
        // The notice is at least as tall as its wrapped text needs, so no line is cut off.
        QVERIFY(notice->height() >= notice->heightForWidth(notice->width()));
        // The window works as before.
        Click(*window, "Output2");
        QCOMPARE(LiveButtons(*window), (QStringList{"Input1", "Output2"}));
    }

    // The discovery service stops and starts again while the window is open.
    void TheNoticeFollowsThePublishingStateAndSaysWhy()
    {
        auto window = Open();
        auto* notice = window->findChild<QLabel*>(QStringLiteral("NotPublished"));
        QVERIFY(notice && !notice->isVisible());

        const std::string noDaemon = "no DNS-SD service is running: start avahi-daemon";
        // Outputs with the same reason are listed together before that reason, and output 5's own
        // reason gets a sentence of its own.
        for (int k = 1; k <= 8; ++k)
            transport->unpublished[k] = noDaemon;
        transport->unpublished[5] = "name taken on the network";
        // The window notices the change only after some delay, so the check retries for up to
        // three seconds.
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 3000);
        QCOMPARE(notice->text(), QStringLiteral("Not published, so other programs cannot find them. Matrix 1, Matrix 2, "
                                                "Matrix 3, Matrix 4, Matrix 6, Matrix 7, Matrix 8: no DNS-SD service is "
                                                "running: start avahi-daemon. Matrix 5: name taken on the network. The "
                                                "log has the details."));

        transport->unpublished.clear();
        QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible(), 3000);
    }

    void TheWindowShrinksBackWhenTheNoticeGoesUnlessTheUserResizedIt_data()
    {
        QTest::addColumn<QSize>("userSize");
        QTest::newRow("not resized") << QSize();
        QTest::newRow("resized by the user") << QSize(1000, 760);
    }

    void TheWindowShrinksBackWhenTheNoticeGoesUnlessTheUserResizedIt()
    {
        QFETCH(QSize, userSize);
        auto window = Open();
        auto* notice = window->findChild<QLabel*>(QStringLiteral("NotPublished"));
        QVERIFY(notice && !notice->isVisible());
        const QSize before = window->size();

        // A reason of its own for each output: a notice of many lines, taller than the window's room.
        for (int k = 1; k <= 8; ++k)
            transport->unpublished[k] =
                ("the DNS-SD service refused it: " + QStringLiteral("a long reason %1, ").arg(k).repeated(4)).toStdString();
        QTRY_VERIFY_WITH_TIMEOUT(notice->isVisible(), 3000);
        // The window grew to hold every line of the notice.
        QVERIFY(window->height() > before.height());
        QVERIFY(notice->height() >= notice->heightForWidth(notice->width()));
        QVERIFY(window->rect().contains(notice->geometry()));
        if (userSize.isValid())
            window->resize(userSize);
        const QSize shown = window->size();

        transport->unpublished.clear();
        QTRY_VERIFY_WITH_TIMEOUT(!notice->isVisible(), 3000);
        // The window goes back to its size from before the notice only if the user did not resize
        // it.
        QCOMPARE(window->size(), userSize.isValid() ? shown : before);
    }

    void ClicksRouteTheSelectedOutput()
    {
        auto window = Open();
        ChooseSource(*window, "Input2", QStringLiteral("HOST (Camera)"));
        ChooseSource(*window, "Input3", QStringLiteral("HOST (Camera)"));
        // Drops the calls made while choosing the sources.
        transport->Take();

        Click(*window, "Output4");
        QCOMPARE(LiveButtons(*window), (QStringList{"Input1", "Output4"}));
        // Selecting an output only moves the marks; it sends nothing.
        QVERIFY(transport->Take().empty());

        Click(*window, "Input2");
        QCOMPARE(Texts(transport->Take()), QStringList{"redirect 4 HOST (Camera)"});
        QCOMPARE(LiveButtons(*window), (QStringList{"Input2", "Output4"}));

        // The input already routed, and another input holding the same source, send nothing.
        Click(*window, "Input2");
        Click(*window, "Input3");
        QVERIFY(transport->Take().empty());
        QCOMPARE(LiveButtons(*window), (QStringList{"Input3", "Output4"}));

        Click(*window, "Input1");
        // Input 1 has no source, so output 4 is redirected to an empty address.
        QCOMPARE(Texts(transport->Take()), QStringList{"redirect 4 "});

        Click(*window, "Output1");
        QCOMPARE(LiveButtons(*window), (QStringList{"Input1", "Output1"}));
        // Selecting output 1 marks input 1, where it is still routed.
        QVERIFY(transport->Take().empty());
    }

    void AssigningASourceRedirectsEveryOutputOfThatInput()
    {
        auto window = Open();
        Click(*window, "Output2");
        Click(*window, "Input6");
        Click(*window, "Output5");
        Click(*window, "Input6");
        // Outputs 2 and 5 now both take input 6.
        QVERIFY(!transport->Take().empty());

        ChooseSource(*window, "Input6", QStringLiteral("STUDIO (A&B)"));
        // Only the outputs on input 6 are redirected, in output order; the label shows the
        // source's two parts.
        QCOMPARE(Texts(transport->Take()), (QStringList{"redirect 2 STUDIO (A&B)", "redirect 5 STUDIO (A&B)"}));
        QCOMPARE(Label(*window, "Input6"), QStringLiteral("6\r\nSTUDIO\r\nA&B"));
        QCOMPARE(Label(*window, "Input1"), QStringLiteral("1"));
    }

    void TheMenuOffersTheRoutersOwnOutputs()
    {
        auto window = Open();
        transport->Take();
        QCOMPARE(MenuEntries(*window, "Input1"),
                 (QStringList{"HOST (Camera)", "HOST (Matrix 1)", "HOST (Matrix 3)", "STUDIO (A&B)"}));
        auto* menu = window->findChild<QMenu*>(QStringLiteral("sourcesMenu"));
        // The entry's text doubles the ampersand, so the menu shows it literally instead of as a
        // shortcut mark.
        QCOMPARE(menu->actions().last()->text(), QStringLiteral("STUDIO (A&&B)"));
        QVERIFY(transport->Take().empty());
        QCOMPARE(Label(*window, "Input1"), QStringLiteral("1"));

        // Every output takes input 1: output 3 is told its own name (no redirect), the rest follow it.
        ChooseSource(*window, "Input1", QStringLiteral("HOST (Matrix 3)"));
        QStringList expected;
        for (int k = 1; k <= 8; ++k)
            expected << QStringLiteral("redirect %1 HOST (Matrix 3)").arg(k);
        QCOMPARE(Texts(transport->Take()), expected);

        // The list is read at every opening.
        transport->addresses = {"OTHER (Feed)"};
        // The new list shows at the next opening without any other step.
        QCOMPARE(MenuEntries(*window, "Input8"), QStringList{"OTHER (Feed)"});
        transport->addresses.clear();
        // An empty source list gives a menu with no entries.
        QVERIFY(MenuEntries(*window, "Input8").isEmpty());
    }

    void TheRoutingIsKeptAcrossRuns()
    {
        {
            auto window = Open();
            ChooseSource(*window, "Input2", QStringLiteral("HOST (Camera)"));
            Click(*window, "Output1");
            Click(*window, "Input2");
            Click(*window, "Output3");
            Click(*window, "Input8");
            transport->Take();
            // Closing disposes the eight outputs and writes the routing file.
            window->close();
            QStringList expected;
            for (int k = 1; k <= 8; ++k)
                expected << QStringLiteral("dispose %1").arg(k);
            QCOMPARE(Texts(transport->Take()), expected);

            // The outputs are gone: clicks still remark and relabel but send nothing.
            Click(*window, "Input2");
            QCOMPARE(LiveButtons(*window), (QStringList{"Input2", "Output3"}));
            QVERIFY(transport->Take().empty());
        }

        // A new file lists the sixteen keys in their written order.
        std::ifstream file(SettingsFile());
        // Reads the whole file, to check the order of its keys as text.
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::size_t previous = 0;
        for (int k = 1; k <= 8; ++k)
            for (const std::string key : {"InputAddress", "SelectedInput"}) {
                const std::size_t at = text.find("<" + key + std::to_string(k) + ">");
                // Each key must come at or after the previous one: InputAddress1, SelectedInput1,
                // InputAddress2 and so on.
                QVERIFY2(at != std::string::npos && at >= previous, (key + std::to_string(k)).c_str());
                previous = at;
            }

        libvyrnet::VyrSettings stored(SettingsFile().string());
        QCOMPARE(stored.GetString("InputAddress2", "?"), std::string("HOST (Camera)"));
        QCOMPARE(stored.GetString("InputAddress1", "?"), std::string());
        // SelectedInput is stored zero-based: output 1 on input 2 is 1, output 3 on input 8 is 7,
        // and output 2, left on input 1, is 0.
        QCOMPARE(stored.GetInteger("SelectedInput1", -1), 1);
        QCOMPARE(stored.GetInteger("SelectedInput3", -1), 7);
        QCOMPARE(stored.GetInteger("SelectedInput2", -1), 0);

        // A fresh transport stands for the next run of the program.
        transport = std::make_shared<RecordingTransport>();
        auto window = Open();
        QStringList expected;
        for (int k = 1; k <= 8; ++k)
            expected << QStringLiteral("create Matrix %1").arg(k);
        // Only output 1 takes input 2, which holds HOST (Camera); every other output is on an
        // input without a source.
        expected << "redirect 1 HOST (Camera)";
        for (int k = 2; k <= 8; ++k)
            expected << QStringLiteral("redirect %1 ").arg(k);
        QCOMPARE(Texts(transport->Take()), expected);
        QCOMPARE(Label(*window, "Input2"), QStringLiteral("2\r\nHOST\r\nCamera"));
        QCOMPARE(LiveButtons(*window), (QStringList{"Input2", "Output1"}));
        Click(*window, "Output3");
        QCOMPARE(LiveButtons(*window), (QStringList{"Input8", "Output3"}));
    }

    void ASelectedInputOutOfRangeTakesInputOne()
    {
        {
            std::filesystem::create_directories(SettingsFile().parent_path());
            libvyrnet::VyrSettings file(SettingsFile().string());
            file.SetString("InputAddress1", "HOST (Camera)");
            // 12, -3, a non-number and INT_MAX all fall outside inputs 1 to 8, so outputs 1 to 4
            // each take input 1, which holds HOST (Camera).
            file.SetString("SelectedInput1", "12");
            file.SetString("SelectedInput2", "-3");
            file.SetString("SelectedInput3", "many");
            file.SetString("SelectedInput4", "2147483647");
            file.Save();
        }
        auto window = Open();
        QStringList expected;
        for (int k = 1; k <= 8; ++k)
            expected << QStringLiteral("create Matrix %1").arg(k);
        for (int k = 1; k <= 8; ++k)
            expected << QStringLiteral("redirect %1 HOST (Camera)").arg(k);
        QCOMPARE(Texts(transport->Take()), expected);
        QCOMPARE(LiveButtons(*window), (QStringList{"Input1", "Output1"}));

        for (const char* output : {"Output2", "Output3", "Output4"}) {
            Click(*window, output);
            QCOMPARE(LiveButtons(*window), (QStringList{"Input1", output}));
        }
        Click(*window, "Input5");
        // Output 4 is selected, and input 5 has no source, so it is redirected to an empty
        // address.
        QCOMPARE(Texts(transport->Take()), QStringList{"redirect 4 "});
    }

    void ASettingsFolderThatCannotBeMadeLeavesTheWindowUsable()
    {
        // A plain file takes the folder's path, so the folder cannot be made.
        std::ofstream(SettingsFile().parent_path()) << "a file where the folder belongs";
        auto window = Open();
        QStringList expected;
        for (int k = 1; k <= 8; ++k)
            expected << QStringLiteral("create Matrix %1").arg(k);
        // Nothing could be loaded, so no redirects follow the eight creates.
        QCOMPARE(Texts(transport->Take()), expected);
        QCOMPARE(LiveButtons(*window), (QStringList{"Input1", "Output1"}));

        // Nothing was loaded, so an output is first redirected when its input gets a source.
        Click(*window, "Output2");
        QVERIFY(transport->Take().empty());
        ChooseSource(*window, "Input1", QStringLiteral("HOST (Camera)"));
        expected.clear();
        for (int k = 1; k <= 8; ++k)
            expected << QStringLiteral("redirect %1 HOST (Camera)").arg(k);
        QCOMPARE(Texts(transport->Take()), expected);

        window->close();
        // The eight outputs are still disposed on closing, though the routing cannot be written.
        QCOMPARE(transport->Take().size(), std::size_t(8));
        // The file standing in the folder's place is left as it was.
        QVERIFY(std::filesystem::is_regular_file(SettingsFile().parent_path()));
    }

    void AnOutputThatCannotBePublishedWithdrawsTheOthers()
    {
        // The fifth create throws, so the constructor fails after four outputs exist.
        transport->failAt = 5;
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, MainWindow window(transport));
        // The four outputs already created are disposed before the exception leaves the
        // constructor.
        QCOMPARE(Texts(transport->Take()), (QStringList{"create Matrix 1", "create Matrix 2", "create Matrix 3",
                                                        "create Matrix 4", "dispose 1", "dispose 2", "dispose 3",
                                                        "dispose 4"}));
        // created counts the attempt that threw as well, five, though only four creates were
        // recorded.
        QCOMPARE(transport->created, 5);
    }
};

int main(int argc, char** argv) { return RunWindowTests<MainWindowTest>(argc, argv); }
#include "MainWindowTest.moc"
