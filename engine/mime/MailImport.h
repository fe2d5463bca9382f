// What the mbox and EML folders do alike when mail is written into them: items that are not mail
// are refused and logged, and the outcome of writing a message becomes an import code.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "Common/CommonLib/ILogger.h"
#include "engine/framework/AssetTypes.h"
#include "engine/framework/IAsset.h"

namespace ZentrelMIMEEngineCommon {

// True for an item that is not mail, after logging "[Error] Can not copy following item as it is
// not an email:" and its name when a logger is given; false for mail and for no item.
bool RefuseItemThatIsNotMail(const boost::shared_ptr<IAsset>& asset,
                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger);

// kImportWritten for a message written, kImportRetry for a busy writer, kImportFailed otherwise.
uint32_t ImportCodeOf(OperationResultCode written);

}  // namespace ZentrelMIMEEngineCommon
