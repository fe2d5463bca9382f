/*
 * Keeps items that are not mail out of an import: an asset of another type is refused and, given a
 * logger, named in the log.
 */
#include "engine/mime/MailImport.h"

namespace ZentrelMIMEEngineCommon {

bool RefuseItemThatIsNotMail(const boost::shared_ptr<IAsset>& asset,
                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (!asset || asset->GetAssetType() == kAssetEmail) return false;
  if (logger)
    logger->Log(L"[Error] Can not copy following item as it is not an email:\n" + asset->GetName(), true, true);
  return true;
}

}  // namespace ZentrelMIMEEngineCommon
