#include "app/StoreContentViewController.h"

#include <pthread.h>
#include <unistd.h>

#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <boost/make_shared.hpp>
#include <exception>
#include <set>
#include <string>
#include <system_error>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "app/AppStateData.h"
#include "app/ChooserDialogs.h"
#include "engine/applemail/AppleMailStoreFactory.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/thunderbird/TBAssetStore.h"

namespace types = ZentrelMIMEEngineCommon;

namespace {

// The sources as the user names them, after "is not".
QString SourceKindText(int32_t sourceFormat) {
  switch (sourceFormat) {
    case types::kStoreMBOXFiles:
      return QStringLiteral("an mbox file or a folder of mbox files");
    case types::kStoreEMLFiles:
      return QStringLiteral("a folder of .eml files");
    case types::kStoreThunderbird:
      return QStringLiteral("a Thunderbird profile folder");
    case types::kStorePostbox:
      return QStringLiteral("a Postbox profile folder");
    default:
      return QStringLiteral("an Apple Mail data folder");
  }
}

// Whether the folder counts of a store are what its files hold (mbox bytes, .eml files), rather
// than what an index or summary says, which may be missing while the mail is there.
bool CountsAreExact(int32_t storeType) {
  return storeType == types::kStoreMBOXFiles || storeType == types::kStoreEMLFiles;
}

// Why the file or folder at `path` cannot be read at all: not there, or not to be read (a folder
// also not to be entered) by this user; empty when it can be read.
QString PathProblem(const QString& path) {
  const QFileInfo info(path);
  if (!info.exists()) return QStringLiteral("%1 was not found.").arg(path);
  const int mode = info.isDir() ? R_OK | X_OK : R_OK;
  if (::access(QFile::encodeName(path).constData(), mode) != 0) {
    return QStringLiteral("You do not have permission to read %1.").arg(path);
  }
  return {};
}

}  // namespace

QString StoreContentViewController::LoadFailureText(const QString& path, int32_t sourceFormat, bool storeMade,
                                                    const QStringList& notes) {
  // A path that is not there is that, whatever the kind of source.
  if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink()) return QStringLiteral("%1 was not found.").arg(path);
  // No store: the factory said why (this program has no reader of that source yet).
  if (storeMade) {
    const QString problem = PathProblem(path);
    if (!problem.isEmpty()) return problem;
  }
  if (!notes.isEmpty()) return notes.join(QLatin1Char('\n'));
  return QStringLiteral("%1 is not %2.").arg(path, SourceKindText(sourceFormat));
}

StoreContentViewController::StoreContentViewController(FolderViewController* folderViewController,
                                                       LoadingProgressController* loadingProgressController,
                                                       QObject* parent)
    : QObject(parent),
      folderViewController_(folderViewController),
      loadingProgressController_(loadingProgressController),
      storeFactory_(MakeStore) {
  folderViewController_->setStoreViewDelegate(this);
}

StoreContentViewController::~StoreContentViewController() {
  if (loadThread_.joinable()) {
    loadingProgressController_->setCancel(true);
    loadThread_.join();
  }
  folderViewController_->setStoreViewDelegate(nullptr);
}

boost::shared_ptr<types::IAssetStore> StoreContentViewController::MakeStore(
    int32_t sourceFormat, const std::string& path, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const auto noReader = [&logger](const wchar_t* source) -> boost::shared_ptr<types::IAssetStore> {
    if (logger) {
      logger->Log(L"This version of " + ZentrelStringUtilities::UTF8ToWString(GetBundleDisplayName()) +
                      L" cannot read " + source + L" yet.",
                  true, false);
    }
    return {};
  };
  switch (sourceFormat) {
    case types::kStoreMBOXFiles:
      return boost::make_shared<types::MBOXAssetStore>(path, L"MBOX Files", "", types::kStoreMBOXFiles);
    case types::kStoreEMLFiles:
      return boost::make_shared<types::EMLAssetStore>(path, L"EML Files", true, "");
    case types::kStoreAppleMailSQLite:
    case types::kStoreAppleMailArchive:
    case types::kStoreAppleMailLayout1:
    case types::kStoreAppleMailLayout2:
      // The Apple Mail data folder: its layout decides which of the Apple Mail stores reads it.
      return types::CreateAppleMailStore(path, L"Apple Mail Database", "", 0, cancelable);
    case types::kStoreThunderbird:
      // A Thunderbird profile ("Thunderbird Database").
      return boost::make_shared<types::TBAssetStore>(path, L"Thunderbird Database", "", false, true);
    case types::kStorePostbox:
      // A Postbox profile ("Postbox Database").
      return boost::make_shared<types::TBAssetStore>(path, L"Postbox Database", "", true, true);
    default:
      return noReader(L"this kind of source");
  }
}

void StoreContentViewController::awakeFromNib() {
  setMergeCalendar(true);
  setMergeContacts(true);
}

