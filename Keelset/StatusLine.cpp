/*
 * A label that lays out and paints its own text with QTextLayout instead of QLabel's drawing.
 * heightForWidth and paintEvent both go through LayOut with the contents width, so the measured
 * height matches the lines that are painted.
 */
#include "StatusLine.h"

#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <cmath>

namespace Keelset {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent)
{
    QSizePolicy policy = sizePolicy();
    // Layouts ask heightForWidth only when the size policy says so.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

bool StatusLine::hasHeightForWidth() const
{
    return true;
}

int StatusLine::heightForWidth(int width) const
{
    QTextLayout layout(text(), font());
    const QMargins margins = contentsMargins();
    // Rounded up so that a fractional last line is not cut: three lines of 15.4 take 46.2 and give
    // 47, plus the margins.
    return static_cast<int>(std::ceil(LayOut(layout, width - margins.left() - margins.right()))) + margins.top() +
           margins.bottom();
}

QSize StatusLine::minimumSizeHint() const
{
    const QMargins margins = contentsMargins();
    // Width is only the margins; height is one line.
    return QSize(margins.left() + margins.right(), fontMetrics().height() + margins.top() + margins.bottom());
}

qreal StatusLine::LayOut(QTextLayout& layout, int width) const
{
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // createLine returns an invalid line once the text is used up, which ends the loop.
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return height;
}

void StatusLine::paintEvent(QPaintEvent*)
{
    const QRect box = contentsRect();
    QTextLayout layout(text(), font());
    LayOut(layout, box.width());
    QPainter painter(this);
    // The pen comes from the foreground role, so the colour ShowMessage puts in WindowText
    // applies.
    painter.setPen(palette().color(foregroundRole()));
    layout.draw(&painter, box.topLeft());
}

} // namespace Keelset
