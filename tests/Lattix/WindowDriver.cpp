/*
 * Drives the router window in tests the way a user would. Buttons are found by object name, and a
 * button's label and "Live" mark are read from its child label and its "class" property. An
 * input's sources menu opens when a context-menu event is sent to its button, and it is then
 * fetched by the object name "sourcesMenu". Picking an entry matches each action's data against
 * the full name, turns the wheel until that entry is clickable, clicks its centre, then hides the
 * menu.
 */
#include "WindowDriver.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QWheelEvent>
#include <QtTest>

namespace WindowDriver {

namespace {

QMenu* SourcesMenu(QWidget& window)
{
    return window.findChild<QMenu*>(QStringLiteral("sourcesMenu"));
}

// Where the menu's entries can be clicked: inside its frame, clear of the scroll arrow at either end
// that has entries beyond it.
QRect ClickableArea(QMenu& menu)
{
    // The frame is taken off both ends of the menu. Arrow space is taken off only at an end where
    // an entry overflows: the first entry starting above the area, or the last one ending below
    // it.
    const int frame = menu.style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, &menu);
    const int arrow = menu.style()->pixelMetric(QStyle::PM_MenuScrollerHeight, nullptr, &menu);
    QRect area = menu.rect().adjusted(0, frame, 0, -frame);
    if (menu.actionGeometry(menu.actions().constFirst()).top() < area.top())
        area.setTop(area.top() + arrow);
    if (menu.actionGeometry(menu.actions().constLast()).bottom() > area.bottom())
        area.setBottom(area.bottom() - arrow);
    return area;
}

// Turns the mouse wheel over the menu until the entry can be clicked, then clicks it, as a user does.
void ClickEntry(QMenu& menu, QAction* entry)
{
    // Each turn is one notch of -120, towards later entries. The loop stops at the first turn that
    // brings the entry wholly inside the clickable area.
    for (qsizetype turns = 0; !IsShown(menu, entry); ++turns) {
        // An entry still hidden after more turns than the menu has entries fails the test,
        // reporting the entry's text.
        QVERIFY2(turns <= menu.actions().size(), qPrintable(entry->text()));
        TurnWheel(menu, -120);
    }
    QTest::mouseClick(&menu, Qt::LeftButton, Qt::NoModifier, menu.actionGeometry(entry).center());
}

} // namespace

bool IsShown(QMenu& menu, QAction* entry)
{
    return ClickableArea(menu).contains(menu.actionGeometry(entry));
}

qsizetype FirstShownEntry(QMenu& menu)
{
    const QList<QAction*> entries = menu.actions();
    for (qsizetype i = 0; i < entries.size(); ++i)
        if (IsShown(menu, entries[i]))
            return i;
    // -1 means no entry lies wholly inside the clickable area, for example when the menu has no
    // room for any whole row.
    return -1;
}

void TurnWheel(QMenu& menu, int angle)
{
    const QPointF centre = QRectF(menu.rect()).center();
    QWheelEvent wheel(centre, menu.mapToGlobal(centre), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(&menu, &wheel);
}

QPushButton* Button(QWidget& window, const QString& name)
{
    auto* button = window.findChild<QPushButton*>(name);
    if (!button)
        qFatal("no button %s", qPrintable(name));
    return button;
}

QString Label(QWidget& window, const QString& name)
{
    // The text comes from the first QLabel found under the button.
    return Button(window, name)->findChild<QLabel*>()->text();
}

bool IsLive(QWidget& window, const QString& name)
{
    // "class" holds space-separated words, so only the whole word "Live" counts; a word like
    // "Lively" does not.
    return Button(window, name)->property("class").toString().split(u' ').contains(QStringLiteral("Live"));
}

QStringList LiveButtons(QWidget& window)
{
    QStringList live;
    // Names run Input1..Input8, then Output1..Output8. Button stops the run with a fatal error if
    // any of them is missing.
    for (const char* group : {"Input", "Output"})
        for (int k = 1; k <= 8; ++k) {
            const QString name = QStringLiteral("%1%2").arg(QLatin1String(group)).arg(k);
            if (IsLive(window, name))
                live << name;
        }
    return live;
}

void Click(QWidget& window, const QString& name)
{
    QTest::mouseClick(Button(window, name), Qt::LeftButton);
}

QMenu* OpenMenu(QWidget& window, const QString& input)
{
    QPushButton* button = Button(window, input);
    // The global position is the button's own point (10, 10), so the menu opens where a
    // right-click there would open it.
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(10, 10), button->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(button, &request);
    return SourcesMenu(window);
}

void ChooseSource(QWidget& window, const QString& input, const std::optional<QString>& fullName)
{
    OpenMenu(window, input);
    PickFromMenu(window, fullName);
}

void PickFromMenu(QWidget& window, const std::optional<QString>& fullName)
{
    QMenu* menu = SourcesMenu(window);
    QVERIFY(menu);
    QVERIFY(menu->isVisible());
    if (fullName) {
        QAction* chosen = nullptr;
        for (QAction* item : menu->actions())
            if (item->data().toString() == *fullName)
                chosen = item;
        QVERIFY2(chosen, qPrintable(*fullName));
        ClickEntry(*menu, chosen);
    }
    // The menu is hidden whether or not an entry was clicked.
    menu->hide();
}

QStringList MenuEntries(QWidget& window, const QString& input)
{
    // With no name chosen, the menu opens and closes at once. Its actions can still be read after
    // it hides.
    ChooseSource(window, input, std::nullopt);
    QStringList entries;
    for (QAction* item : SourcesMenu(window)->actions())
        entries << item->data().toString();
    return entries;
}

} // namespace WindowDriver
