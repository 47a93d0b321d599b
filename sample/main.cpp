#include "sample/main.h"

#include <ratewell/rtl/ztConvert.h>
#include <ratewell/rtl/ztFileStream.h>

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtGui/QCloseEvent>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>

namespace {

constexpr QColor Navy(0, 0, 128);
constexpr int ListItemHeight = 13;
constexpr int ProgressBarHeight = 17;
constexpr int RatePlotWidth = 180;
constexpr int RatePlotHeight = 38;
constexpr int TransferTextHeight = 17;
// An item's data: the entry as the server listed it, its bytes ("/" before a folder's name).
constexpr int ListedNameRole = Qt::UserRole;

double MonotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "1.50 MB", "3.00 Mbit/s": three digits and a decimal unit.
QString Scaled(double AValue, const std::array<const char*, 5>& AUnits) {
    std::size_t unit = 0;
    while (AValue >= 1000 && unit + 1 < AUnits.size()) {
        AValue /= 1000;
        ++unit;
    }
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), unit == 0 ? "%.0f %s" : "%.2f %s", AValue,
                  AUnits[unit]);
    return QString::fromLatin1(text.data());
}

// A value of the demo account (sample/demo-account, compiled in): "KEY=value" lines.
QString DemoAccountValue(const QString& AKey) {
    QFile file(QStringLiteral(":/demo-account"));
    // A file that cannot be opened and a key that is not found both give an empty string, so the
    // edit box just starts blank.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    // The equals sign belongs to the prefix, so key "A" does not match a line "AB=1". The value is
    // everything after the first one: "A=b=c" gives "b=c".
    const QString prefix = AKey + QLatin1Char('=');
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(prefix)) {
            return line.mid(prefix.size());
        }
    }
    return {};
}

void Place(QWidget& AControl, int ALeft, int ATop, int AWidth, int AHeight) {
    AControl.setGeometry(ALeft, ATop, AWidth, AHeight);
}

// A label sized to its caption, as the window's auto-sized labels are.
void PlaceLabel(QLabel& ALabel, int ALeft, int ATop) {
    ALabel.adjustSize();
    ALabel.move(ALeft, ATop);
}

void MakeNavy(QLabel& ALabel) {
    QPalette colors = ALabel.palette();
    colors.setColor(QPalette::WindowText, Navy);
    ALabel.setPalette(colors);
    ALabel.setWordWrap(true);
}

// An entry of the remote list. The list sorts as the system sorts text, case-insensitively
// and with punctuation counting, so folders ("/name") come before files.
class TListEntry : public QListWidgetItem {
public:
    using QListWidgetItem::QListWidgetItem;

    bool operator<(const QListWidgetItem& AOther) const override {
        // Exact case decides only between names that are otherwise equal, so "README" and "readme"
        // have a fixed order instead of counting as the same.
        const int order = text().compare(AOther.text(), Qt::CaseInsensitive);
        return order != 0 ? order < 0 : text() < AOther.text();
    }
};

}  // namespace

std::pair<int, int> ProgressBarPosition(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    // A negative total becomes 0 first, because clamp needs an upper bound that is not below the
    // lower one.
    const std::int64_t total = std::max<std::int64_t>(ATotalBytes, 0);
    const std::int64_t proceed = std::clamp<std::int64_t>(ABytesProceed, 0, total);
    int shift = 0;
    // A total of 3221225472 (3 GiB) is too large for an int and is halved once to 1610612736;
    // 1073741824 bytes done then become 536870912. Sharing one shift keeps the proportion and
    // keeps the value from passing the maximum.
    while ((total >> shift) > std::numeric_limits<int>::max()) {
        ++shift;
    }
    return {static_cast<int>(proceed >> shift), static_cast<int>(total >> shift)};
}

