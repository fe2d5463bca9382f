/*
 * Opens the help through the desktop; the callback holds only a weak pointer to the alert slot, so
 * once the delegate is gone it shows nothing.
 */
#include "app/AppDelegate.h"

#include "app/BundleResources.h"
#include "app/ChooserDialogs.h"
#include "app/DesktopServices.h"

void AppDelegate::openUserGuide() {
  const QString path = HelpDocumentPath();
  OpenWithDefaultApplication(path, [alert = std::weak_ptr<QPointer<QDialog>>(alert_), path] {
    if (const auto shown = alert.lock()) {
      *shown =
          OpenNotOpenedAlert(ChooserMainWindow(), QStringLiteral("No application could open the help document."), path);
    }
  });
}
