#include "engine/framework/ZTNotification.h"

#include <atomic>

namespace ZentrelMIMEEngineCommon {

namespace {

std::atomic<uint64_t> notificationTypeCounter{0};
std::atomic<uint64_t> senderTypeCounter{0};

}  // namespace

uint64_t AssignNotificationTypeID() { return ++notificationTypeCounter; }

uint64_t AssignSenderTypeID() { return ++senderTypeCounter; }

uint64_t StoreSenderTypeID() {
  static const uint64_t id = AssignSenderTypeID();
  return id;
}

uint64_t FolderSenderTypeID() {
  static const uint64_t id = AssignSenderTypeID();
  return id;
}

namespace {

// Numbers every class while the process starts, so that the identifiers are fixed before the
// first post from any thread.
[[maybe_unused]] const bool typeIDsNumbered = [] {
  StoreSenderTypeID();
  FolderSenderTypeID();
  ZTStoreNotificationBase::TypeID();
  AssetStoreOpenNotification::TypeID();
  AssetStoreCloseNotification::TypeID();
  AssetStoreUpdateContentNotification::TypeID();
  AssetFolderCreateNotification::TypeID();
  AssetFolderDeleteNotification::TypeID();
  AssetFolderAttributeUpdateNotification::TypeID();
  AssetFolderMoveNotification::TypeID();
  return true;
}();

}  // namespace

}  // namespace ZentrelMIMEEngineCommon
