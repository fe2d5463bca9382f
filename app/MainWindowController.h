// The main window and its workflow: choose a source (the Apple Mail and the Thunderbird/Postbox
// choosers, or the window's own panels for mbox files and EML folders), let the store area load
// it, tick folders, Convert, choose the output folder, watch the progress sheet, read the report.
// The controller owns no engine object; it moves values through the shared state's keys and
// starts the other controllers. GUI thread only; every panel and alert is modal to the window
// and shown with open().
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <functional>

class FolderViewController;
class OpenDatabaseWindowController;
class OpenTBDatabaseWindowController;
class ProgressViewController;
class ReportWindowController;
class StoreContentViewController;
class UserDefaults;

class MainWindowController : public QObject {
  Q_OBJECT

 public:
  // A panel that chooses a file or a folder.
  struct PanelRequest {
    QString message;
    QString acceptLabel;      // empty: the dialog's own
    QStringList nameFilters;  // empty: every file
    bool showHidden = false;
  };
  // Opens a panel over `window`; `chosen` runs with the chosen path when the user accepts, and
  // not at all on a cancel.
  using PathPanel =
      std::function<void(QWidget* window, const PanelRequest& request, std::function<void(const QString&)> chosen)>;

  // The controllers the window works with; none is owned, each outlives this controller.
  struct Parts {
    QMainWindow* mainWindow = nullptr;
    FolderViewController* folderViewController = nullptr;
    StoreContentViewController* storeContentViewController = nullptr;
    ProgressViewController* progressViewController = nullptr;
    ReportWindowController* reportWindowController = nullptr;
    OpenDatabaseWindowController* openDatabaseWindowController = nullptr;
    OpenTBDatabaseWindowController* openTBDatabaseWindowController = nullptr;
    UserDefaults* defaults = nullptr;  // null: the user's
  };

  explicit MainWindowController(const Parts& parts, QObject* parent = nullptr);

  // Names the window and the application menu after the application, lays out the window and
  // guards the size field.
  void awakeFromNib();

  // Convert: the alert when nothing is ticked, else startExport.
  void clickConvert();
  // Writes SelectedItems and the merge keys (a merge option that is off removes its key), then
  // chooseSavePath.
  void startExport();
  // The output-folder panel; a choice becomes ExportPath and starts the export.
  void chooseSavePath();
  // A chooser or the export has ended its step.
  void workflowStepCompleted(QObject* sender);
  // The mbox and EML panels; a choice sets SourceFormatKey (6 or 7) and loads the path.
  void clickOpenMBOX();
  void clickOpenEML();

  // Test seam: the panels of every later command.
  void setPathPanel(PathPanel panel) { pathPanel_ = std::move(panel); }

  const QString& appName() const { return appName_; }
  const QString& aboutTitle() const { return aboutTitle_; }
  const QString& hideTitle() const { return hideTitle_; }
  const QString& quitTitle() const { return quitTitle_; }

  QLineEdit* pstMaxSizeField() const { return pstMaxSizeField_; }
  QPushButton* convertButton() const { return convertButton_; }
  // The last "nothing ticked" alert; null when none was shown.
  QDialog* alert() const { return alert_; }

 protected:
  // The window's close ends the application.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutWindow();
  void showOptions();
  void storeMaxSize(const QString& text);

  Parts parts_;
  UserDefaults* defaults_;
  PathPanel pathPanel_;
  QString appName_;
  QString aboutTitle_;
  QString hideTitle_;
  QString quitTitle_;
  QLineEdit* pstMaxSizeField_ = nullptr;
  QPushButton* convertButton_ = nullptr;
  QCheckBox* ignoreEmptyFoldersBox_ = nullptr;
  QCheckBox* mergeContactsBox_ = nullptr;
  QCheckBox* mergeCalendarBox_ = nullptr;
  QPointer<QDialog> alert_;
};
