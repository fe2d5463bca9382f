// Fuzz target: a PST or OST file read as a source. First through the PST store, whose Open and
// folder tree must not throw at all; then through the library: every folder, message, recipient,
// attachment (embedded messages too) and property, where each read may fail with the library's
// errors. Built with PST_READ_REPAIR_CHECKSUMS, libFuzzer's mutations are followed by a repair of
// the header, page and block checksums, so that they reach the structures behind them.

#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <typeinfo>

#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/ltp/testing/ReadEverything.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/folder_messages.h"
#include "pst/messaging/message.h"
#include "pst/messaging/pst.h"
#include "pst/messaging/recipients.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/testing/ChecksumRepair.h"

namespace {

using pst_testing::Attempt;
using pst_testing::ReadProperties;
using pst_testing::ReadTable;

// Bounds of one walk: folders and messages may name themselves or each other.
constexpr int kMaxFolders = 64;
constexpr int kMaxMessages = 256;
constexpr int kMaxAttachments = 32;
constexpr int kMaxEmbeddedDepth = 3;

struct Walk {
  int folders = 0;
  int messages = 0;
};

// The file the input is written to, in a folder of this process's own that goes at its end.
const std::filesystem::path& InputPath() {
  static const TempFolder folder;
  static const std::filesystem::path path = folder.Path() / "input.pst";
  return path;
}

void WalkAssetFolder(const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>& folder, int& left) {
  for (const auto& child : folder->GetSubFolders()) {
    if (--left < 0) return;
    child->GetName();
    child->GetUnitCount();
    WalkAssetFolder(child, left);
  }
}

void ReadMessage(const boost::shared_ptr<pstcore::message>& message, int depth, Walk& walk) {
  if (++walk.messages > kMaxMessages) return;
  ReadProperties(message->get_property_bag());
  Attempt([&] { ReadTable(message->get_recipient_table().get_impl()); });
  Attempt([&] {
    const pstcore::recipient_iterator end = pstcore::recipient_end(*message);
    for (pstcore::recipient_iterator it = pstcore::recipient_begin(*message); !(it == end); ++it) {
      Attempt([&] { *it; });
    }
  });
  Attempt([&] { ReadTable(message->get_attachment_table().get_impl()); });
  Attempt([&] {
    const pstcore::attachment_iterator end = message->attachment_end();
    int count = 0;
    for (pstcore::attachment_iterator it = message->attachment_begin(); !(it == end) && count < kMaxAttachments;
         ++it, ++count) {
      Attempt([&] {
        pstcore::attachment attachment = *it;
        ReadProperties(attachment.get_property_bag());
        if (depth < kMaxEmbeddedDepth) {
          Attempt([&] {
            boost::shared_ptr<pstcore::message> embedded;
            try {
              embedded = attachment.open_as_message();
            } catch (const std::bad_cast&) {
              return;  // the library's answer for an attachment that is not a message
            }
            ReadMessage(embedded, depth + 1, walk);
          });
        }
      });
    }
  });
}

void ReadFolder(const boost::shared_ptr<pstcore::folder>& folder, Walk& walk) {
  if (++walk.folders > kMaxFolders) return;
  ReadProperties(folder->get_property_bag());
  Attempt([&] { ReadTable(folder->get_hierarchy_table().get_impl()); });
  Attempt([&] { ReadTable(pstcore::ContentsTableLazy(*folder).get_impl()); });
  Attempt([&] {
    const pstcore::message_iterator end = pstcore::message_end(*folder);
    for (pstcore::message_iterator it = pstcore::message_begin(*folder); !(it == end); ++it) {
      if (walk.messages > kMaxMessages) return;
      Attempt([&] { ReadMessage(*it, 0, walk); });
    }
  });
  Attempt([&] {
    for (const boost::shared_ptr<pstcore::folder> child : pstcore::get_subfolders(folder)) {
      if (walk.folders > kMaxFolders) return;
      ReadFolder(child, walk);
    }
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(InputPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  {
    const auto store = boost::make_shared<ZentrelMIMEEngineCommon::PSTAssetStore>(
        InputPath().string(), L"Fuzz", nullptr, 0, ZentrelMIMEEngineCommon::kInMemoryStateDatabase);
    if (store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr) ==
        ZentrelMIMEEngineCommon::kOperationSucceeded) {
      int left = kMaxFolders;
      WalkAssetFolder(store->GetRootFolder(), left);
      store->Close(nullptr, nullptr);
    }
  }
  Attempt([&] {
    const boost::shared_ptr<pstcore::db_context> db = pstcore::open_database(InputPath().wstring(), true);
    if (!db) return;
    pstcore::pst file(db);
    Attempt([&] { ReadProperties(file.get_property_bag()); });
    Attempt([&] { file.get_name_map(); });
    Walk walk;
    Attempt([&] { ReadFolder(pstcore::open_root_folder(file), walk); });
  });
  return 0;
}

#ifdef PST_READ_REPAIR_CHECKSUMS
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int) {
  size = LLVMFuzzerMutate(data, size, max_size);
  pst_testing::RepairChecksums(data, size);
  return size;
}
#endif
