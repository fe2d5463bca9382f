// The report sheet shown after every export: how the export ended, the brief report, where the
// output folder and the detailed log are, and commands to show the folder in the file manager and
// to open the log. Filled from the shared state the export left behind; keeps nothing between
// exports but the title of an export whose result it does not know.
//
// It says only what is true: an export that wrote no PST file says so and why (instead of naming
// a folder of converted files), one that met no message at all says that, a cancelled one says
// whether any data was exported, and each command is offered only while what it shows exists. The
// report text is the brief report without the log's rules of "=" and "-", which are wider than
// the sheet.
//
// The sheet is a dialog modal to the main window, shown with open(); GUI thread only.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <functional>

#include "app/DesktopServices.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

class ReportWindowController {
 public:
  // Shows a path in the file manager, or opens a file with its application; calls the failure
  // when the desktop could not.
  using PathCommand = std::function<void(const QString& path, DesktopFailure failed)>;

  // The desktop's file manager and default applications.
  ReportWindowController();
  // Test seam: the two commands' actions.
  ReportWindowController(PathCommand revealInFileManager, PathCommand openFile);
  ~ReportWindowController();
  ReportWindowController(const ReportWindowController&) = delete;
  ReportWindowController& operator=(const ReportWindowController&) = delete;

  // Fills the texts from `state` (the keys ExportResult, BriefReportPath, ExportPath,
  // LogReportPath, PSTFiles and ExportItemCount): a result outside 0 to 3 leaves the title as it
  // was. The first footer lists every PST file with the messages it holds and its size; the
  // export folder is offered only when a file holds a message.
  void fillFromState(const QVariantMap& state);
  // Fills the texts from the shared state and opens the sheet over `window`.
  // REQUIRES: the shared state exists.
  void beginReport(QWidget* window);

  // Shows the export folder in the file manager; where the desktop cannot, an alert over the
  // sheet gives the folder's path.
  void locateOutput();
  // Opens the detailed log with its default application; where the desktop cannot, an alert over
  // the sheet gives the log's path.
  void openLogReport();
  // Closes the sheet.
  void clickOk();

  const QString& reportTitle() const { return reportTitle_; }
  void setReportTitle(const QString& title) { reportTitle_ = title; }
  const QString& report() const { return report_; }
  void setReport(const QString& report) { report_ = report; }
  const QString& footer1() const { return footer1_; }
  void setFooter1(const QString& footer) { footer1_ = footer; }
  const QString& footer2() const { return footer2_; }
  void setFooter2(const QString& footer) { footer2_ = footer; }

  // Whether the commands have something to show: a PST file written, a log file there.
  bool canLocateOutput() const { return canLocateOutput_; }
  bool canOpenLogReport() const { return canOpenLogReport_; }

  // The sheet; null before the first report.
  QDialog* reportWindow() const { return reportWindow_; }
  QPushButton* locateButton() const { return locateButton_; }
  QPushButton* openLogButton() const { return openLogButton_; }
  QPushButton* okButton() const { return okButton_; }
  // The last alert of a command; null when none was shown.
  QDialog* alert() const { return alert_; }

 private:
  // Makes the sheet as a child of `window`, or moves it there.
  void prepareWindow(QWidget* window);
  void showTexts();

  QString reportTitle_;
  QString report_;
  QString footer1_;
  QString footer2_;
  QString exportPath_;
  QString logReportPath_;
  bool canLocateOutput_ = false;
  bool canOpenLogReport_ = false;
  PathCommand revealInFileManager_;
  PathCommand openFile_;

  QPointer<QDialog> reportWindow_;
  QLabel* titleLabel_ = nullptr;
  QPlainTextEdit* reportText_ = nullptr;
  QLabel* footer1Label_ = nullptr;
  QLabel* footer2Label_ = nullptr;
  QPushButton* locateButton_ = nullptr;
  QPushButton* openLogButton_ = nullptr;
  QPushButton* okButton_ = nullptr;
  QPointer<QDialog> alert_;
};

// The title of an export that ended well but met no message at all.
inline constexpr char kNothingFoundTitle[] = "No messages were found in the chosen folders";
