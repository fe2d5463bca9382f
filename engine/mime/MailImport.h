// What the mbox and EML folders do alike when mail is written into them: items that are not mail
// are refused and logged; the result of writing a message becomes the import's (ImportResultOf).
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "Common/CommonLib/ILogger.h"
#include "engine/framework/AssetTypes.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/ItemResult.h"

namespace ZentrelMIMEEngineCommon {

// True for an item that is not mail, after logging "[Error] Can not copy following item as it is
// not an email:" and its name when a logger is given; false for mail and for no item.
bool RefuseItemThatIsNotMail(const boost::shared_ptr<IAsset>& asset,
                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger);

}  // namespace ZentrelMIMEEngineCommon
