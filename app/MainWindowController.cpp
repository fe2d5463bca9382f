#include "app/MainWindowController.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMetaObject>
#include <QTreeView>
#include <QVBoxLayout>

#include "Common/CommonLib/AppInfo.h"
#include "app/AppStateData.h"
#include "app/ChooserDialogs.h"
#include "app/FileOrFolderDialog.h"
#include "app/FolderViewController.h"
#include "app/OnlyIntegerValueFormatter.h"
#include "app/OpenDatabaseWindowController.h"
#include "app/OpenTBDatabaseWindowController.h"
#include "app/ProgressViewController.h"
#include "app/ReportWindowController.h"
#include "app/SelectionFilterBar.h"
#include "app/StoreContentViewController.h"
#include "app/UserDefaults.h"
#include "engine/framework/AssetTypes.h"

namespace types = ZentrelMIMEEngineCommon;

namespace {

void OpenPathPanel(QWidget* window, const MainWindowController::PanelRequest& request,
                   std::function<void(const QString&)> chosen) {
  auto* dialog = new FileOrFolderDialog(window, request.message, QString(), request.showHidden);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  if (!request.acceptLabel.isEmpty()) dialog->setLabelText(QFileDialog::Accept, request.acceptLabel);
  if (!request.nameFilters.isEmpty()) dialog->setNameFilters(request.nameFilters);
  QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, chosen = std::move(chosen)] {
    if (!dialog->chosenPath().isEmpty()) chosen(dialog->chosenPath());
  });
  dialog->open();
}

QVariantMap& State() { return AppStateData::getSingleton()->_stateData(); }

}  // namespace

MainWindowController::MainWindowController(const Parts& parts, QObject* parent)
    : QObject(parent),
      parts_(parts),
      defaults_(parts.defaults ? parts.defaults : &UserDefaults::standardUserDefaults()),
      pathPanel_(OpenPathPanel) {
  connect(parts_.progressViewController, &ProgressViewController::workflowStepCompleted, this,
          &MainWindowController::workflowStepCompleted);
  connect(parts_.openDatabaseWindowController, &OpenDatabaseWindowController::workflowStepCompleted, this,
          &MainWindowController::workflowStepCompleted);
  connect(parts_.openTBDatabaseWindowController, &OpenTBDatabaseWindowController::workflowStepCompleted, this,
          &MainWindowController::workflowStepCompleted);
  connect(parts_.storeContentViewController, &StoreContentViewController::optionsChanged, this,
          &MainWindowController::showOptions);
}

void MainWindowController::awakeFromNib() {
  appName_ = QString::fromStdString(MainBundleInfo().name);
  aboutTitle_ = QStringLiteral("About %1").arg(appName_);
  hideTitle_ = QStringLiteral("Hide %1").arg(appName_);
  quitTitle_ = QStringLiteral("Quit %1").arg(appName_);
  parts_.mainWindow->setWindowTitle(appName_);
  layoutWindow();
  pstMaxSizeField_->setValidator(new OnlyIntegerValueFormatter(pstMaxSizeField_));
  parts_.mainWindow->installEventFilter(this);
}

void MainWindowController::layoutWindow() {
  QMainWindow* window = parts_.mainWindow;
  auto* central = new QWidget(window);
  auto* layout = new QVBoxLayout(central);

  auto* sources = new QHBoxLayout;
  const std::pair<QString, std::function<void()>> sourceCommands[] = {
      {QStringLiteral("Apple Mail..."), [this] { parts_.openDatabaseWindowController->beginDatabaseSelection(); }},
      {QStringLiteral("Thunderbird / Postbox..."),
       [this] { parts_.openTBDatabaseWindowController->beginDatabaseSelection(); }},
      {QStringLiteral("MBOX Files..."), [this] { clickOpenMBOX(); }},
      {QStringLiteral("EML Files..."), [this] { clickOpenEML(); }},
  };
  QMenu* appMenu = window->menuBar()->addMenu(appName_);
  appMenu->addAction(aboutTitle_, this, [this] {
    auto* about = new QMessageBox(QMessageBox::Information, aboutTitle_,
                                  QStringLiteral("%1 %2").arg(appName_, QApplication::applicationVersion()),
                                  QMessageBox::Ok, parts_.mainWindow);
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->open();
  });
  appMenu->addAction(hideTitle_, parts_.mainWindow, &QWidget::showMinimized);
  appMenu->addAction(quitTitle_, qApp, &QCoreApplication::quit);
  QMenu* fileMenu = window->menuBar()->addMenu(QStringLiteral("File"));
  for (const auto& [caption, command] : sourceCommands) {
    auto* button = new QPushButton(caption, central);
    connect(button, &QPushButton::clicked, this, command);
    sources->addWidget(button);
    fileMenu->addAction(caption, this, command);
  }
  sources->addStretch(1);
  layout->addLayout(sources);

  layout->addWidget(new SelectionFilterBar(parts_.folderViewController, central));
  auto* tree = new QTreeView(central);
  parts_.folderViewController->setFolderView(tree);
  layout->addWidget(tree, 1);

  auto* options = new QHBoxLayout;
  ignoreEmptyFoldersBox_ = new QCheckBox(QStringLiteral("Hide empty folders"), central);
  mergeContactsBox_ = new QCheckBox(QStringLiteral("Merge contacts"), central);
  mergeCalendarBox_ = new QCheckBox(QStringLiteral("Merge calendars"), central);
  StoreContentViewController* store = parts_.storeContentViewController;
  connect(ignoreEmptyFoldersBox_, &QCheckBox::toggled, store, &StoreContentViewController::setIgnoreEmptyFolders);
  connect(mergeContactsBox_, &QCheckBox::toggled, store, &StoreContentViewController::setMergeContacts);
  connect(mergeCalendarBox_, &QCheckBox::toggled, store, &StoreContentViewController::setMergeCalendar);
  options->addWidget(ignoreEmptyFoldersBox_);
  options->addWidget(mergeContactsBox_);
  options->addWidget(mergeCalendarBox_);
  options->addStretch(1);
  options->addWidget(new QLabel(QStringLiteral("Maximum PST file size (GB):"), central));
  pstMaxSizeField_ = new QLineEdit(central);
  pstMaxSizeField_->setMaximumWidth(80);
  const qint64 maxSize = defaults_->integerForKey(QString::fromLatin1(kMaxPSTFileSizeKey));
  if (maxSize > 0) pstMaxSizeField_->setText(QString::number(maxSize));
  connect(pstMaxSizeField_, &QLineEdit::textChanged, this, &MainWindowController::storeMaxSize);
  options->addWidget(pstMaxSizeField_);
  convertButton_ = new QPushButton(QStringLiteral("Convert"), central);
  connect(convertButton_, &QPushButton::clicked, this, &MainWindowController::clickConvert);
  fileMenu->addSeparator();
  fileMenu->addAction(QStringLiteral("Convert"), this, &MainWindowController::clickConvert);
  options->addWidget(convertButton_);
  layout->addLayout(options);

  window->setCentralWidget(central);
  showOptions();
}