TMainForm::TMainForm(QWidget* AParent)
    : TztDemoBaseForm(AParent),
      Label3(QStringLiteral(
                 "This demo provides you with the ability to control the connection speed."),
             &pnlMain),
      Label9(QStringLiteral("Please use the BitsPerSec property of the TztFTP component to "
                            "change the upper limit for throughput on the connection intercept. "
                            "Zero value for this property switches off ."),
             &pnlMain),
      Label1(QStringLiteral("IP/Host"), &pnlMain),
      edtServer(QStringLiteral("localhost"), &pnlMain),
      Label6(QStringLiteral("Port"), &pnlMain),
      edtPort(QStringLiteral("21"), &pnlMain),
      Label2(QStringLiteral("User"), &pnlMain),
      edtUser(DemoAccountValue(QStringLiteral("DEMO_USER")), &pnlMain),
      Label4(QStringLiteral("Password"), &pnlMain),
      edtPassword(DemoAccountValue(QStringLiteral("DEMO_PASSWORD")), &pnlMain),
      Label5(QStringLiteral("Start Dir"), &pnlMain),
      edtStartDir(&pnlMain),
      cbPassiveMode(QStringLiteral("Passive Mode"), &pnlMain),
      cbAsciiMode(QStringLiteral("ASCII Mode"), &pnlMain),
      Label8(QStringLiteral("Throttling, Bits/sec"), &pnlMain),
      edtBitsPerSec(QStringLiteral("3000000"), &pnlMain),
      btnApply(QStringLiteral("Apply"), &pnlMain),
      cbBackground(QStringLiteral("Yield to other traffic"), &pnlMain),
      Label7(QStringLiteral("Remote Host"), &pnlMain),
      lbList(&pnlMain),
      btnLogin(QStringLiteral("Login"), &pnlMain),
      btnLogout(QStringLiteral("Logout"), &pnlMain),
      btnOpenDir(QStringLiteral("Open Dir"), &pnlMain),
      btnGoUp(QStringLiteral("Go Up"), &pnlMain),
      btnDownload(QStringLiteral("Download..."), &pnlMain),
      btnUpload(QStringLiteral("Upload..."), &pnlMain),
      btnAbort(QStringLiteral("Abort"), &pnlMain),
      ProgressBar(&pnlMain),
      lblTransfer(&pnlMain),
      RatePlot(&pnlMain) {
    MakeNavy(Label3);
    Place(Label3, 16, 8, 390, 26);
    MakeNavy(Label9);
    Place(Label9, 16, 28, 577, 33);
    PlaceLabel(Label1, 12, 77);
    Place(edtServer, 53, 74, 356, 21);
    PlaceLabel(Label6, 431, 76);
    Place(edtPort, 455, 74, 67, 21);
    PlaceLabel(Label2, 28, 104);
    Place(edtUser, 53, 101, 137, 21);
    PlaceLabel(Label4, 223, 104);
    edtPassword.setEchoMode(QLineEdit::Password);
    // A "*" for every character, whatever the desktop style's own mask is.
    edtPassword.setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
    Place(edtPassword, 272, 101, 137, 21);
    PlaceLabel(Label5, 11, 132);
    Place(edtStartDir, 53, 128, 356, 21);
    Place(cbPassiveMode, 437, 103, 97, 17);
    Place(cbAsciiMode, 437, 130, 97, 17);
    PlaceLabel(Label8, 11, 162);
    Place(edtBitsPerSec, 104, 160, 241, 21);
    Place(btnApply, 352, 157, 57, 25);
    Place(cbBackground, 414, 161, 121, 17);
    PlaceLabel(Label7, 11, 193);
    Place(lbList, 11, 210, 518, 124);
    lbList.setSortingEnabled(true);
    lbList.setUniformItemSizes(true);
    Place(btnLogin, 537, 72, 75, 25);
    Place(btnLogout, 537, 102, 75, 25);
    Place(btnOpenDir, 537, 151, 75, 25);
    Place(btnGoUp, 537, 181, 75, 25);
    Place(btnDownload, 537, 222, 75, 25);
    Place(btnUpload, 537, 252, 75, 25);
    Place(btnAbort, 537, 307, 75, 25);
    ProgressBar.setMinimum(0);
    ProgressBar.setMaximum(100);
    ProgressBar.setValue(0);
    ProgressBar.setTextVisible(false);
    // Aligned to the bottom of the panel: placed again whenever the panel is resized.
    pnlMain.installEventFilter(this);

    Connect(btnLogin, &TMainForm::btnLoginClick);
    Connect(btnLogout, &TMainForm::btnLogoutClick);
    Connect(btnOpenDir, &TMainForm::btnOpenDirClick);
    Connect(btnGoUp, &TMainForm::btnGoUpClick);
    Connect(btnDownload, &TMainForm::btnDownloadClick);
    Connect(btnUpload, &TMainForm::btnUploadClick);
    Connect(btnAbort, &TMainForm::btnAbortClick);
    Connect(btnApply, &TMainForm::btnApplyClick);
    QObject::connect(&cbBackground, &QCheckBox::toggled, &cbBackground,
                     [this] { Guarded([this] { cbBackgroundClick(); }); });
    QObject::connect(&lbList, &QListWidget::itemDoubleClicked, &lbList,
                     [this] { Guarded([this] { btnOpenDirClick(); }); });

    // Names go out as the server's bytes: a listed one as it was listed, a typed one through
    // ServerFileName.
    ztFTP.SetRawFileNames(true);
    ztFTP.SetOnProgress([this](TztObject* ASender, std::int64_t AProceed, std::int64_t ATotal) {
        ztFTPProgress(ASender, AProceed, ATotal);
    });
    ztFTP.SetOnDirectoryListing(
        [this](TztObject* ASender, const TztFtpFileInfo& AFileInfo, const std::string& ASource) {
            ztFTPDirectoryListing(ASender, AFileInfo, ASource);
        });
    UpdateControls();
}

