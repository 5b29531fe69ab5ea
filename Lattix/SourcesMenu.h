#pragma once

#include <QMenu>

class QKeyEvent;
class QWheelEvent;

namespace Lattix {

// The menu of sources that the input buttons share. With hundreds of sources it scrolls, as Qt's
// lists do: the wheel moves QApplication::wheelScrollLines entries a notch (a finer wheel, part of
// that), and the entry that the keyboard selects is always scrolled into view.
class SourcesMenu : public QMenu {
    Q_OBJECT

public:
    explicit SourcesMenu(QWidget* parent = nullptr);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Scrolls by this many entries, towards the end for a positive count, as far as the menu goes.
    void ScrollEntries(int count);
    void ShowActiveEntry();
    // Where entries can be seen: inside the frame, clear of the scroll arrow at either end that has
    // entries beyond it.
    QRect ShownArea() const;

    // The part of an entry that the wheel has turned beyond whole entries, with its direction.
    qreal pendingEntries = 0;
};

} // namespace Lattix
