#pragma once

#include <QLabel>

class QPaintEvent;
class QTextLayout;

namespace Keelset {

// The window's status line: its text wraps to as many lines as it needs, between words where it
// can and inside a word (a long path, say) only where one word is wider than the line. Its height
// follows its width, so a scroll area holding it can scroll a long message.
class StatusLine : public QLabel {
    Q_OBJECT

public:
    explicit StatusLine(QWidget* parent = nullptr);

    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    // Any width will do: the text wraps to it.
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in lines of this width, one below the other; returns the height they take.
    qreal LayOut(QTextLayout& layout, int width) const;
};

} // namespace Keelset
