// The application's own commands.
#pragma once

#include <QDialog>
#include <QPointer>
#include <memory>

class AppDelegate {
 public:
  // Opens the help document of the resource folder with the user's default viewer; where the
  // desktop cannot open it, an alert over the main window gives its path.
  void openUserGuide();

  // The last alert; null when none was shown.
  QDialog* alert() const { return *alert_; }

 private:
  // Shared with the desktop's later answer, which may come after this object is gone.
  std::shared_ptr<QPointer<QDialog>> alert_ = std::make_shared<QPointer<QDialog>>();
};