TMainForm::~TMainForm() {
    // Members are destroyed only after this body, so the controls that a callback might touch
    // still exist while the connection closes.
    FormDestroy();
}

void TMainForm::Connect(QPushButton& AButton, void (TMainForm::*AHandler)()) {
    // The button is also the context object, so Qt drops the connection when the button is
    // destroyed. The handler is a member pointer and is called on this window.
    QObject::connect(&AButton, &QPushButton::clicked, &AButton,
                     [this, AHandler] { Guarded([this, AHandler] { (this->*AHandler)(); }); });
}

void TMainForm::Guarded(const std::function<void()>& AHandler) {
    // Qt cannot carry an exception through its event loop, so each handler's failure is shown
    // here, where the application's default handler would show it.
    try {
        // Only exceptions derived from std::exception are caught below; a handler that throws
        // another type would still let it escape into Qt.
        AHandler();
    } catch (const std::exception& e) {
        ShowError(QString::fromStdString(e.what()));
    }
}

void TMainForm::UpdateControls() {
    const bool active = ztFTP.Active();
    setWindowTitle(active ? QStringLiteral("Ratewell - Connected") : QStringLiteral("Ratewell"));
    // Login, Logout and Apply are left out and stay enabled in both states; btnLoginClick answers
    // a click during a connection with a message.
    for (QPushButton* button : {&btnOpenDir, &btnGoUp, &btnDownload, &btnUpload, &btnAbort}) {
        button->setEnabled(active);
    }
}

void TMainForm::FormShow() {
    UpdateControls();
}

void TMainForm::FormDestroy() {
    try {
        ztFTP.Close();
    } catch (const std::exception&) {
        // The window goes anyway; a failing goodbye changes nothing.
    }
}

void TMainForm::btnLoginClick() {
    if (ztFTP.Active()) {
        ShowMessage(
            QStringLiteral("You are already connected. Please click Logout to disconnect."));
        return;
    }
    // Both numbers are read before anything is set, so a bad one leaves the component as it was.
    const std::int64_t bitsPerSec = StrToInt64(edtBitsPerSec.text().toStdString());
    const std::int32_t port = StrToInt(edtPort.text().toStdString());
    ztFTP.SetBitsPerSec(bitsPerSec);
    ztFTP.SetBackground(cbBackground.isChecked());
    ztFTP.SetPort(port);
    ztFTP.SetServer(edtServer.text().toStdString());
    ztFTP.SetUserName(edtUser.text().toStdString());
    ztFTP.SetPassword(edtPassword.text().toStdString());
    ztFTP.SetPassiveMode(cbPassiveMode.isChecked());
    ztFTP.SetTransferType(cbAsciiMode.isChecked() ? ttAscii : ttBinary);
    ztFTP.Open();
    // The folder PWD names is opened as its bytes, a typed one as the session's bytes of it.
    std::string startDir;
    if (edtStartDir.text().isEmpty()) {
        startDir = ServerCurrentDirectory();
        edtStartDir.setText(QString::fromStdString(startDir));
    } else {
        startDir = ztFTP.ServerFileName(edtStartDir.text().toStdString());
    }
    if (startDir.starts_with('/')) {
        OpenDirectory(startDir);
    }
    UpdateControls();
}

// The window leaves CharSet empty, so a reply is read as UTF-8 only where its bytes are UTF-8
// and is untranslated elsewhere: PWD's path is the server's own bytes.
std::string TMainForm::ServerCurrentDirectory() {
    return ztFTP.QueryCurrentDirectory();
}

