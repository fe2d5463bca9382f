// Fuzz target: one message (the bytes of an .eml file) parsed, read through its e-mail asset and
// converted into a new message of a PST made once per process, as an export item is; the message
// is then taken out again, so that every input meets the same file. A conversion may fail with an
// exception (the export counts that item as failed); no other way out is allowed.

#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/EMLEmailAsset.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/messaging/subfolder.h"
#include "pst/ndb/exceptions.h"

namespace {

using namespace ZentrelMIMEEngineCommon;

struct Output {
  std::filesystem::path path;
  boost::shared_ptr<PSTAssetStore> store;
  boost::shared_ptr<PSTAssetFolder> folder;
};

Output& TheOutput() {
  // Made before the output, so that it goes after the output has closed its file.
  static const TempFolder folder;
  static Output output = [] {
    InitializeGMime();
    Output made;
    made.path = folder.Path() / "output.pst";
    made.store = boost::make_shared<PSTAssetStore>(made.path.string(), L"Fuzz", nullptr, 0, kInMemoryStateDatabase);
    if (made.store->Open({}, nullptr, nullptr, nullptr, true, 0, nullptr, nullptr) != kOperationSucceeded) std::abort();
    boost::shared_ptr<IAssetFolderMutable> inbox;
    if (made.store->GetDefaultFolderMutable(kAssetEmail, true, nullptr, nullptr, inbox) != kOperationSucceeded) {
      std::abort();
    }
    made.folder = boost::dynamic_pointer_cast<PSTAssetFolder>(inbox);
    return made;
  }();
  return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Output& output = TheOutput();
  const auto bytes = boost::make_shared<std::vector<unsigned char>>(data, data + size);
  const auto asset = boost::make_shared<EMLEmailAsset>(bytes, kAssetFlagRead);
  asset->PrepareForConversion();
  asset->GetSubject();
  asset->GetAddresses({kAddressFrom, kAddressTo, kAddressCc, kAddressBcc, kAddressReplyTo, kAddressSender});
  asset->GetSentDate();
  asset->GetReceivedDate();
  asset->GetAttachmentNames();
  std::ostringstream mbox;
  asset->WriteMBOXEntry(mbox, nullptr, nullptr);

  const boost::shared_ptr<pstcore::pst> file = output.store->GetPSTFile();
  pstcore::folder& folder = *output.folder->GetPSTFolder();
  const boost::shared_ptr<pstcore::message> message =
      pstcore::CreatePSTMessage(output.folder->GetPSTFolder(), L"IPM.Note", pstcore::message_commit::by_caller);
  try {
    if (asset->ConvertToPST(file.get(), message, nullptr, nullptr) == kOperationSucceeded) {
      pstcore::WriteEmbeddedMessageObjects(*message);
    }
  } catch (const pstcore::pst_error&) {
    // The output file's own refusal (a value or a node larger than the format holds) fails the
    // message, as it does in an export; any other exception is a fault and stops the target.
  }
  RemoveUnwrittenMessage(folder, *message);
  if (file->get_db()->has_many_pending_writes()) {
    pstcore::save_folder(folder);
    FlushOutputFile(*file);
  }
  return 0;
}
