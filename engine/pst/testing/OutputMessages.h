// Test support: the messages of an output PST file as this project's reader finds them, folder by
// folder, for tests that read back what an export wrote.
#pragma once

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>

#include "engine/framework/IAssetFolder.h"
#include "engine/pst/PSTAssetFolder.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"

namespace output_messages {

using Visit = std::function<void(const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& folder,
                                 const std::wstring& path, pstcore::message& message)>;

// Calls `visit` with every folder below `folder`, depth first, its path below `folder` ("/Inbox/Sub")
// and each message it holds.
inline void VisitMessages(const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& folder, const Visit& visit,
                          const std::wstring& path = L"") {
  for (const auto& child : folder->GetSubFolders()) {
    const std::wstring childPath = path + L"/" + child->GetName();
    const auto pstFolder = boost::dynamic_pointer_cast<ZentrelMIMEEngineCommon::PSTAssetFolder>(child);
    if (pstFolder && pstFolder->GetPSTFolder()) {
      pstcore::table& contents = pstcore::ContentsTableLazy(*pstFolder->GetPSTFolder());
      const auto& db = pstFolder->GetPSTFolder()->get_db();
      for (uint64_t row = 0; row < contents->size(); ++row) {
        const auto m = pstcore::MakeMessageObject(db->lookup_node(contents->get_row_id(row)), nullptr);
        visit(child, childPath, *m);
      }
    }
    VisitMessages(child, visit, childPath);
  }
}

}  // namespace output_messages
