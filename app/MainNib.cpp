#include "app/MainNib.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStyle>

MainNib::MainNib(UserDefaults* defaults)
    : storeContentViewController_(&folderViewController_, &loadingProgressController_),
      progressViewController_(defaults),
      mainWindowController_({&mainWindow_, &folderViewController_, &storeContentViewController_,
                             &progressViewController_, &reportWindowController_, &openDatabaseWindowController_,
                             &openTBDatabaseWindowController_, defaults, &appDelegate_}) {
  // The first size, within the room the screen leaves for windows (at a large scale factor the
  // first size may be more than a small screen has): its title bar and frame fit too.
  QSize size(820, 560);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QStyle* style = mainWindow_.style();
    const int frame = style->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, &mainWindow_);
    const QSize decoration(2 * frame, style->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &mainWindow_) + frame);
    size = size.boundedTo(screen->availableGeometry().size() - decoration);
  }
  mainWindow_.resize(size);
  appStateData_.setMainWindow(&mainWindow_);
  appStateData_.awakeFromNib();
  storeContentViewController_.awakeFromNib();
  mainWindowController_.awakeFromNib();
}
