#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;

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

    // The process-wide shared settings; lives until the process ends.
    libvyrnet::VyrSettings* settings = nullptr;
    // Owned by this window through Qt's parent-child ownership.
    QLineEdit* txtDiscoveryServer = nullptr;
    QLineEdit* txtStartPort = nullptr;
    QLineEdit* txtEndPort = nullptr;
    QLabel* lblError = nullptr;
};

} // namespace Keelset
