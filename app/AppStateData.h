// The state that the main window's controllers share: one object for the life of the process,
// holding the main window and a dictionary of state keys through which the controllers hand
// values to each other (the chosen source, the selection, the output folder, the export's result).
// Nothing of it is saved.
//
// The dictionary has no lock: the GUI thread uses it while the user works in the window, and a
// loading or export thread only while its modal sheet keeps the GUI thread away from it.
#pragma once

#include <QList>
#include <QMetaType>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QWidget>

// The state keys. A key that was never written reads as an invalid QVariant.
inline constexpr char kSourceFormatKey[] = "SourceFormatKey";  // int: an AssetStoreType
inline constexpr char kMailFolderPath[] = "MailFolderPath";    // QString: the chosen source folder
inline constexpr char kSelectedItems[] = "SelectedItems";      // the ticked rows, in tree order
inline constexpr char kMergeContacts[] = "MergeContacts";      // true; present means merge contacts
inline constexpr char kMergeCalendar[] = "MergeCalendar";      // true; present means merge calendars
// true; present means empty folders are hidden, and the export writes no folder that holds nothing.
inline constexpr char kHideEmptyFolders[] = "HideEmptyFolders";
inline constexpr char kExportPath[] = "ExportPath";            // QString: the chosen, then the export folder
inline constexpr char kLogReportPath[] = "LogReportPath";      // QString: the detailed log file
inline constexpr char kBriefReportPath[] = "BriefReportPath";  // QString: the brief report's text itself
inline constexpr char kExportResult[] = "ExportResult";        // int: the export's OperationResultCode
// QStringList: what the loaded source could not read (a file or folder and why), one line each.
inline constexpr char kSourceNotes[] = "SourceNotes";
// QList<ExportedPSTFile>: the PST files the export left in its folder, in the order they were
// begun; empty when it wrote none.
inline constexpr char kPSTFiles[] = "PSTFiles";
// qint64: the items the export met (written, failed, skipped or declined); 0 when it found none.
inline constexpr char kExportItemCount[] = "ExportItemCount";

// One PST file an export left, as it was read again once the export had closed it.
struct ExportedPSTFile {
  QString path;
  qint64 bytes = 0;
  // The messages it holds; -1 when it could not be read.
  qint64 messages = 0;
};
Q_DECLARE_METATYPE(ExportedPSTFile)

class AppStateData {
 public:
  AppStateData() = default;
  // Stops being the singleton when it is.
  ~AppStateData();
  AppStateData(const AppStateData&) = delete;
  AppStateData& operator=(const AppStateData&) = delete;

  // The object that last ran awakeFromNib; null before that.
  static AppStateData* getSingleton();

  // Registers this object as the singleton and gives it a new, empty dictionary. Called once the
  // main window's objects are made.
  void awakeFromNib();

  // The live dictionary; callers read and write it in place.
  QVariantMap& _stateData() { return stateData_; }
  QWidget* _mainWindow() const { return mainWindow_; }
  void setMainWindow(QWidget* window) { mainWindow_ = window; }

  // Removes every entry.
  void resetData() { stateData_.clear(); }

 private:
  QVariantMap stateData_;
  QPointer<QWidget> mainWindow_;
};
