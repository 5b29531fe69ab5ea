#include "MatrixButton.h"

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
    return widget->property("class").toString().split(u' ', Qt::SkipEmptyParts);
}

} // namespace

bool MatrixButton::HasClass(const QString& name) const
{
    return Classes(this).contains(name);
}

void MatrixButton::SetClass(const QString& name, bool wanted)
{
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

QString MatrixButton::Bounded(const QString& text)
{
    if (text.size() <= MaxShownLength)
        return text;
    return text.left(MaxShownLength) + QChar(0x2026);
}

QString MatrixButton::FitLines(const QString& text) const
{
    const QLabel* label = findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    if (!label)
        return text;
    label->ensurePolished();
    const QFontMetrics metrics = label->fontMetrics();
    const QMargins margins = layout() ? layout()->contentsMargins() : QMargins();
    const int width = rect().marginsRemoved(margins).width();
    QStringList lines = text.split(LineBreak);
    for (QString& line : lines)
        line = metrics.elidedText(Bounded(line), Qt::ElideRight, width);
    return lines.join(LineBreak);
}

QRect MatrixButton::FaceRect() const
{
    QStyleOptionButton option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_PushButtonBevel, &option, this);
}

void MatrixButton::paintEvent(QPaintEvent* event)
{
    QPushButton::paintEvent(event);
    if (!HasClass(QString::fromLatin1(LiveClass)))
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0xFF, 0x00, 0x00), LiveBorderWidth));
    painter.setBrush(Qt::NoBrush);
    const qreal inset = LiveBorderWidth / 2;
    painter.drawRoundedRect(QRectF(FaceRect()).adjusted(inset, inset, -inset, -inset), LiveBorderRadius,
                            LiveBorderRadius);
}

} // namespace Lattix
