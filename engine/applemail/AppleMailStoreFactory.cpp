/*
 * Builds a store in two steps: the layout detection turns the source path into a store type, and
 * the switch turns that type into a store object. An empty pointer is the one failure signal, so a
 * caller cannot tell a failed detection from a cancelled one.
 */
#include "engine/applemail/AppleMailStoreFactory.h"

#include <boost/make_shared.hpp>

#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/AppleMailDBStoreV1.h"
#include "engine/applemail/AppleMailDBStoreV2.h"
#include "engine/applemail/AppleMailStoreHelper.h"
#include "engine/mime/MBOXAssetStore.h"

namespace ZentrelMIMEEngineCommon {

boost::shared_ptr<AssetStoreBase> CreateAppleMailStore(
    const std::string& sourcePath, const std::wstring& displayName, const std::string& stateDbPath, int,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  int storeType = kUndeterminedStoreType;
  if (AppleMailStoreHelper::DetermineStoreType(sourcePath, cancelable, storeType) != 0) return {};
  // A cancelled scan still answers 0 with the first layout as its type, so without this check a
  // cancelled detection would yield an AppleMailDBStoreV1.
  if (cancelable && cancelable->IsCancelled()) return {};
  switch (storeType) {
    case kStoreAppleMailSQLite:
      return boost::make_shared<AppleMailDBStoreSQLITE>(sourcePath, displayName, 0, stateDbPath);
    case kStoreAppleMailLayout2:
      return boost::make_shared<AppleMailDBStoreV2>(sourcePath, displayName, stateDbPath);
    case kStoreAppleMailArchive:
      return boost::make_shared<MBOXAssetStore>(sourcePath, displayName, stateDbPath, kStoreAppleMailArchive);
    default:
      return boost::make_shared<AppleMailDBStoreV1>(sourcePath, displayName, stateDbPath);
  }
}

}  // namespace ZentrelMIMEEngineCommon
