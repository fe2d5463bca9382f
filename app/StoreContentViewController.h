// The store area of the main window: loads the chosen source into the folder tree and keeps the
// options the window shows (hide empty folders, merge contacts, merge calendars, loading).
//
// loadStore makes the engine store of the source type in SourceFormatKey and opens it on a
// loading thread under the loading sheet; a store that opens (also with warnings) is shown in the
// folder tree, any other is closed with the source shown before (the tree is then empty), and a
// failed load ends in the load failure alert, which gives the cause: a path that is not there or
// may not be read, what the store said of it, or that this program has no reader of that source
// yet. What a shown store could not read is told in an alert and kept under SourceNotes for the
// export's log. The thread reads nothing of the shared state: what it needs is handed to it, and
// what it finds (the store's type, its notes) comes back on the GUI thread. It is also the folder
// tree's delegate.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <thread>

#include "app/FolderViewController.h"
#include "app/IStoreViewDelegate.h"
#include "app/LoadingProgressController.h"
#include "engine/framework/IAssetStore.h"

class QDialog;

// The load failure alert; its informative text is the cause.
inline constexpr char kLoadFailureMessage[] = "Error occurred while loading your email data.";
// The alert after a load that left files or folders out; its informative text names them.
inline constexpr char kLoadNotesMessage[] = "Some of your email data could not be read.";
// The alert after a load that found nothing to convert (%1: the path chosen).
inline constexpr char kNoMailFoundMessage[] = "No mail was found in %1.";
// The same alert when the folder chosen as Apple Mail data holds no trace of Apple Mail.
inline constexpr char kNotAppleMailFolderMessage[] = "%1 is not an Apple Mail data folder.";

class StoreContentViewController : public QObject, public IStoreViewDelegate {
  Q_OBJECT

 public:
  // Makes the store of a source type over a UTF-8 path, not yet open; empty, with the reason
  // logged to `logger`, when this program has no store of that type. Runs on the loading thread;
  // may throw.
  using StoreFactory = std::function<boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetStore>(
      int32_t sourceFormat, const std::string& path, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger)>;

  // REQUIRES: `folderViewController` and `loadingProgressController` outlive this object.
  StoreContentViewController(FolderViewController* folderViewController,
                             LoadingProgressController* loadingProgressController, QObject* parent = nullptr);
  // Asks a running load to stop and waits until it has.
  ~StoreContentViewController() override;

  // The stores of this program: mbox files (6) and EML files (7).
  static boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetStore> MakeStore(
      int32_t sourceFormat, const std::string& path, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  // Test seam.
  void setStoreFactory(StoreFactory factory) { storeFactory_ = std::move(factory); }

  // The cause of a failed load of `path` as `sourceFormat`, for the failure alert: with a store
  // made, a path that is not there or may not be read; else the lines the store or factory logged
  // (`notes`); else that the path is not a source of that kind.
  static QString LoadFailureText(const QString& path, int32_t sourceFormat, bool storeMade, const QStringList& notes);

  // Sets the merge options on, as the window expects at first.
  void awakeFromNib();

  // Loads the source at `path` as SourceFormatKey says, also when it is the source shown (the
  // user may have added files or mended permissions since): the ticks of a source loaded again
  // stay on the folders it still has. The tree shown stays until the new source has loaded; a
  // load that fails or is cancelled leaves no source shown (an empty tree). A source with nothing
  // to convert is loaded, named in an alert and left with nothing ticked. An empty path loads
  // nothing. GUI thread; the shared state exists.
  void loadStore(const QString& path);
  bool isLoading() const { return loadThread_.joinable(); }

  // The ticked folders in tree order.
  FolderViewController::RowList getSelectedItems() const;

  // Whether the source shown holds nothing to convert: no folder, or, where its counts are what
  // its files hold, no folder with something in it. False when no source is shown, and when its
  // load could not read everything (what it could not read may hold mail).
  bool sourceHoldsNothing() const;
  // The alert that names the source shown, chosen as `path`, as one with nothing to convert; a
  // folder chosen as Apple Mail data where neither a message index nor a mailbox was found is
  // named as no Apple Mail data folder, with where that data is found.
  QDialog* openNothingToConvertAlert(QWidget* window, const QString& path) const;

  // The loaded store; empty when none is shown.
  const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetStore>& sourceAssetStore() const { return sourceAssetStore_; }

  // IStoreViewDelegate.
  QString getFolderIconNameForFolderType(int32_t folderType, int32_t storeType) override;
  QString getTooltipForStore(ZentrelMIMEEngineCommon::IAssetStore* store) override;
  // Closes and releases the loaded store.
  void removedStoreFromView(ZentrelMIMEEngineCommon::IAssetStore* store) override;

  // Properties; each write is pushed to observers through optionsChanged.
  bool ignoreEmptyFolders() const { return ignoreEmptyFolders_; }
  void setIgnoreEmptyFolders(bool ignore);
  bool hideIgnoreEmptyFolders() const { return hideIgnoreEmptyFolders_; }
  void setHideIgnoreEmptyFolders(bool hide);
  bool folderLoading() const { return folderLoading_; }
  void setFolderLoading(bool loading);
  bool mergeContacts() const { return mergeContacts_; }
  void setMergeContacts(bool merge);
  bool mergeCalendar() const { return mergeCalendar_; }
  void setMergeCalendar(bool merge);

  // The last alert of a load (its failure, or what it could not read); null when none was shown.
  QDialog* alert() const { return alert_; }

 signals:
  void optionsChanged();
  // A load has ended, shown or not.
  void loadFinished();

 private:
  // The loading thread's work: makes and opens the store, closing it again unless it can be shown.
  void loadFolder(const QString& path, int32_t sourceFormat);
  // What the loading thread found.
  struct LoadResult {
    QString path;                                                   // the path chosen
    boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetStore> store;  // empty unless it is to be shown
    int32_t storeType = 0;
    bool storeMade = false;
    ZentrelMIMEEngineCommon::OperationResultCode outcome = ZentrelMIMEEngineCommon::kOperationFailed;
    QStringList notes;  // what the store (or the factory) logged for the user
    QString failure;    // the cause of a failed load
  };
  // GUI thread: takes over what the loading thread found.
  void finishLoad(const LoadResult& result);
  void loadFolderView();

  FolderViewController* const folderViewController_;
  LoadingProgressController* const loadingProgressController_;
  StoreFactory storeFactory_;
  boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetStore> sourceAssetStore_;
  std::thread loadThread_;
  QPointer<QDialog> alert_;

  bool ignoreEmptyFolders_ = false;
  bool hideIgnoreEmptyFolders_ = false;
  bool folderLoading_ = false;
  bool mergeContacts_ = false;
  bool mergeCalendar_ = false;
};
