#include "WindowDriver.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

namespace WindowDriver {

namespace {

QMenu* SourcesMenu(QWidget& window)
{
    return window.findChild<QMenu*>(QStringLiteral("sourcesMenu"));
}

} // namespace

QPushButton* Button(QWidget& window, const QString& name)
{
    auto* button = window.findChild<QPushButton*>(name);
    if (!button)
        qFatal("no button %s", qPrintable(name));
    return button;
}

QString Label(QWidget& window, const QString& name)
{
    return Button(window, name)->findChild<QLabel*>()->text();
}

bool IsLive(QWidget& window, const QString& name)
{
    return Button(window, name)->property("class").toString().split(u' ').contains(QStringLiteral("Live"));
}

QStringList LiveButtons(QWidget& window)
{
    QStringList live;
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

void ChooseSource(QWidget& window, const QString& input, const std::optional<QString>& fullName)
{
    QPushButton* button = Button(window, input);
    QContextMenuEvent request(QContextMenuEvent::Mouse, QPoint(10, 10), button->mapToGlobal(QPoint(10, 10)));
    QApplication::sendEvent(button, &request);
    QMenu* menu = SourcesMenu(window);
    QVERIFY(menu);
    QVERIFY(menu->isVisible());
    if (fullName) {
        QAction* chosen = nullptr;
        for (QAction* item : menu->actions())
            if (item->data().toString() == *fullName)
                chosen = item;
        QVERIFY2(chosen, qPrintable(*fullName));
        chosen->trigger();
    }
    menu->hide();
}

QStringList MenuEntries(QWidget& window, const QString& input)
{
    ChooseSource(window, input, std::nullopt);
    QStringList entries;
    for (QAction* item : SourcesMenu(window)->actions())
        entries << item->data().toString();
    return entries;
}

} // namespace WindowDriver
