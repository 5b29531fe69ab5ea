#pragma once

#include <QPushButton>
#include <QString>

class QPaintEvent;

namespace Lattix {

// A button of the router window. The theme draws its face in every state; a style class "Live"
// adds a red border on top of that face. Style-sheet border rules would do the same only by
// dropping the theme's face, so the border is painted here instead.
class MatrixButton : public QPushButton {
    Q_OBJECT

public:
    // Texts longer than this are cut before they are measured: a label or a tip needs no more, and
    // laying out megabytes of text would stall the window.
    static constexpr qsizetype MaxShownLength = 300;
    // The style class of the marked buttons: the output being edited and the input routed to it.
    static constexpr char LiveClass[] = "Live";

    using QPushButton::QPushButton;

    // The style class is the "class" property, a blank-separated list as in a style sheet.
    bool HasClass(const QString& name) const;
    void SetClass(const QString& name, bool wanted);

    // The text with each of its lines (CR LF separated) elided to the width left for the label.
    QString FitLines(const QString& text) const;

    // The text cut to MaxShownLength characters, with an ellipsis where it was cut.
    static QString Bounded(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Where the theme draws the face: the button less its style-sheet margin.
    QRect FaceRect() const;
};

} // namespace Lattix