void TMainForm::OpenDirectory(std::string APath) {
    // Joining the root "/" and the entry "/pub" gives "//pub", which becomes "/pub" here.
    // "/home/pub" passes unchanged.
    if (APath.size() > 1 && APath.starts_with("//")) {
        APath.erase(0, 1);
    }
    ztFTP.ChangeDirectory("/");
    ztFTP.ChangeDirectory(APath);
    FillList();
}

void TMainForm::FillList() {
    // Entries arrive unsorted and are sorted once, when sorting is switched on again.
    lbList.setUpdatesEnabled(false);
    lbList.setSortingEnabled(false);
    lbList.clear();
    // The destructor does the clean-up, so the list is sorted and repainted even when the listing
    // throws. Updates come back last, so the unsorted entries are not drawn.
    struct TEndUpdate {
        QListWidget& List;
        ~TEndUpdate() {
            List.setSortingEnabled(true);
            List.sortItems();
            List.setUpdatesEnabled(true);
        }
    } endUpdate{lbList};
    // ztFTPDirectoryListing adds the entries during this call, before endUpdate is destroyed.
    ztFTP.ReportDirectory("");
}

void TMainForm::ztFTPDirectoryListing(TztObject*, const TztFtpFileInfo& AFileInfo,
                                      const std::string&) {
    // A "total N" line or a blank one names no entry; a line no parser can read still shows as
    // an empty entry, so that the user sees the listing held something.
    if (AFileInfo.EntryName().empty() && !AFileInfo.Unreadable()) {
        return;
    }
    const bool folder = AFileInfo.IsFolder() || AFileInfo.IsSymLink();
    const std::string prefix = folder ? "/" : "";
    auto item =
        std::make_unique<TListEntry>(QString::fromStdString(prefix + AFileInfo.EntryName()));
    item->setData(ListedNameRole, QByteArray::fromStdString(prefix + AFileInfo.RawName()));
    item->setSizeHint(QSize(0, ListItemHeight));
    lbList.addItem(item.release());  // the list owns its items
}

const QListWidgetItem* TMainForm::SelectedItem() const {
    const QListWidgetItem* item = lbList.currentItem();
    return item != nullptr && item->isSelected() ? item : nullptr;
}

std::string TMainForm::SelectedEntry() const {
    const QListWidgetItem* item = SelectedItem();
    return item != nullptr ? item->data(ListedNameRole).toByteArray().toStdString() : std::string();
}

void TMainForm::btnLogoutClick() {
    ztFTP.Close();
    // The names belong to the session that has just been closed, so they are removed with it.
    lbList.clear();
    UpdateControls();
}

void TMainForm::btnOpenDirClick() {
    const std::string entry = SelectedEntry();
    if (entry.starts_with('/')) {
        OpenDirectory(ServerCurrentDirectory() + entry);
    }
}

void TMainForm::btnGoUpClick() {
    ztFTP.ChangeToParent();
    FillList();
}

void TMainForm::btnDownloadClick() {
    const std::string entry = SelectedEntry();
    if (entry.empty() || entry.starts_with('/')) {
        return;
    }
    // The dialog proposes the name as the list shows it.
    const std::optional<QString> fileName = AskSaveFileName(SelectedItem()->text());
    if (!fileName) {
        return;
    }
    TztFileStream stream(fileName->toStdString(), fmCreate);
    // Empty until the first report, which brings the size that Download asked for.
    SetProgress(0, 1);
    StartRatePlot();
    ztFTP.Download(entry, stream);
    ShowMessage(QStringLiteral("Done"));
}

void TMainForm::btnUploadClick() {
    const std::optional<QString> fileName = AskOpenFileName();
    if (!fileName) {
        return;
    }
    {
        TztFileStream stream(fileName->toStdString(), fmOpenRead);
        SetProgress(0, stream.Size());
        StartRatePlot();
        ztFTP.Upload(stream, ztFTP.ServerFileName(QFileInfo(*fileName).fileName().toStdString()));
        ShowMessage(QStringLiteral("Done"));
    }
    FillList();
}

void TMainForm::btnAbortClick() {
    // During a transfer this click is dispatched by the transfer's own wait, so Download or Upload
    // is still on the call stack and returns only after this handler.
    ztFTP.AbortTransfer();
    UpdateControls();
}

