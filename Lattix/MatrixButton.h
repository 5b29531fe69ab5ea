#pragma once

#include <QPushButton>
#include <QString>

#include <string_view>

class QKeyEvent;
class QPaintEvent;

namespace Lattix {

// A button of the router window. The theme draws its face in every state; a style class "Live"
// adds a red border on top of that face. Style-sheet border rules would do the same only by
// dropping the theme's face, so the border is painted here instead.
class MatrixButton : public QPushButton {
    Q_OBJECT

public:
    // A tip shows at most this many lines of a text, each cut as a label's lines are.
    static constexpr int MaxTipLines = 16;
    // The style class of the marked buttons: the output being edited and the input routed to it.
    static constexpr char LiveClass[] = "Live";

    using QPushButton::QPushButton;

    // The style class is the "class" property, a blank-separated list as in a style sheet.
    bool HasClass(const QString& name) const;
    void SetClass(const QString& name, bool wanted);

    // The label for a text (UTF-8) of any size: as many of its first lines as the face has room
    // for, CR LF separated, each elided to the face's width; the last one ends in an ellipsis when
    // lines were left out. Only what is shown is ever converted or measured.
    QString FitLines(std::string_view text) const;

    // The tip for a text (UTF-8) of any size: its first MaxTipLines lines, cut and marked as
    // ShownLines does.
    static QString TipOf(std::string_view text);

protected:
    void paintEvent(QPaintEvent* event) override;
    // Shift+F10 and the Menu key ask for the button's context menu, as a right click does. Some
    // platforms turn the Menu key into that request themselves; the key then reaches the menu.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Where the theme draws the face: the button less its style-sheet margin.
    QRect FaceRect() const;
};

} // namespace Lattix
