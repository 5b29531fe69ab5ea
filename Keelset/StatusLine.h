#pragma once

#include <QLabel>

class QPaintEvent;
class QTextLayout;

namespace Keelset {

// The window's status line: its text wraps to as many lines as it needs, between words where it
// can and inside a word (a long path, say) only where one word is wider than the line.
class StatusLine : public QLabel {
    Q_OBJECT

public:
    using QLabel::QLabel;

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in lines of this width, one below the other; returns the height they take.
    qreal LayOut(QTextLayout& layout, int width) const;
};

} // namespace Keelset
