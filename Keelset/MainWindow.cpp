#include "MainWindow.h"

#include "ui_MainWindow.h"

#include "VyrCulture.h"
#include "VyrSettings.h"

#include <boost/url/parse.hpp>

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLayout>
#include <QPalette>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

using libvyrnet::VyrCulture;
using libvyrnet::VyrSettings;

namespace Keelset {

namespace {

// The status line's height in the layout, enough for one line.
constexpr int StatusLineHeight = 20;
// A longer message scrolls within this many lines.
constexpr int MaxStatusLines = 6;

// Why a discovery server URL cannot be used, or nothing when it can: it must be an absolute URI
// with the scheme vyr (in any case) and a port other than 0.
std::optional<QString> CheckDiscoveryServer(const std::string& url)
{
    const auto uri = boost::urls::parse_uri(url);
    if (!uri)
        return QStringLiteral("Invalid Discovery Server URL");
    const std::string scheme = uri->scheme();
    const std::string port = uri->port();

    if (QString::fromStdString(scheme).compare(QLatin1String("vyr"), Qt::CaseInsensitive) != 0)
        return QStringLiteral("Discovery Server must start with vyr://");
    // The grammar allows any run of digits; a number beyond 65535 is no port, so no URL either.
    const std::string digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (digits.size() > 5 || (!digits.empty() && std::stoi(digits) > 65535))
        return QStringLiteral("Invalid Discovery Server URL");
    if (digits.empty())
        return QStringLiteral("Discovery Server URL must contain a port number");
    return std::nullopt;
}

// A failure's reason ahead of what failed: a system error says which path it concerns first, and a
// long path would push its reason out of the status line's shown lines.
QString FailureMessage(const std::exception& failure)
{
    const std::string text = failure.what();
    const auto* systemError = dynamic_cast<const std::system_error*>(&failure);
    if (!systemError)
        return QString::fromStdString(text);
    const std::string reason = systemError->code().message();
    const std::string suffix = ": " + reason;
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return QString::fromStdString(text);
    return QString::fromStdString(reason + ": " + text.substr(0, text.size() - suffix.size()));
}

} // namespace

MainWindow::MainWindow()
{
    InitializeComponent(true);
    settings = &VyrSettings::GetInstance();
    txtStartPort->setText(QString::number(settings->GetInteger("NetworkPortStart", 6400)));
    txtEndPort->setText(QString::number(settings->GetInteger("NetworkPortEnd", 6600)));
    txtDiscoveryServer->setText(QString::fromStdString(settings->GetString("DiscoveryServer", "")));
}

void MainWindow::InitializeComponent(bool loadLayout)
{
    if (loadLayout) {
        Ui::MainWindow layout;
        layout.setupUi(this);
        // Centred on the screen when it opens.
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    txtDiscoveryServer = findChild<QLineEdit*>(QStringLiteral("txtDiscoveryServer"));
    txtStartPort = findChild<QLineEdit*>(QStringLiteral("txtStartPort"));
    txtEndPort = findChild<QLineEdit*>(QStringLiteral("txtEndPort"));
    lblError = findChild<QLabel*>(QStringLiteral("lblError"));
    statusArea = findChild<QScrollArea*>(QStringLiteral("statusArea"));
    // A text box cuts its text at 32767 characters unless told otherwise; a longer value from the
    // file, or pasted, would be saved cut.
    for (QLineEdit* box : {txtDiscoveryServer, txtStartPort, txtEndPort})
        box->setMaxLength(std::numeric_limits<int>::max());
}

void MainWindow::ShowMessage(const QString& text, bool error)
{
    lblError->setText(text);
    QPalette palette = lblError->palette();
    palette.setColor(QPalette::WindowText, error ? QColor(0xFF, 0x00, 0x00) : QColor(0x00, 0x80, 0x00));
    lblError->setPalette(palette);
    FitStatusLine();
}

// A long message (a path of kilobytes, say) shows as many lines as MaxStatusLines and the screen
// allow, and scrolls beyond them: the window never grows past the screen, and it shrinks back once
// the message is short again.
void MainWindow::FitStatusLine()
{
    const int before = height();
    const int wanted = std::max(lblError->heightForWidth(statusArea->width()), StatusLineHeight);
    const int bottomMargin = layout() ? layout()->contentsMargins().bottom() : 0;
    const int roomOnScreen = TallestOnScreen() - statusArea->mapTo(this, QPoint(0, 0)).y() - bottomMargin;
    const int mostLines = MaxStatusLines * lblError->fontMetrics().lineSpacing();
    const int shown = std::max(std::min({wanted, mostLines, roomOnScreen}), StatusLineHeight);
    statusArea->resize(statusArea->width(), shown);
    // A message taller than its area leaves room for the scroll bar beside it.
    const int scrollBar = wanted > shown ? statusArea->verticalScrollBar()->sizeHint().width() : 0;
    const int lineWidth = statusArea->width() - scrollBar;
    lblError->resize(lineWidth, std::max(lblError->heightForWidth(lineWidth), StatusLineHeight));
    if (QWidget* canvas = statusArea->parentWidget())
        canvas->setMinimumHeight(statusArea->geometry().bottom() + 1);
    if (layout())
        layout()->activate();

    const int needed = layout() ? layout()->totalMinimumSize().height() : height();
    if (needed > height())
        resize(width(), needed);
    if (height() > before) {
        if (!heightBeforeGrowth)
            heightBeforeGrowth = before;
    } else if (heightBeforeGrowth) {
        resize(width(), std::max(*heightBeforeGrowth, needed));
        if (needed <= *heightBeforeGrowth)
            heightBeforeGrowth.reset();
    }
    // A window that grew past the screen's bottom moves up.
    if (const QScreen* display = screen()) {
        const QRect free = display->availableGeometry();
        const QRect frame = frameGeometry();
        if (frame.bottom() > free.bottom())
            move(x(), std::max(free.top(), y() - (frame.bottom() - free.bottom())));
    }
}

int MainWindow::TallestOnScreen() const
{
    const QScreen* display = screen();
    if (!display)
        return QWIDGETSIZE_MAX;
    return display->availableGeometry().height() - (frameGeometry().height() - height());
}

void MainWindow::Save_Click()
{
    try {
        const std::string url = txtDiscoveryServer->text().toStdString();
        if (!url.empty()) {
            if (const std::optional<QString> problem = CheckDiscoveryServer(url)) {
                ShowMessage(*problem, true);
                return;
            }
        }
        settings->SetString("DiscoveryServer", url);

        // Both texts are parsed before either range is checked.
        const std::optional<int32_t> start = VyrCulture::TryParseInt32(txtStartPort->text().toStdString());
        if (!start) {
            ShowMessage(QStringLiteral("Invalid Start Port"), true);
            return;
        }
        const std::optional<int32_t> end = VyrCulture::TryParseInt32(txtEndPort->text().toStdString());
        if (!end) {
            ShowMessage(QStringLiteral("Invalid End Port"), true);
            return;
        }
        if (*start <= 0) {
            ShowMessage(QStringLiteral("Invalid Start Port"), true);
            return;
        }
        if (*end <= 0) {
            ShowMessage(QStringLiteral("Invalid End Port"), true);
            return;
        }

        settings->SetString("NetworkPortStart", std::to_string(*start));
        settings->SetString("NetworkPortEnd", std::to_string(*end));
        settings->Save();
        ShowMessage(QStringLiteral("Saved!"), false);
    } catch (const std::exception& failure) {
        ShowMessage(FailureMessage(failure), true);
    }
}

} // namespace Keelset
