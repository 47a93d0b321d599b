// A driver that takes a screenshot of the window at work, for scripts/screenshot; not part of
// the program. It logs in to the demo server with the window's own values and the port given,
// lists the root, downloads AFile with the default cap, saves the window as a PNG when a share
// of the file has arrived, and aborts the download.
//
//   ratewell-screenshot PORT OUTPUT.png [FILE [SHARE]]   (FILE medium.bin, SHARE 0.4)
#include "sample/main.h"
#include "sample/ztQtMessagePump.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <string>
#include <utility>

namespace {

// The window with its dialogs answered and its boxes reported on the console.
class TScreenshotForm : public TMainForm {
public:
    TScreenshotForm(QString AFolder, QString AOutput, double AShare)
        : FFolder(std::move(AFolder)), FOutput(std::move(AOutput)), FShare(AShare) {}

    void ztFTPProgress(TztObject* ASender, std::int64_t ABytesProceed,
                       std::int64_t ATotalBytes) override {
        TMainForm::ztFTPProgress(ASender, ABytesProceed, ATotalBytes);
        if (!Saved && ATotalBytes > 0 && ABytesProceed >= FShare * ATotalBytes) {
            Saved = grab().save(FOutput);
            std::fprintf(stderr, "screenshot at %lld of %lld bytes: %s\n",
                         static_cast<long long>(ABytesProceed), static_cast<long long>(ATotalBytes),
                         Saved ? "saved" : "not saved");
            // The click is queued, as the user's would be: the download's wait dispatches it.
            QTimer::singleShot(0, &btnAbort, [this] { btnAbort.click(); });
        }
    }

    bool Saved = false;
    bool Failed = false;

protected:
    void ShowMessage(const QString& AText) override {
        std::fprintf(stderr, "message: %s\n", qPrintable(AText));
    }
    void ShowError(const QString& AText) override {
        std::fprintf(stderr, "error: %s\n", qPrintable(AText));
        Failed = true;
    }
    std::optional<QString> AskSaveFileName(const QString& AFileName) override {
        return QDir(FFolder).filePath(AFileName);
    }
    std::optional<QString> AskOpenFileName() override { return std::nullopt; }

private:
    QString FFolder;
    QString FOutput;
    double FShare;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: ratewell-screenshot PORT OUTPUT.png [FILE [SHARE]]\n");
        return 2;
    }
    const QString file = arguments.size() > 3 ? arguments[3] : QStringLiteral("medium.bin");
    const double share = arguments.size() > 4 ? arguments[4].toDouble() : 0.4;
    const QTemporaryDir downloads;
    const TztQtMessagePump pump;
    TScreenshotForm form(downloads.path(), arguments[2], share);
    form.edtPort.setText(arguments[1]);
    form.show();
    QTimer::singleShot(0, &form, [&] {
        form.btnLogin.click();
        const auto found = form.lbList.findItems(file, Qt::MatchExactly);
        if (!found.isEmpty()) {
            form.lbList.setCurrentItem(found.front());
            form.btnDownload.click();
        } else {
            std::fprintf(stderr, "%s is not in the list\n", qPrintable(file));
        }
        QApplication::quit();
    });
    QApplication::exec();
    return form.Saved && !form.Failed ? 0 : 1;
}
