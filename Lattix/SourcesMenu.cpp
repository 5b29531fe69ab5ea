#include "SourcesMenu.h"

#include <QApplication>
#include <QKeyEvent>
#include <QStyle>
#include <QWheelEvent>

#include <cmath>
#include <cstdlib>

namespace Lattix {

namespace {

// The angle of one notch of a common mouse wheel, in eighths of a degree.
constexpr qreal Notch = 120;

} // namespace

SourcesMenu::SourcesMenu(QWidget* parent) : QMenu(parent) {}

void SourcesMenu::wheelEvent(QWheelEvent* event)
{
    if (!rect().contains(event->position().toPoint()))
        return;
    // Upwards (a positive angle) shows earlier entries.
    const qreal entries = -event->angleDelta().y() / Notch * QApplication::wheelScrollLines();
    // A turn the other way drops what is left of the last one, as Qt's scroll bars do.
    if (entries * pendingEntries < 0)
        pendingEntries = 0;
    pendingEntries += entries;
    const int whole = static_cast<int>(std::trunc(pendingEntries));
    pendingEntries -= whole;
    ScrollEntries(whole);
    event->accept();
}

void SourcesMenu::keyPressEvent(QKeyEvent* event)
{
    QMenu::keyPressEvent(event);
    if (isVisible())
        ShowActiveEntry();
}

void SourcesMenu::ScrollEntries(int count)
{
    // Qt's menu scrolls by one entry for each wheel event, whatever its angle.
    const QPointF centre = QRectF(rect()).center();
    QWheelEvent step(centre, mapToGlobal(centre), QPoint(), QPoint(0, count > 0 ? -int(Notch) : int(Notch)),
                     Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    for (int i = 0; i < std::abs(count); ++i)
        QMenu::wheelEvent(&step);
}

void SourcesMenu::ShowActiveEntry()
{
    QAction* active = activeAction();
    if (!active)
        return;
    for (qsizetype turns = 0; turns < actions().size(); ++turns) {
        const QRect entry = actionGeometry(active);
        const QRect shown = ShownArea();
        if (entry.top() < shown.top())
            ScrollEntries(-1);
        else if (entry.bottom() > shown.bottom())
            ScrollEntries(1);
        else
            return;
    }
}

QRect SourcesMenu::ShownArea() const
{
    const int frame = style()->pixelMetric(QStyle::PM_MenuPanelWidth, nullptr, this);
    const int arrow = style()->pixelMetric(QStyle::PM_MenuScrollerHeight, nullptr, this);
    const QRect inside = rect().adjusted(0, frame, 0, -frame);
    const QList<QAction*> entries = actions();
    if (entries.isEmpty())
        return inside;
    const bool before = actionGeometry(entries.constFirst()).top() < inside.top();
    const bool after = actionGeometry(entries.constLast()).bottom() > inside.bottom();
    return inside.adjusted(0, before ? arrow : 0, 0, after ? -arrow : 0);
}

} // namespace Lattix
