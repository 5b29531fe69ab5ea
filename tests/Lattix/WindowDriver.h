#pragma once

#include <QString>
#include <QStringList>

#include <optional>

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
// Right-clicks an input, then picks the menu entry with this full name (or none: the menu closes).
void ChooseSource(QWidget& window, const QString& input, const std::optional<QString>& fullName);
// Picks the entry with this full name from the open menu with the mouse, scrolling to it with the
// wheel where it must (or picks none: the menu closes).
void PickFromMenu(QWidget& window, const std::optional<QString>& fullName);
// The full names the input's menu offers when it opens.
QStringList MenuEntries(QWidget& window, const QString& input);

} // namespace WindowDriver
