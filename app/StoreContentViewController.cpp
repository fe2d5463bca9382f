#include "app/StoreContentViewController.h"

#include <pthread.h>

#include <QDialog>
#include <QMetaObject>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <exception>
#include <system_error>

#include "Common/CommonLib/DiagnosticLog.h"
#include "app/AppStateData.h"
#include "app/ChooserDialogs.h"
#include "engine/applemail/AppleMailStoreFactory.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/MBOXAssetStore.h"

namespace types = ZentrelMIMEEngineCommon;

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
    int32_t sourceFormat, const std::string& path, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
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
    case types::kStorePostbox:
      // A Thunderbird ("Thunderbird Database") or Postbox ("Postbox Database") profile: this
      // program has no reader of its summaries yet, so the load fails.
      return {};
    default:
      return {};
  }
}

void StoreContentViewController::awakeFromNib() {
  setMergeCalendar(true);
  setMergeContacts(true);
}

void StoreContentViewController::loadStore(const QString& path) {
  // No source was chosen yet: nothing to load.
  if (path.isEmpty() || loadThread_.joinable()) return;
  const std::string sourcePath = path.toStdString();
  const int32_t sourceFormat = AppStateData::getSingleton()->_stateData().value(kSourceFormatKey).toInt();
  if (sourceAssetStore_ && boost::filesystem::path(sourceAssetStore_->GetSourcePath()) == sourcePath &&
      sourceAssetStore_->GetStoreType() == sourceFormat) {
    return;
  }
  folderViewController_->removeStoreFromFolderView(sourceAssetStore_.get());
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
    QMetaObject::invokeMethod(
        this, [this] { finishLoad({}, 0, false, types::kOperationFailed); }, Qt::QueuedConnection);
  }
}

void StoreContentViewController::loadFolder(const QString& path, int32_t sourceFormat) {
  const auto presenter = boost::make_shared<LoadingProgressPresenterWrapper>(loadingProgressController_);
  const auto cancelable = boost::make_shared<LoadingCancelable>(loadingProgressController_);
  boost::shared_ptr<types::IAssetStore> store;
  int32_t storeType = 0;
  types::OperationResultCode outcome = types::kOperationFailed;
  try {
    store = storeFactory_(sourceFormat, path.toStdString(), cancelable);
    if (store) {
      storeType = store->GetStoreType();
      outcome = store->Open({}, presenter, cancelable, boost::shared_ptr<ZentrelCommon::ILogger>(), false, 0,
                            boost::shared_ptr<void>(), boost::shared_ptr<void>());
    }
  } catch (const std::exception& error) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: StoreContentViewController - loading %s failed: %s\n", path.toUtf8().constData(),
                        error.what());
    outcome = types::kOperationFailed;
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: StoreContentViewController - loading %s failed\n", path.toUtf8().constData());
    outcome = types::kOperationFailed;
  }
  const bool storeMade = static_cast<bool>(store);
  // A store that opened with warnings holds a usable tree all the same.
  if (store && outcome != types::kOperationSucceeded && outcome != types::kOperationWarnings) {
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
  QMetaObject::invokeMethod(
      this, [this, store, storeType, storeMade, outcome] { finishLoad(store, storeType, storeMade, outcome); },
      Qt::QueuedConnection);
}

void StoreContentViewController::finishLoad(const boost::shared_ptr<types::IAssetStore>& store, int32_t storeType,
                                            bool storeMade, types::OperationResultCode outcome) {
  if (loadThread_.joinable()) loadThread_.join();
  if (storeMade) {
    setHideIgnoreEmptyFolders(storeType == types::kStoreAppleMailArchive);
    AppStateData::getSingleton()->_stateData()[kSourceFormatKey] = storeType;
  }
  loadingProgressController_->endProgress();
  if (store) {
    sourceAssetStore_ = store;
    loadFolderView();
  } else {
    // The tree stays empty, and the window is free for the next load.
    setFolderLoading(false);
    if (outcome == types::kOperationFailed) {
      alert_ = OpenAlert(AppStateData::getSingleton()->_mainWindow(), QString::fromLatin1(kLoadFailureMessage),
                         QString::fromLatin1(kLoadFailureInformation));
    }
  }
  emit loadFinished();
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
