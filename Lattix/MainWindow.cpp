/*
 * The router window: rows of input and output buttons, one published sender per output. Each
 * output keeps the index of its chosen input in selectedInputs, and each input holds a source
 * address picked from the sources menu. RefreshUI pushes those choices to the buttons and the
 * senders' redirects. Settings are read in the constructor and written when the window closes,
 * after which the senders are withdrawn. A one-second timer shows which outputs discovery does not
 * publish.
 */
#include "MainWindow.h"

#include "ui_MainWindow.h"

#include "MatrixButton.h"
#include "SourcesMenu.h"

#include "VyrAddress.h"
#include "VyrCulture.h"
#include "VyrFailure.h"
#include "VyrLogging.h"
#include "VyrSettings.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace Lattix {

namespace {

// The tag of a button as an index; a button without one (or with no number in it) gives 0.
int32_t TagOf(const QObject* button)
{
    // The tag is a dynamic property on the button.
    const QVariant tag = button->property("tag");
    if (!tag.isValid())
        return 0;
    // A tag that does not parse gives 0: "3" gives 3 and "abc" gives 0.
    return libvyrnet::VyrCulture::TryParseInt32(tag.toString().toStdString()).value_or(0);
}

QLabel* TextBlockOf(MatrixButton* button)
{
    // A button's first direct label child is taken as its text.
    return button->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
}

std::string Number(int value)
{
    return std::to_string(value);
}

// Texts compared by content; an absent text equals only an absent one.
bool SameText(const MainWindow::Address& a, const MainWindow::Address& b)
{
    // Pointer equality covers the same object and two nulls; otherwise both must be present with
    // equal text. Two separate copies of "A" are the same, but null and "" are not.
    return a == b || (a && b && *a == *b);
}

MainWindow::Address MakeAddress(std::string text)
{
    // Shared and const, so inputAddresses and currentRedirects can hold the same text without
    // copying it.
    return std::make_shared<const std::string>(std::move(text));
}

} // namespace

MainWindow::MainWindow(std::shared_ptr<IMatrixTransport> transport, QWidget* parent)
    : QWidget(parent), transport(std::move(transport))
{
    // The layout must exist before the buttons are looked up below.
    InitializeComponent(true);

    // Made under the window's style sheet, which makes it scroll within the screen's height: a
    // menu reads that only when it is made.
    sourcesMenu = new SourcesMenu(this);
    sourcesMenu->setObjectName(QStringLiteral("sourcesMenu"));
    connect(sourcesMenu, &QMenu::aboutToShow, this, &MainWindow::SourcesMenu_Opening);

    // Throws when an output cannot be published, which ends the constructor too.
    CreateSenders();
    // Called once now so that the notice does not wait for the first tick.
    ShowUnpublishedOutputs();
    auto* publishing = new QTimer(this);
    connect(publishing, &QTimer::timeout, this, &MainWindow::ShowUnpublishedOutputs);
    // Polls every 1000 ms.
    publishing->start(1000);
    for (int i = 0; i < Size; ++i) {
        MatrixButton* input = inputButtons[i];
        MatrixButton* output = outputButtons[i];
        if (input) {
            // Each lambda captures its own button, so one handler serves every button.
            connect(input, &QPushButton::clicked, this, [this, input] { Inputs_Click(input); });
            input->setContextMenuPolicy(Qt::CustomContextMenu);
            connect(input, &QWidget::customContextMenuRequested, this,
                    [this, input](const QPoint& position) { Input_ContextRequested(input, position); });
        }
        if (output)
            connect(output, &QPushButton::clicked, this, [this, output] { Output_Click(output); });
    }

    // Last, because RefreshUI needs the senders and the buttons already in place.
    LoadSettings();
}

MainWindow::~MainWindow() = default;

