#include "sample/DemoBaseFormUnit.h"

#include <QtCore/QEvent>
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtGui/QFontInfo>
#include <QtGui/QGuiApplication>
#include <QtGui/QMouseEvent>
#include <QtGui/QScreen>

namespace {

// The window's client area: its controls are placed in these pixels.
constexpr int ClientWidth = 623;
// The original window's 441, and a strip for the rate plot and its text above the progress bar.
constexpr int ClientHeight = 441 + 44;
constexpr int LogoHeight = 78;
constexpr int LogoLeftWidth = 406;
constexpr int LogoRightWidth = 209;
// Tahoma at 8 points on a 96 dpi screen; fontconfig picks a look-alike where it is missing.
constexpr int FontPixels = 11;
constexpr int StandInStretch = 88;

void SetUpLogoImage(QLabel& AImage, const QString& APicture) {
    AImage.setPixmap(QPixmap(APicture));
    AImage.setCursor(Qt::PointingHandCursor);
    AImage.setFixedHeight(LogoHeight);
}

}  // namespace

TztDemoBaseForm::TztDemoBaseForm(QWidget* AParent)
    : QWidget(AParent),
      pnlLogo(this),
      imLogoLeft(&pnlLogo),
      imLogoMiggle(&pnlLogo),
      imLogoRight(&pnlLogo),
      pnlMain(this),
      FColumn(this),
      FLogoRow(&pnlLogo) {
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(FontPixels);
    // The controls are placed for Tahoma's narrow letters: a stand-in for it is narrowed too,
    // so that labels keep clear of the boxes beside them.
    if (QFontInfo(font).family() != font.family()) {
        // Stretch is a percentage of the normal letter width: 88 makes the letters 12 percent
        // narrower.
        font.setStretch(StandInStretch);
    }
    setFont(font);
    QPalette colors = palette();
    colors.setColor(QPalette::Window, colors.color(QPalette::Button));
    setPalette(colors);
    setAutoFillBackground(true);

    SetUpLogoImage(imLogoLeft, QStringLiteral(":/images/logo-left.png"));
    SetUpLogoImage(imLogoMiggle, QStringLiteral(":/images/logo-middle.png"));
    SetUpLogoImage(imLogoRight, QStringLiteral(":/images/logo-right.png"));
    imLogoLeft.setFixedWidth(LogoLeftWidth);
    imLogoRight.setFixedWidth(LogoRightWidth);
    imLogoMiggle.setScaledContents(true);
    // Ignored leaves the picture's own width out of the layout, so the image stretches over what
    // the fixed ones leave: 623 - 406 - 209 = 8 pixels at the initial size.
    imLogoMiggle.setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    imLogoMiggle.setMinimumWidth(0);
    // QLabel has no clicked signal, so eventFilter watches the labels' mouse events instead.
    for (QLabel* image : {&imLogoLeft, &imLogoMiggle, &imLogoRight}) {
        image->installEventFilter(this);
    }

    FLogoRow.setContentsMargins(0, 0, 0, 0);
    FLogoRow.setSpacing(0);
    FLogoRow.addWidget(&imLogoLeft);
    FLogoRow.addWidget(&imLogoMiggle, 1);
    FLogoRow.addWidget(&imLogoRight);
    pnlLogo.setFixedHeight(LogoHeight);

    FColumn.setContentsMargins(0, 0, 0, 0);
    FColumn.setSpacing(0);
    FColumn.addWidget(&pnlLogo);
    FColumn.addWidget(&pnlMain, 1);

    resize(ClientWidth, ClientHeight);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(ClientWidth / 2, ClientHeight / 2));
    }
}

TztDemoBaseForm::~TztDemoBaseForm() = default;

QString TztDemoBaseForm::SupportPageAddress() const {
    return QStringLiteral("https://ratewell.example.com/support");
}

void TztDemoBaseForm::imLogoLeftClick() {
    QDesktopServices::openUrl(QUrl(SupportPageAddress()));
}

bool TztDemoBaseForm::eventFilter(QObject* AWatched, QEvent* AEvent) {
    const bool logo =
        AWatched == &imLogoLeft || AWatched == &imLogoMiggle || AWatched == &imLogoRight;
    // The type is tested before the cast, which is valid for mouse events only. Returning true
    // keeps the handled release from the label.
    if (logo && AEvent->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(AEvent)->button() == Qt::LeftButton) {
        imLogoLeftClick();
        return true;
    }
    return QWidget::eventFilter(AWatched, AEvent);
}