void StoreContentViewController::loadStore(const QString& path) {
  // No source was chosen yet: nothing to load.
  if (path.isEmpty() || loadThread_.joinable()) return;
  const int32_t sourceFormat = AppStateData::getSingleton()->_stateData().value(kSourceFormatKey).toInt();
  // The tree shown stays until the new source has loaded: a load that fails leaves it as it was.
  setFolderLoading(true);
  loadingProgressController_->setCancel(false);
  QWidget* window = AppStateData::getSingleton()->_mainWindow();
  loadingProgressController_->beginProgress(window);
  try {
    loadThread_ = std::thread([this, path, sourceFormat] {
      pthread_setname_np(pthread_self(), "Load");
      loadFolder(path, sourceFormat);
    });
  } catch (const std::system_error& error) {
    // No thread to load on: the load fails at once.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: StoreContentViewController - no loading thread: %s\n", error.what());
    LoadResult result;
    result.failure = QString::fromLocal8Bit(error.what());
    QMetaObject::invokeMethod(
        this, [this, result] { finishLoad(result); }, Qt::QueuedConnection);
  }
}

void StoreContentViewController::loadFolder(const QString& path, int32_t sourceFormat) {
  const auto presenter = boost::make_shared<LoadingProgressPresenterWrapper>(loadingProgressController_);
  const auto cancelable = boost::make_shared<LoadingCancelable>(loadingProgressController_);
  const auto log = boost::make_shared<LoadingLogger>();
  LoadResult result;
  result.path = path;
  boost::shared_ptr<types::IAssetStore> store;
  try {
    store = storeFactory_(sourceFormat, path.toStdString(), cancelable, log);
    if (store) {
      result.storeType = store->GetStoreType();
      result.outcome =
          store->Open({}, presenter, cancelable, log, false, 0, boost::shared_ptr<void>(), boost::shared_ptr<void>());
    }
  } catch (const std::exception& error) {
    // The top of the loading thread: whatever the store let through fails the load with its text.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: StoreContentViewController - loading %s failed: %s\n", path.toUtf8().constData(),
                        error.what());
    log->Log(L"Could not read " + path.toStdWString() + L": " + QString::fromLocal8Bit(error.what()).toStdWString(),
             true, false);
    result.outcome = types::kOperationFailed;
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: StoreContentViewController - loading %s failed\n", path.toUtf8().constData());
    log->Log(L"Could not read " + path.toStdWString() + L": an unknown error occurred.", true, false);
    result.outcome = types::kOperationFailed;
  }
  result.storeMade = static_cast<bool>(store);
  result.notes = log->lines();
  // A store that opened with warnings holds a usable tree all the same.
  if (store && result.outcome != types::kOperationSucceeded && result.outcome != types::kOperationWarnings) {
    // Still the top of the loading thread, after a failed load: a store that cannot even close is
    // only dropped.
    try {
      store->Close(boost::shared_ptr<ZentrelCommon::IProgressPresenter>(), boost::shared_ptr<void>());
    } catch (const std::exception& error) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: StoreContentViewController - closing %s failed: %s\n", path.toUtf8().constData(),
                          error.what());
    } catch (...) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: StoreContentViewController - closing %s failed\n", path.toUtf8().constData());
    }
    store.reset();
  }
  result.store = store;
  if (!store && result.outcome == types::kOperationFailed) {
    result.failure = LoadFailureText(path, sourceFormat, result.storeMade, result.notes);
  }
  QMetaObject::invokeMethod(
      this, [this, result] { finishLoad(result); }, Qt::QueuedConnection);
}

void StoreContentViewController::finishLoad(const LoadResult& result) {
  if (loadThread_.joinable()) loadThread_.join();
  loadingProgressController_->endProgress();
  QVariantMap& state = AppStateData::getSingleton()->_stateData();
  QWidget* window = AppStateData::getSingleton()->_mainWindow();
  if (result.store) {
    setHideIgnoreEmptyFolders(result.storeType == types::kStoreAppleMailArchive);
    state[kSourceFormatKey] = result.storeType;
    // The same source loaded again keeps the user's ticks on the folders it still has.
    std::set<std::wstring> unticked;
    if (sourceAssetStore_ && sourceAssetStore_->GetSourcePath() == result.store->GetSourcePath() &&
        sourceAssetStore_->GetStoreType() == result.store->GetStoreType()) {
      unticked = folderViewController_->getUntickedFolderPaths(sourceAssetStore_.get());
    }
    folderViewController_->removeStoreFromFolderView(sourceAssetStore_.get());
    sourceAssetStore_ = result.store;
    state[kSourceNotes] = result.notes;
    loadFolderView();
    folderViewController_->untickFolderPaths(sourceAssetStore_.get(), unticked);
    // The tree is shown; what it lacks is told, and a source that holds nothing to convert is
    // named as one, with nothing ticked: there is nothing to tick.
    if (!result.notes.isEmpty()) {
      alert_ = OpenNotesAlert(window, QString::fromLatin1(kLoadNotesMessage), result.notes);
    } else if (sourceHoldsNothing()) {
      folderViewController_->untickStore(sourceAssetStore_.get());
      alert_ = openNothingToConvertAlert(window, result.path);
    }
  } else {
    // The source shown before was replaced by the user's choice, which did not load: none is
    // shown now, so that nothing the user no longer chose can be converted.
    if (sourceAssetStore_) folderViewController_->removeStoreFromFolderView(sourceAssetStore_.get());
    setFolderLoading(false);
    if (result.outcome == types::kOperationFailed) {
      alert_ = OpenAlert(window, QString::fromLatin1(kLoadFailureMessage), result.failure);
    }
  }
  emit loadFinished();
}

