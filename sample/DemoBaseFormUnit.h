// DemoBaseFormUnit: the base window of the samples: a logo banner on top that links to the
// maker's support page, and the panel below it that a sample fills with its controls.
#pragma once

#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

class TztDemoBaseForm : public QWidget {
public:
    explicit TztDemoBaseForm(QWidget* AParent = nullptr);
    ~TztDemoBaseForm() override;
    TztDemoBaseForm(const TztDemoBaseForm&) = delete;
    TztDemoBaseForm& operator=(const TztDemoBaseForm&) = delete;

    /// The address of the maker's support page, opened when the logo is clicked.
    virtual QString SupportPageAddress() const;

    /// Opens SupportPageAddress in the default browser; runs for a click on any logo image.
    void imLogoLeftClick();

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

    QWidget pnlLogo;
    QLabel imLogoLeft;
    QLabel imLogoMiggle;
    QLabel imLogoRight;
    QWidget pnlMain;

private:
    QVBoxLayout FColumn;   // pnlLogo over pnlMain
    QHBoxLayout FLogoRow;  // the three logo images
};
