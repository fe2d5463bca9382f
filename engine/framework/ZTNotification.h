// The notifications stores and folders post about themselves: a store opened, closed or given
// new content; a folder created, deleted, changed or moved. Each notification class has a
// class-wide type identifier, under which observers register with ZTNotificationCenter.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <set>
#include <string>

#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetStore.h"
#include "engine/framework/IZTNotificationSender.h"

namespace ZentrelMIMEEngineCommon {

// The next value of the process-wide counter of notification classes: 1, 2, 3 ... Separate from
// the counter of sender classes.
uint64_t AssignNotificationTypeID();

class IZTNotification {
 public:
  virtual ~IZTNotification() = default;

  boost::shared_ptr<IZTNotificationSender> GetSender() const { return sender_; }
  // The identifier shared by every notification of the object's class.
  virtual uint64_t GetNotificationTypeID() const = 0;

 protected:
  explicit IZTNotification(boost::shared_ptr<IZTNotificationSender> sender) : sender_(std::move(sender)) {}

 private:
  boost::shared_ptr<IZTNotificationSender> sender_;
};

// Gives the class `Derived` its own type identifier, numbered the first time it is needed.
template <class Derived, class Base>
class ZTNotificationOfType : public Base {
 public:
  using Base::Base;

  static uint64_t TypeID() {
    static const uint64_t id = AssignNotificationTypeID();
    return id;
  }
  uint64_t GetNotificationTypeID() const override { return TypeID(); }
};

// A notification about a store. The store is the sender and is held strongly for as long as the
// notification lives, so an observer always finds it; it may be empty when a folder whose store is
// gone posts.
class ZTStoreNotificationBase : public ZTNotificationOfType<ZTStoreNotificationBase, IZTNotification> {
 public:
  explicit ZTStoreNotificationBase(const boost::shared_ptr<IAssetStore>& store)
      : ZTNotificationOfType(store), store_(store) {}

  boost::weak_ptr<IAssetStore> GetStore() const { return store_; }

 private:
  boost::weak_ptr<IAssetStore> store_;
};

class AssetStoreOpenNotification : public ZTNotificationOfType<AssetStoreOpenNotification, ZTStoreNotificationBase> {
 public:
  using ZTNotificationOfType::ZTNotificationOfType;
};

class AssetStoreCloseNotification : public ZTNotificationOfType<AssetStoreCloseNotification, ZTStoreNotificationBase> {
 public:
  using ZTNotificationOfType::ZTNotificationOfType;
};

// The content of some folders of the store changed; no UIDs means the whole store.
class AssetStoreUpdateContentNotification
    : public ZTNotificationOfType<AssetStoreUpdateContentNotification, ZTStoreNotificationBase> {
 public:
  explicit AssetStoreUpdateContentNotification(const boost::shared_ptr<IAssetStore>& store)
      : ZTNotificationOfType(store) {}
  AssetStoreUpdateContentNotification(const boost::shared_ptr<IAssetStore>& store, std::set<std::string> uids)
      : ZTNotificationOfType(store), folderUIDs(std::move(uids)) {}

  const std::set<std::string> folderUIDs;
};

// A notification about one folder, which it holds weakly.
template <class Derived>
class ZTFolderNotification : public ZTNotificationOfType<Derived, ZTStoreNotificationBase> {
 public:
  ZTFolderNotification(const boost::shared_ptr<IAssetStore>& store, const boost::shared_ptr<IAssetFolder>& folder)
      : ZTNotificationOfType<Derived, ZTStoreNotificationBase>(store), folder_(folder) {}

  boost::weak_ptr<IAssetFolder> GetFolder() const { return folder_; }

 private:
  boost::weak_ptr<IAssetFolder> folder_;
};

class AssetFolderCreateNotification : public ZTFolderNotification<AssetFolderCreateNotification> {
 public:
  using ZTFolderNotification::ZTFolderNotification;
};

class AssetFolderMoveNotification : public ZTFolderNotification<AssetFolderMoveNotification> {
 public:
  using ZTFolderNotification::ZTFolderNotification;
};

// A folder's name or flags changed. The UID is the one the folder had when the change was posted.
class AssetFolderAttributeUpdateNotification : public ZTFolderNotification<AssetFolderAttributeUpdateNotification> {
 public:
  AssetFolderAttributeUpdateNotification(const boost::shared_ptr<IAssetStore>& store,
                                         const boost::shared_ptr<IAssetFolder>& folder, std::string uid)
      : ZTFolderNotification(store, folder), folderUID_(std::move(uid)) {}

  std::string GetFolderUID() const { return folderUID_; }

 private:
  std::string folderUID_;
};

// A folder was taken out of its parent; the folder itself may be gone, so only its UID is kept.
class AssetFolderDeleteNotification
    : public ZTNotificationOfType<AssetFolderDeleteNotification, ZTStoreNotificationBase> {
 public:
  AssetFolderDeleteNotification(const boost::shared_ptr<IAssetStore>& store, std::string uid)
      : ZTNotificationOfType(store), folderUID(std::move(uid)) {}

  const std::string folderUID;
};

}  // namespace ZentrelMIMEEngineCommon