void MainWindowController::showOptions() {
  if (!ignoreEmptyFoldersBox_) return;
  const StoreContentViewController* store = parts_.storeContentViewController;
  const QSignalBlocker blockIgnore(ignoreEmptyFoldersBox_);
  const QSignalBlocker blockContacts(mergeContactsBox_);
  const QSignalBlocker blockCalendar(mergeCalendarBox_);
  ignoreEmptyFoldersBox_->setChecked(store->ignoreEmptyFolders());
  ignoreEmptyFoldersBox_->setVisible(!store->hideIgnoreEmptyFolders());
  mergeContactsBox_->setChecked(store->mergeContacts());
  mergeCalendarBox_->setChecked(store->mergeCalendar());
}

void MainWindowController::storeMaxSize(const QString& text) {
  const std::optional<int32_t> value = OnlyIntegerValueFormatter::ScanInt(text);
  defaults_->setObjectForKey(static_cast<qint64>(value && *value > 0 ? *value : 0),
                             QString::fromLatin1(kMaxPSTFileSizeKey));
}

void MainWindowController::clickConvert() {
  if (parts_.storeContentViewController->getSelectedItems().isEmpty()) {
    alert_ =
        OpenAlert(parts_.mainWindow, QStringLiteral("Please select one or more folders for processing."), QString());
    return;
  }
  startExport();
}

void MainWindowController::startExport() {
  QVariantMap& state = State();
  state[kSelectedItems] = QVariant::fromValue(parts_.storeContentViewController->getSelectedItems());
  // An option turned off since the last Convert must not merge again.
  if (parts_.storeContentViewController->mergeContacts()) {
    state[kMergeContacts] = true;
  } else {
    state.remove(kMergeContacts);
  }
  if (parts_.storeContentViewController->mergeCalendar()) {
    state[kMergeCalendar] = true;
  } else {
    state.remove(kMergeCalendar);
  }
  chooseSavePath();
}

void MainWindowController::chooseSavePath() {
  PanelRequest request;
  request.message = QStringLiteral("Select a folder to save converted PST file:");
  request.acceptLabel = QStringLiteral("Save");
  pathPanel_(parts_.mainWindow, request, [this](const QString& path) {
    State()[kExportPath] = path;
    parts_.progressViewController->doExport(parts_.mainWindow);
  });
}

void MainWindowController::workflowStepCompleted(QObject* sender) {
  if (sender == parts_.progressViewController) {
    QMetaObject::invokeMethod(
        this, [this] { parts_.reportWindowController->beginReport(parts_.mainWindow); }, Qt::QueuedConnection);
  } else if (sender == parts_.openDatabaseWindowController || sender == parts_.openTBDatabaseWindowController) {
    parts_.storeContentViewController->loadStore(State().value(kMailFolderPath).toString());
  }
}

void MainWindowController::clickOpenMBOX() {
  PanelRequest request;
  request.message = QStringLiteral("Select *.mbox file or a folder containing mbox files.");
  request.nameFilters = QStringList{QStringLiteral("mbox files (*.mbox)")};
  pathPanel_(parts_.mainWindow, request, [this](const QString& path) {
    State()[kSourceFormatKey] = static_cast<int>(types::kStoreMBOXFiles);
    parts_.storeContentViewController->loadStore(path);
  });
}

void MainWindowController::clickOpenEML() {
  PanelRequest request;
  request.message = QStringLiteral("Select a folder containing eml files.");
  pathPanel_(parts_.mainWindow, request, [this](const QString& path) {
    State()[kSourceFormatKey] = static_cast<int>(types::kStoreEMLFiles);
    parts_.storeContentViewController->loadStore(path);
  });
}

bool MainWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parts_.mainWindow && event->type() == QEvent::Close) QCoreApplication::quit();
  return QObject::eventFilter(watched, event);
}
