// The main window and its workflow: choose a source (the Apple Mail and the Thunderbird/Postbox
// choosers, or the window's own panels for mbox files and EML folders), let the store area load
// it, tick folders, Convert, choose the output folder, watch the progress sheet, read the report.
// The controller owns no engine object; it moves values through the shared state's keys and
// starts the other controllers. GUI thread only; every panel and alert is modal to the window
// and shown with open().
//
// The window follows the desktop's conventions: File and Help menus with mnemonics, Quit on
// Ctrl+Q, About under Help, the application's display name once as the title. The output folder
// is chosen in a folder-only panel that starts in the folder of the last export that could be made
// there, else in the home folder; the mbox and EML panels start where the last source of their
// kind was. Closing the window while an export runs asks the progress sheet's question whether to
// stop it; on yes the export is cancelled, ends cleanly (its files closed, its log complete), and
// the application then quits.
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMainWindow>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QString>
#include <QStringList>
#include <functional>

class AppDelegate;
class FileOrFolderDialog;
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
    QStringList nameFilters;  // empty: every file; the first is chosen at first
    bool showHidden = false;
    bool foldersOnly = false;  // only a folder can be chosen
    QString directory;         // where the panel starts
    QString selection;         // selected in it at first; empty for none
  };
  // The panel of a request over `window`, not yet shown; it deletes itself when closed.
  static FileOrFolderDialog* MakePathPanel(QWidget* window, const PanelRequest& request);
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
    UserDefaults* defaults = nullptr;    // null: the user's
    AppDelegate* appDelegate = nullptr;  // null: no help command
  };

  explicit MainWindowController(const Parts& parts, QObject* parent = nullptr);

  // Names the window and the application menu after the application, lays out the window and
  // guards the size field.
  void awakeFromNib();

  // Convert: an alert when the source holds nothing to convert or nothing is ticked, else
  // startExport.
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

  // SIGTERM, SIGINT and SIGHUP (a logout, Ctrl+C, a closed terminal) from now on answer the
  // close question for the user: a running export stops as Stop and Quit stops it, its work
  // committed and its log ended, and then the application quits; without an export it quits at
  // once. Throws std::system_error when the signals cannot be caught.
  void watchStopSignals();
  // What a stop signal does (see watchStopSignals).
  void stopAndQuit();

  // Test seams: the panels of every later command, and how the application quits.
  void setPathPanel(PathPanel panel) { pathPanel_ = std::move(panel); }
  void setQuitApplication(std::function<void()> quit) { quitApplication_ = std::move(quit); }

  const QString& appName() const { return appName_; }
  const QString& aboutTitle() const { return aboutTitle_; }
  const QString& quitTitle() const { return quitTitle_; }

  QLineEdit* pstMaxSizeField() const { return pstMaxSizeField_; }
  // Says why the size field's text is refused; hidden while the text is acceptable.
  QLabel* pstMaxSizeMessage() const { return pstMaxSizeMessage_; }
  // Convert, as the File menu's Convert command: disabled while no source is shown.
  QPushButton* convertButton() const { return convertButton_; }
  // The last alert of Convert ("nothing ticked", a refused size); null when none was shown.
  QDialog* alert() const { return alert_; }
  // The question asked when the window is closed during an export; null when none is open.
  QMessageBox* closeQuestion() const { return closeQuestion_; }

  // The largest size of one PST file the size field takes, in gigabytes.
  static constexpr int32_t kLargestPSTFileSize = 1024;
  // The user defaults that remember the output folder of the last export that made its folder
  // there, and the last mbox and EML sources chosen.
  static constexpr char kLastExportFolderKey[] = "lastExportFolder";
  static constexpr char kLastMBOXSourceKey[] = "lastMBOXSource";
  static constexpr char kLastEMLSourceKey[] = "lastEMLSource";

 protected:
  // The window's close ends the application.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void layoutWindow();
  void buildMenus();
  void showOptions();
  // Stores an acceptable size; shows why any other text is refused.
  void storeMaxSize(const QString& text);
  // Whether the window takes commands: not while an export runs.
  void setCommandsEnabled(bool enabled);
  // Convert is offered while the window takes commands and a source is shown.
  void showConvertCommand();
  // The window was asked to close during an export.
  void askToStopExport();
  // Where the output panel starts: the folder last chosen when it is still there, else home.
  QString startingExportFolder() const;
  // Starts a source panel in the folder of the source last chosen under `key`, that source
  // selected; else at home.
  void startAtLastSource(PanelRequest& request, const char* key) const;

  Parts parts_;
  UserDefaults* defaults_;
  PathPanel pathPanel_;
  std::function<void()> quitApplication_;
  QString appName_;
  QString aboutTitle_;
  QString quitTitle_;
  QLineEdit* pstMaxSizeField_ = nullptr;
  QLabel* pstMaxSizeMessage_ = nullptr;
  QWidget* centralWidget_ = nullptr;
  // The menu commands that start work; disabled while an export runs.
  QList<QAction*> workCommands_;
  QPushButton* convertButton_ = nullptr;
  QAction* convertAction_ = nullptr;
  bool commandsEnabled_ = true;
  QCheckBox* ignoreEmptyFoldersBox_ = nullptr;
  QCheckBox* mergeContactsBox_ = nullptr;
  QCheckBox* mergeCalendarBox_ = nullptr;
  QPointer<QDialog> alert_;
  QPointer<QMessageBox> closeQuestion_;
  // The user chose to stop the export and quit: the application quits once the export has ended.
  bool quitWhenExportEnds_ = false;
  // Readable once a stop signal came (watchStopSignals); null until then.
  QSocketNotifier* stopSignals_ = nullptr;
  // The output folder of the export running or last run.
  QString exportFolderChosen_;
};
