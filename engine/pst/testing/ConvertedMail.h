// Test support: one mail converted into the first folder of a new PST file.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "Common/CommonLib/ILogger.h"
#include "engine/framework/IAsset.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"

namespace converted_mail {

// Makes the PST file `path` and converts `mail` into its first folder, logging to `logger`;
// answers what the conversion answered.
inline ZentrelMIMEEngineCommon::OperationResultCode ConvertIntoNewPST(
    ZentrelMIMEEngineCommon::IEmailAsset& mail, const std::string& path,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  ZentrelMIMEEngineCommon::PSTAssetStore::CreateFromTemplate(path);
  auto db = pstcore::open_database(std::wstring(path.begin(), path.end()), false);
  pstcore::pst store(db);
  const auto target = *pstcore::get_subfolders(pstcore::open_root_folder(store)).begin();
  const auto message = pstcore::CreatePSTMessage(target, L"IPM.Note");
  return mail.ConvertToPST(&store, message, nullptr, logger).Code();
}

}  // namespace converted_mail
