/*
 * Draws and labels the router's buttons. Style classes live in the "class" property, and SetClass
 * repaints only when a class is actually added or removed. When the Live class is set, paintEvent
 * draws a red rounded border on top of the theme's face. FitLines and TipOf build labels and tips
 * from UTF-8 text through ShownLines; FitLines sizes them to the direct child label's font and the
 * layout's margins. The Menu key and Shift+F10 are resent as a keyboard context-menu request.
 */
#include "MatrixButton.h"

#include "ShownLines.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>

namespace Lattix {

namespace {

const QString LineBreak = QStringLiteral("\r\n");
constexpr qreal LiveBorderWidth = 4;
// Close to the theme's own corner radius, so the border follows the face's rounded corners.
constexpr qreal LiveBorderRadius = 3;

QStringList Classes(const QWidget* widget)
{
    // Skipping empty parts means double blanks or an unset property yield no empty class names:
    // "Live  x" gives ["Live", "x"].
    return widget->property("class").toString().split(u' ', Qt::SkipEmptyParts);
}

} // namespace

bool MatrixButton::HasClass(const QString& name) const
{
    return Classes(this).contains(name);
}

void MatrixButton::SetClass(const QString& name, bool wanted)
{
    // Returning early keeps a class from being listed twice and avoids a needless repaint.
    if (HasClass(name) == wanted)
        return;
    QStringList classes = Classes(this);
    if (wanted)
        classes.append(name);
    else
        classes.removeAll(name);
    setProperty("class", classes.join(u' '));
    update();
}

QString MatrixButton::TipOf(std::string_view text)
{
    return ShownLines(text, MaxTipLines).Lines().join(u'\n');
}

QString MatrixButton::FitLines(std::string_view text) const
{
    const QLabel* label = findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    // With no direct child label there is no font to measure, so the label text is empty.
    if (!label)
        return QString();
    // Polishing first makes the metrics reflect any style-sheet font.
    label->ensurePolished();
    const QFontMetrics metrics = label->fontMetrics();
    const QMargins margins = layout() ? layout()->contentsMargins() : QMargins();
    const QRect room = rect().marginsRemoved(margins);
    // Lines are counted as whole line spacings that fit: a height of 50 with a spacing of 16 gives
    // 3 lines; a height below one spacing becomes one line inside ShownLines.
    QStringList lines = ShownLines(text, room.height() / metrics.lineSpacing()).Lines();
    for (QString& line : lines)
        line = metrics.elidedText(line, Qt::ElideRight, room.width());
    return lines.join(LineBreak);
}

void MatrixButton::keyPressEvent(QKeyEvent* event)
{
    const bool menuKey = event->key() == Qt::Key_Menu && event->modifiers() == Qt::NoModifier;
    const bool shiftF10 = event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier;
    if (!menuKey && !shiftF10) {
        QPushButton::keyPressEvent(event);
        return;
    }
    const QPoint centre = rect().center();
    // The request is sent at the button's centre, so a keyboard-opened menu appears there.
    QContextMenuEvent request(QContextMenuEvent::Keyboard, centre, mapToGlobal(centre), event->modifiers());
    QApplication::sendEvent(this, &request);
}

QRect MatrixButton::FaceRect() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_PushButtonBevel, &option, this);
}

void MatrixButton::paintEvent(QPaintEvent* event)
{
    // The base face is painted first so that the border lies on top of it.
    QPushButton::paintEvent(event);
    if (!HasClass(QString::fromLatin1(LiveClass)))
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xFF, 0x00, 0x00), LiveBorderWidth));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on the path, so moving it in by half its width keeps the whole stroke
    // inside the face.
    const qreal inset = LiveBorderWidth / 2;
    painter.drawRoundedRect(QRectF(FaceRect()).adjusted(inset, inset, -inset, -inset), LiveBorderRadius,
                            LiveBorderRadius);
}

} // namespace Lattix
