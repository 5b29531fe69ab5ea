#pragma once

#include <QString>
#include <QWidget>

#include <optional>

class QLabel;
class QLineEdit;
class QScrollArea;

namespace libvyrnet {
class VyrSettings;
}

namespace Keelset {

// The settings program's one window: shows the discovery server URL and the sender port range of
// the library's shared settings file, checks them and saves them when the user presses Save.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    MainWindow();

    // Shows the text in the status line, red for an error, green otherwise.
    void ShowMessage(const QString& text, bool error);

public slots:
    // Wired to the Save button in the layout file.
    void Save_Click();

private:
    // Loads the layout when asked to, then looks the named controls up.
    void InitializeComponent(bool loadLayout);
    // Sizes the status line to its message within its bounds, and the window to hold it.
    void FitStatusLine();
    // The most the window may be tall with its frame inside the screen's free area.
    int TallestOnScreen() const;

    // The process-wide shared settings; lives until the process ends.
    libvyrnet::VyrSettings* settings = nullptr;
    // Owned by this window through Qt's parent-child ownership.
    QLineEdit* txtDiscoveryServer = nullptr;
    QLineEdit* txtStartPort = nullptr;
    QLineEdit* txtEndPort = nullptr;
    QLabel* lblError = nullptr;
    // Holds lblError and scrolls a message longer than it may grow.
    QScrollArea* statusArea = nullptr;
    // The window's height before a long message made it grow; it returns to it as the message shrinks.
    std::optional<int> heightBeforeGrowth;
};

} // namespace Keelset