void MainWindow::InitializeComponent(bool loadLayout)
{
    if (loadLayout) {
        ui = std::make_unique<Ui::MainWindow>();
        ui->setupUi(this);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = geometry();
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    for (int k = 1; k <= Size; ++k) {
        // Buttons are named Input1, Output1 and so on; a missing name leaves null, which later
        // code checks for.
        inputButtons[k - 1] = findChild<MatrixButton*>(QStringLiteral("Input%1").arg(k));
        outputButtons[k - 1] = findChild<MatrixButton*>(QStringLiteral("Output%1").arg(k));
    }
    // Clicks and context requests on a button's text belong to the button.
    for (const auto* group : {&inputButtons, &outputButtons})
        for (MatrixButton* button : *group)
            if (QLabel* text = button ? TextBlockOf(button) : nullptr)
                text->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MainWindow::CreateSenders()
{
    // An array of empty pointers, filled in one at a time.
    senders.emplace();
    try {
        for (int k = 1; k <= Size; ++k)
            (*senders)[k - 1] = transport->CreateOutput("Matrix " + Number(k));
    } catch (...) {
        // The window is never built, so nothing else would withdraw the outputs published so far.
        for (auto& sender : *senders)
            if (sender)
                sender->Dispose();
        // Empty again, so DestroyMatrix does nothing for a window that failed.
        senders.reset();
        throw;
    }
}

void MainWindow::ShowUnpublishedOutputs()
{
    // Without the label or the senders there is nothing to show.
    QLabel* notice = findChild<QLabel*>(QStringLiteral("NotPublished"));
    if (!notice || !senders)
        return;
    // The outputs grouped by reason, in the order of their first output.
    QStringList reasons;
    QList<QStringList> outputs;
    for (int k = 1; k <= Size; ++k) {
        const QString reason = QString::fromStdString((*senders)[k - 1]->NotPublishedReason());
        if (reason.isEmpty())
            continue;
        if (!reasons.contains(reason)) {
            reasons << reason;
            outputs << QStringList();
        }
        // Outputs 1 and 3 with reason A and output 2 with reason B give "Matrix 1, Matrix 3: A.
        // Matrix 2: B".
        outputs[reasons.indexOf(reason)] << QStringLiteral("Matrix %1").arg(k);
    }
    if (reasons.isEmpty()) {
        HideNotice(notice);
        return;
    }
    QStringList parts;
    for (qsizetype i = 0; i < reasons.size(); ++i)
        parts << outputs[i].join(QStringLiteral(", ")) + QStringLiteral(": ") + reasons[i];
    const QString text = QStringLiteral("Not published, so other programs cannot find them. %1. The log has the details.")
                             .arg(parts.join(QStringLiteral(". ")));
    // The same visible text needs no new fitting.
    if (!notice->isHidden() && notice->text() == text)
        return;
    // The size to return to is taken only when the notice first appears; if the user resized the
    // window while the notice showed, no size is restored.
    if (notice->isHidden())
        sizeWithoutNotice = size();
    else if (size() != sizeWithNotice)
        sizeWithoutNotice.reset();
    notice->setText(text);
    notice->show();
    FitNotice();
    // The size the notice leaves the window at tells a later resize by the user from none.
    sizeWithNotice = size();
}

void MainWindow::FitNotice()
{
    if (!layout())
        return;
    layout()->activate();
    // The layout's minimum holds one line of a wrapped text: the window grows at once to hold every
    // line at its width, as far as the screen allows.
    int needed = layout()->totalMinimumHeightForWidth(width());
    if (const QScreen* display = screen())
        needed = std::min(needed, display->availableGeometry().height() - (frameGeometry().height() - height()));
    // The window only grows here; HideNotice shrinks it.
    if (needed > height())
        resize(width(), needed);
}

void MainWindow::HideNotice(QLabel* notice)
{
    if (notice->isHidden())
        return;
    notice->hide();
    if (layout())
        layout()->activate();
    // Back to the size the window had before the notice, unless the user has resized it since.
    if (sizeWithoutNotice && size() == sizeWithNotice)
        resize(*sizeWithoutNotice);
    sizeWithoutNotice.reset();
}

void MainWindow::RefreshUI()
{
    for (int i = 0; i < Size; ++i) {
        if (MatrixButton* input = inputButtons[i]) {
            if (QLabel* text = TextBlockOf(input)) {
                const QString label = input->FitLines(BuildButtonName(i));
                if (text->text() != label)
                    text->setText(label);
                // The tooltip is empty for an input with no address.
                const QString toolTip = inputAddresses[i] ? MatrixButton::TipOf(*inputAddresses[i]) : QString();
                if (input->toolTip() != toolTip)
                    input->setToolTip(toolTip);
            }
        }

        if (senders && (*senders)[i]) {
            // The address of the input that output i has chosen.
            const Address& target = inputAddresses[selectedInputs[i]];
            // The empty text, for an input with no address, stops the redirect.
            static const std::string none;
            // SetRedirect is called only when the text changes, since RefreshUI also runs for
            // clicks that change nothing here.
            if (!SameText(target, currentRedirects[i]))
                (*senders)[i]->SetRedirect(target ? *target : none);
            // Also when only the copy changed: the output then keeps no copy of its own.
            currentRedirects[i] = target;
        }

        const QString live = QString::fromLatin1(MatrixButton::LiveClass);
        if (MatrixButton* output = outputButtons[i])
            output->SetClass(live, i == selectedOutput);
        if (MatrixButton* input = inputButtons[i])
            input->SetClass(live, i == selectedInputs[selectedOutput]);
    }
}

std::string MainWindow::BuildButtonName(int index) const
{
    const Address& address = inputAddresses[index];
    // No address gives only the number, such as "2"; otherwise "2", the machine name and the name
    // on three lines.
    if (!address || address->empty())
        return Number(index + 1);
    return Number(index + 1) + "\r\n" + libvyrnet::VyrAddress::GetMachineName(*address) + "\r\n" +
           libvyrnet::VyrAddress::GetName(*address);
}

void MainWindow::Input_ContextRequested(MatrixButton* input, const QPoint& position)
{
    // A button without a tag leaves the previous contextInput.
    if (input->property("tag").isValid())
        contextInput = TagOf(input);
    // The menu's items are made when it opens, in SourcesMenu_Opening.
    sourcesMenu->popup(input->mapToGlobal(position));
}

void MainWindow::SourcesMenu_Opening()
{
    // Rebuilt on each opening, so the list is the transport's current one.
    sourcesMenu->clear();
    for (const std::string& fullName : transport->GetAddresses()) {
        QString header = QString::fromStdString(fullName);
        // The menu would read a lone ampersand as a keyboard mnemonic; the name itself rides in data.
        QAction* item = sourcesMenu->addAction(QString(header).replace(u'&', QStringLiteral("&&")));
        item->setData(header);
        connect(item, &QAction::triggered, this, [this, item] { Menu_Click(item); });
    }
}

void MainWindow::Menu_Click(QAction* item)
{
    // The data holds the name as it was, with no doubled ampersands.
    if (item->data().isValid())
        inputAddresses[contextInput] = MakeAddress(item->data().toString().toStdString());
    RefreshUI();
}

void MainWindow::Output_Click(MatrixButton* output)
{
    // The tag is the output's index into selectedInputs.
    selectedOutput = TagOf(output);
    RefreshUI();
}

void MainWindow::Inputs_Click(MatrixButton* input)
{
    selectedInputs[selectedOutput] = TagOf(input);
    RefreshUI();
}

void MainWindow::DestroyMatrix()
{
    // A second call finds nothing and does nothing.
    if (!senders)
        return;
    for (auto& sender : *senders)
        if (sender)
            sender->Dispose();
    senders.reset();
}

libvyrnet::VyrSettings& MainWindow::GetSettings()
{
    // Made on first use and kept after that.
    if (settings)
        return *settings;
    const QString dataFolder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Both callers catch this and write it to the log.
    if (dataFolder.isEmpty())
        throw std::runtime_error("There is no per-user data folder for the router's settings.");
    const std::filesystem::path folder = std::filesystem::path(dataFolder.toStdString()) / "Lattix";
    // A filesystem_error from here is a std::exception, and is caught and logged the same way.
    std::filesystem::create_directories(folder);
    settings = std::make_unique<libvyrnet::VyrSettings>((folder / "settings.xml").string());
    return *settings;
}

void MainWindow::LoadSettings()
{
    try {
        libvyrnet::VyrSettings& s = GetSettings();
        for (int k = 1; k <= Size; ++k) {
            // A missing key gives the empty text, which BuildButtonName shows as the number alone.
            inputAddresses[k - 1] = MakeAddress(s.GetString("InputAddress" + Number(k), ""));
            const int32_t selected = s.GetInteger("SelectedInput" + Number(k), 0);
            // Only a hand-edited file holds another value; such an output takes input 1.
            selectedInputs[k - 1] = selected >= 0 && selected < Size ? selected : 0;
        }
        RefreshUI();
    } catch (const std::exception& e) {
        // A failure is only logged; the window keeps the values it already has.
        libvyrnet::VyrLogging::Write(libvyrnet::VyrFailure::Text(e), "Lattix");
    }
}

void MainWindow::SaveSettings()
{
    try {
        libvyrnet::VyrSettings& s = GetSettings();
        for (int k = 1; k <= Size; ++k) {
            s.SetString("InputAddress" + Number(k),
                        inputAddresses[k - 1] ? std::string_view(*inputAddresses[k - 1]) : std::string_view());
            s.SetString("SelectedInput" + Number(k), Number(selectedInputs[k - 1]));
        }
        s.Save();
    } catch (const std::exception& e) {
        libvyrnet::VyrLogging::Write(libvyrnet::VyrFailure::Text(e), "Lattix");
    }
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    OnClosed(event);
}

void MainWindow::OnClosed(QCloseEvent* event)
{
    // Settings are saved while the senders still exist, and the outputs are withdrawn last.
    SaveSettings();
    QWidget::closeEvent(event);
    OnUnloaded();
}

void MainWindow::OnUnloaded()
{
    DestroyMatrix();
}

} // namespace Lattix
