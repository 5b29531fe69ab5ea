/*
 * Gives the settings program its look and its window. Program::Main calls Initialize and then
 * OnFrameworkInitializationCompleted on the same object. The window is left with no owner and
 * deletes itself when closed.
 */
#include "App.h"

#include "MainWindow.h"

#include <QColor>
#include <QPalette>
#include <QStyleFactory>

namespace Keelset {

namespace {

// Sets the palette role by role; any role not set here keeps QPalette's default.
QPalette DarkPalette()
{
    const QColor window(0x20, 0x20, 0x20);
    const QColor base(0x2B, 0x2B, 0x2B);
    const QColor button(0x33, 0x33, 0x33);
    const QColor text(0xFF, 0xFF, 0xFF);
    const QColor dimmed(0x78, 0x78, 0x78);
    const QColor accent(0x4C, 0xC2, 0xFF);

    QPalette palette;
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    // Alternate rows take the window colour, so they stand apart from the base colour of ordinary
    // rows.
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, dimmed);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, QColor(0xFF, 0x99, 0x99));
    palette.setColor(QPalette::Light, QColor(0x45, 0x45, 0x45));
    palette.setColor(QPalette::Midlight, QColor(0x3A, 0x3A, 0x3A));
    palette.setColor(QPalette::Mid, QColor(0x28, 0x28, 0x28));
    palette.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x18));
    palette.setColor(QPalette::Shadow, QColor(0x00, 0x00, 0x00));
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, QColor(0x00, 0x00, 0x00));
    palette.setColor(QPalette::Link, accent);
    // darker(120) divides the accent's value by 1.2, so visited links stay recognisable as links
    // but read a little dimmer.
    palette.setColor(QPalette::LinkVisited, accent.darker(120));
    // Only the Disabled group is changed, so enabled and inactive text keep the plain text colour.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, dimmed);
    return palette;
}

} // namespace

App::App(int& argc, char** argv) : QApplication(argc, argv) {}

void App::Initialize()
{
    // Fusion draws with the palette's colours, which is what lets the dark palette set below show.
    setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    setPalette(DarkPalette());
}

void App::OnFrameworkInitializationCompleted()
{
    auto* window = new MainWindow();
    // The window has no parent, so this is the only thing that frees it.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
}

} // namespace Keelset
