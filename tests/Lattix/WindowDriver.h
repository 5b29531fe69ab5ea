#pragma once

#include <QString>
#include <QStringList>

#include <optional>

class QAction;
class QMenu;
class QPushButton;
class QWidget;

// Drives the router window the way a user does: clicks, right-clicks and menu choices.
namespace WindowDriver {

QPushButton* Button(QWidget& window, const QString& name);
QString Label(QWidget& window, const QString& name);
bool IsLive(QWidget& window, const QString& name);
// The names of the buttons that carry the "Live" mark, inputs first.
QStringList LiveButtons(QWidget& window);
void Click(QWidget& window, const QString& name);
// Right-clicks an input; returns its menu, open.
QMenu* OpenMenu(QWidget& window, const QString& input);
// Right-clicks an input, then picks the menu entry with this full name (or none: the menu closes).
void ChooseSource(QWidget& window, const QString& input, const std::optional<QString>& fullName);
// Picks the entry with this full name from the open menu with the mouse, scrolling to it with the
// wheel where it must (or picks none: the menu closes).
void PickFromMenu(QWidget& window, const std::optional<QString>& fullName);
// The full names the input's menu offers when it opens.
QStringList MenuEntries(QWidget& window, const QString& input);
// Whether the menu shows the entry whole, clear of its frame and scroll arrows.
bool IsShown(QMenu& menu, QAction* entry);
// The index of the first entry shown whole, or -1.
qsizetype FirstShownEntry(QMenu& menu);
// Turns the mouse wheel over the menu by this angle, in eighths of a degree (a notch is 120; a
// negative angle turns towards the user, to later entries).
void TurnWheel(QMenu& menu, int angle);

} // namespace WindowDriver
