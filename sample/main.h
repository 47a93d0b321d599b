// main: the sample's main window. It logs in to an FTP server with one TztFtp, lists the
// server's folders, downloads and uploads files with a progress bar, aborts a transfer, and
// sets the throughput cap in bits per second, also while connected.
#pragma once

#include <ratewell/ftp/ztFtp.h>
#include "sample/DemoBaseFormUnit.h"
#include "sample/ztRatePlot.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

/// The progress bar's value and maximum for 64-bit byte counts: both shifted right alike until
/// the total fits the bar's int, so that files of 2 GiB and more move the bar too. The value
/// is kept within 0 and the total; a total of 0 (unknown) gives 0 for both.
std::pair<int, int> ProgressBarPosition(std::int64_t ABytesProceed, std::int64_t ATotalBytes);

class TMainForm : public TztDemoBaseForm {
public:
    explicit TMainForm(QWidget* AParent = nullptr);
    /// Closes the FTP connection (QUIT when connected); errors are dropped.
    ~TMainForm() override;
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // Handlers of the window's controls. Each lets its exceptions through; the connections
    // made in the constructor show them in an error box.
    void FormShow();
    void FormDestroy();
    void btnLoginClick();
    void btnLogoutClick();
    /// Also the list's double-click.
    void btnOpenDirClick();
    void btnGoUpClick();
    void btnDownloadClick();
    void btnUploadClick();
    void btnAbortClick();
    void btnApplyClick();
    /// Background mode on or off, at once as Apply: the running transfer too.
    void cbBackgroundClick();
    /// Moves the progress bar; runs inside the transfer's wait.
    virtual void ztFTPProgress(TztObject* ASender, std::int64_t ABytesProceed,
                               std::int64_t ATotalBytes);
    void ztFTPDirectoryListing(TztObject* ASender, const TztFtpFileInfo& AFileInfo,
                               const std::string& ASource);

    // Controls on pnlMain, in the order of the window's description.
    QLabel Label3;
    QLabel Label9;
    QLabel Label1;
    QLineEdit edtServer;
    QLabel Label6;
    QLineEdit edtPort;
    QLabel Label2;
    QLineEdit edtUser;
    QLabel Label4;
    QLineEdit edtPassword;
    QLabel Label5;
    QLineEdit edtStartDir;
    QCheckBox cbPassiveMode;
    QCheckBox cbAsciiMode;
    QLabel Label8;
    QLineEdit edtBitsPerSec;
    QPushButton btnApply;
    QCheckBox cbBackground;
    QLabel Label7;
    QListWidget lbList;
    QPushButton btnLogin;
    QPushButton btnLogout;
    QPushButton btnOpenDir;
    QPushButton btnGoUp;
    QPushButton btnDownload;
    QPushButton btnUpload;
    QPushButton btnAbort;
    QProgressBar ProgressBar;
    /// Bytes, rate and time left of the running transfer.
    QLabel lblTransfer;
    /// The last minute of the rate, with the cap in force.
    TztRatePlot RatePlot;

    TztFtp ztFTP;

protected:
    /// An information box with AText ("Done", "You are already connected…").
    virtual void ShowMessage(const QString& AText);
    /// The application's error box for an exception that escaped a handler.
    virtual void ShowError(const QString& AText);
    /// The save dialog, preset to AFileName; none when cancelled.
    virtual std::optional<QString> AskSaveFileName(const QString& AFileName);
    /// The open dialog for an existing file; none when cancelled.
    virtual std::optional<QString> AskOpenFileName();

    void showEvent(QShowEvent* AEvent) override;
    /// A transfer still running is aborted, so that the program can end.
    void closeEvent(QCloseEvent* AEvent) override;
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    void UpdateControls();
    void SetProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
    /// A new transfer for the rate plot and its text.
    void StartRatePlot();
    /// The plot's point and the text of the bytes so far.
    void FeedRatePlot(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
    /// The cap the plot draws: background mode's current rate, else BitsPerSec.
    std::int64_t CapInForce() const;
    void OpenDirectory(std::string APath);
    /// PWD's path in the server's bytes, as the name-carrying commands take it.
    std::string ServerCurrentDirectory();
    void FillList();
    /// The selected item of the list; null when none is selected.
    const QListWidgetItem* SelectedItem() const;
    /// The selected entry as the server listed it: the bytes that name it to the server ("/"
    /// before a folder's name). Empty when none is selected.
    std::string SelectedEntry() const;
    /// Runs a handler; an exception it throws is shown by ShowError.
    void Guarded(const std::function<void()>& AHandler);
    void Connect(QPushButton& AButton, void (TMainForm::*AHandler)());
};