void TMainForm::btnApplyClick() {
    // Works before login and during a transfer alike. Login reads the same box again, so an edited
    // value counts there even without Apply.
    ztFTP.SetBitsPerSec(StrToInt64(edtBitsPerSec.text().toStdString()));
}

void TMainForm::cbBackgroundClick() {
    ztFTP.SetBackground(cbBackground.isChecked());
}

void TMainForm::ztFTPProgress(TztObject*, std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    SetProgress(ABytesProceed, ATotalBytes);
    FeedRatePlot(ABytesProceed, ATotalBytes);
}

void TMainForm::StartRatePlot() {
    RatePlot.History().Start(MonotonicSeconds(), 0);
    RatePlot.update();
    lblTransfer.clear();
}

std::int64_t TMainForm::CapInForce() const {
    return ztFTP.Background() ? ztFTP.CurrentBitsPerSec()
                              : std::max<std::int64_t>(ztFTP.BitsPerSec(), 0);
}

// The text follows the plot's points, so that it changes a few times a second and not at every
// socket call.
void TMainForm::FeedRatePlot(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    if (!RatePlot.History().Note(MonotonicSeconds(), ABytesProceed, CapInForce())) {
        return;
    }
    RatePlot.update();
    const double rate = RatePlot.History().Rate();
    QString text = Scaled(static_cast<double>(ABytesProceed), {"B", "kB", "MB", "GB", "TB"}) +
                   QStringLiteral("  ") +
                   Scaled(rate, {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s"});
    if (ATotalBytes > ABytesProceed && rate > 0) {
        const auto left =
            static_cast<long long>(static_cast<double>(ATotalBytes - ABytesProceed) * 8 / rate);
        text +=
            QStringLiteral("  %1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
    }
    lblTransfer.setText(text);
}

// A value outside the range is ignored by the bar: the range is set first.
void TMainForm::SetProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    const auto [value, maximum] = ProgressBarPosition(ABytesProceed, ATotalBytes);
    // A total of 0 gives the range 0 to 0, which Qt shows as a busy indicator. That is why
    // btnDownloadClick starts with a total of 1, which shows an empty bar.
    ProgressBar.setRange(0, maximum);
    ProgressBar.setValue(value);
}

// A window that was closed while a transfer ran (which closing aborts) shows no more boxes.
void TMainForm::ShowMessage(const QString& AText) {
    if (isVisible()) {
        QMessageBox::information(this, windowTitle(), AText);
    }
}

void TMainForm::ShowError(const QString& AText) {
    if (isVisible()) {
        QMessageBox::critical(this, windowTitle(), AText);
    }
}

std::optional<QString> TMainForm::AskSaveFileName(const QString& AFileName) {
    const QString chosen = QFileDialog::getSaveFileName(this, {}, AFileName);
    // Qt reports a cancelled dialog as an empty name; it becomes nullopt, and the download handler
    // returns before it creates a stream.
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return chosen;
}

std::optional<QString> TMainForm::AskOpenFileName() {
    // Qt's open dialog accepts existing files only and has no read-only box; it is resizable.
    const QString chosen = QFileDialog::getOpenFileName(this);
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return chosen;
}

void TMainForm::showEvent(QShowEvent* AEvent) {
    TztDemoBaseForm::showEvent(AEvent);
    // Guarded is needed here as well, since Qt calls this directly and not through Connect.
    Guarded([this] { FormShow(); });
}

void TMainForm::closeEvent(QCloseEvent* AEvent) {
    // Guarded also makes sure that the base class still gets the close event when the abort
    // throws.
    Guarded([this] { ztFTP.AbortTransfer(); });
    TztDemoBaseForm::closeEvent(AEvent);
}

bool TMainForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
    if (AWatched == &pnlMain && AEvent->type() == QEvent::Resize) {
        // The bar along the bottom; above it the text at the left and the plot at the right.
        const int bar = pnlMain.height() - ProgressBarHeight;
        Place(ProgressBar, 0, bar, pnlMain.width(), ProgressBarHeight);
        Place(lblTransfer, 11, bar - TransferTextHeight - 4, pnlMain.width() - RatePlotWidth - 24,
              TransferTextHeight);
        Place(RatePlot, pnlMain.width() - RatePlotWidth - 11, bar - RatePlotHeight - 3,
              RatePlotWidth, RatePlotHeight);
    }
    return TztDemoBaseForm::eventFilter(AWatched, AEvent);
}
