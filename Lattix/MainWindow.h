#pragma once

#include "IMatrixTransport.h"

#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QCloseEvent;
class QMenu;

namespace libvyrnet {
class VyrSettings;
}

namespace Ui {
class MainWindow;
}

namespace Lattix {

class MatrixButton;

// The 8x8 router window: eight published outputs, eight inputs with a source each, and which input
// feeds which output. Every change of routing becomes a redirect of the output's receivers.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    static constexpr int Size = 8;
    // A source's full name as the window holds it: one copy, shared by the input that holds it and
    // the redirects made to it (a stored name may be megabytes). Empty means absent.
    using Address = std::shared_ptr<const std::string>;

    // Publishes the eight outputs and loads the stored routing; throws when an output cannot be
    // published, after withdrawing the ones already published.
    explicit MainWindow(std::shared_ptr<IMatrixTransport> transport, QWidget* parent = nullptr);
    ~MainWindow() override;

    void RefreshUI();
    std::string BuildButtonName(int index) const;
    void DestroyMatrix();

    libvyrnet::VyrSettings& GetSettings();
    void LoadSettings();
    void SaveSettings();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void InitializeComponent(bool loadLayout);
    void CreateSenders();
    // A visible line naming the outputs that other programs cannot find now and why, while there
    // are any; checked again every second, as the discovery service may come and go.
    void ShowUnpublishedOutputs();
    void OnClosed(QCloseEvent* event);
    void OnUnloaded();

    void Input_ContextRequested(MatrixButton* input, const QPoint& position);
    void SourcesMenu_Opening();
    void Menu_Click(QAction* item);
    void Output_Click(MatrixButton* output);
    void Inputs_Click(MatrixButton* input);

    std::unique_ptr<Ui::MainWindow> ui;
    std::shared_ptr<IMatrixTransport> transport;

    std::array<MatrixButton*, Size> inputButtons{};
    std::array<MatrixButton*, Size> outputButtons{};
    // Empty after DestroyMatrix: from then on refreshes only relabel and remark.
    std::optional<std::array<std::unique_ptr<IMatrixOutput>, Size>> senders;
    std::array<Address, Size> inputAddresses;
    std::array<Address, Size> currentRedirects;
    std::array<int32_t, Size> selectedInputs{};
    QMenu* sourcesMenu = nullptr; // owned by this window as its Qt child
    std::unique_ptr<libvyrnet::VyrSettings> settings;
    int32_t selectedOutput = 0;
    int32_t contextInput = 0;
};

} // namespace Lattix