bool StoreContentViewController::sourceHoldsNothing() const {
  // What the load could not read may hold mail.
  AppStateData* state = AppStateData::getSingleton();
  if (!sourceAssetStore_ || (state && !state->_stateData().value(kSourceNotes).toStringList().isEmpty())) return false;
  return !folderViewController_->storeMayHoldMail(sourceAssetStore_.get(),
                                                  CountsAreExact(sourceAssetStore_->GetStoreType()));
}

QDialog* StoreContentViewController::openNothingToConvertAlert(QWidget* window, const QString& path) const {
  const int32_t storeType = sourceAssetStore_ ? sourceAssetStore_->GetStoreType() : 0;
  // The Apple Mail store of the first folder layout is what a folder without an index and without
  // a mailbox is read as: with no folder, nothing of Apple Mail was found there.
  if (storeType == types::kStoreAppleMailLayout1) {
    return OpenAlert(window, QString::fromLatin1(kNotAppleMailFolderMessage).arg(path),
                     QStringLiteral("It holds no Apple Mail mailbox (a folder ending in .mbox) and no message index. "
                                    "Apple Mail keeps its data on a Mac, in the folder Library/Mail of the user's home "
                                    "folder: copy that folder to this computer and choose it, or choose Library/Mail "
                                    "on a mounted Mac disk. To convert .eml files or mbox files, choose EML Files or "
                                    "MBOX Files instead."));
  }
  return OpenAlert(
      window, QString::fromLatin1(kNoMailFoundMessage).arg(path),
      QStringLiteral("It holds no messages to convert. Choose %1 with messages in it.").arg(SourceKindText(storeType)));
}

void StoreContentViewController::loadFolderView() {
  folderViewController_->addStoreToFolderView(sourceAssetStore_.get());
  folderViewController_->setIgnoreEmptyFolders(ignoreEmptyFolders_);
  setFolderLoading(false);
}

FolderViewController::RowList StoreContentViewController::getSelectedItems() const {
  FolderViewController::RowList rows;
  folderViewController_->getSelectedItems(TreeNode::Ptr(), rows);
  return rows;
}

QString StoreContentViewController::getFolderIconNameForFolderType(int32_t folderType, int32_t storeType) {
  switch (folderType) {
    case types::kFolderCalendar:
      return QStringLiteral("Calendar.png");
    case types::kFolderContacts:
      return QStringLiteral("Contact.png");
    case types::kFolderPlain:
      return QStringLiteral("AssetFolder.png");
    case 8:
      return QStringLiteral("Store.png");
    case types::kFolderStoreRoot:
      switch (storeType) {
        case types::kStoreAppleMailSQLite:
        case types::kStoreAppleMailArchive:
        case types::kStoreAppleMailLayout1:
        case types::kStoreAppleMailLayout2:
          return QStringLiteral("AppleMailLogo.png");
        case types::kStoreThunderbird:
          return QStringLiteral("Thunderbird.png");
        case types::kStorePostbox:
          return QStringLiteral("Postbox_Logo.png");
        case types::kStoreMBOXFiles:
          return QStringLiteral("MBOXFileIcon.png");
        default:
          return QStringLiteral("Store.png");
      }
    default:
      return QStringLiteral("Folder.png");
  }
}

QString StoreContentViewController::getTooltipForStore(types::IAssetStore* store) {
  return store ? QString::fromStdString(store->GetSourcePath()) : QString();
}

void StoreContentViewController::removedStoreFromView(types::IAssetStore*) {
  if (AppStateData* state = AppStateData::getSingleton()) state->_stateData().remove(kSourceNotes);
  if (!sourceAssetStore_) return;
  sourceAssetStore_->Close(boost::shared_ptr<ZentrelCommon::IProgressPresenter>(), boost::shared_ptr<void>());
  sourceAssetStore_.reset();
}

void StoreContentViewController::setIgnoreEmptyFolders(bool ignore) {
  ignoreEmptyFolders_ = ignore;
  folderViewController_->setIgnoreEmptyFolders(ignore);
  emit optionsChanged();
}

void StoreContentViewController::setHideIgnoreEmptyFolders(bool hide) {
  hideIgnoreEmptyFolders_ = hide;
  emit optionsChanged();
}

void StoreContentViewController::setFolderLoading(bool loading) {
  folderLoading_ = loading;
  emit optionsChanged();
}

void StoreContentViewController::setMergeContacts(bool merge) {
  mergeContacts_ = merge;
  emit optionsChanged();
}

void StoreContentViewController::setMergeCalendar(bool merge) {
  mergeCalendar_ = merge;
  emit optionsChanged();
}
