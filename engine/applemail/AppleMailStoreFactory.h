// The entry of the Apple Mail sources: the folder the user chose becomes the one store of four
// that can read it (the Envelope Index store, the stores of the two folder layouts, or an mbox
// store over an exported mailbox archive), built but not yet opened.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "Common/CommonLib/ICancelable.h"
#include "engine/framework/AssetStoreBase.h"

namespace ZentrelMIMEEngineCommon {

// Runs the layout detection on `sourcePath` and builds the store of the type found, with the
// source path, display name and state-database path as given (each store finds its own data below
// the chosen folder). Empty when the folder cannot be listed, when an index was found that cannot
// be opened, or when the cancelable reports cancelled once detection ends. `reserved` is not used.
boost::shared_ptr<AssetStoreBase> CreateAppleMailStore(const std::string& sourcePath, const std::wstring& displayName,
                                                       const std::string& stateDbPath, int reserved,
                                                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);

}  // namespace ZentrelMIMEEngineCommon
