// Fuzz target: one message (the bytes of an .eml file) parsed, read through its e-mail asset and
// converted into a new message of a PST made once per 256 inputs, as an export item is; the
// message is then taken out again, so that every input meets a file of the same shape. A conversion may fail with an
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
  unsigned inputs = 0;
};

// The inputs one file takes before it is made anew: what the file's own structures hold grows with
// what was written into it, which is no part of the conversion under test.
constexpr unsigned kInputsPerFile = 256;

Output MakeOutput(const std::filesystem::path& path) {
  Output made;
  made.path = path;
  std::filesystem::remove(path);
  made.store = boost::make_shared<PSTAssetStore>(made.path.string(), L"Fuzz", nullptr, 0, kInMemoryStateDatabase);
  if (made.store->Open({}, nullptr, nullptr, nullptr, true, 0, nullptr, nullptr) != kOperationSucceeded) std::abort();
  boost::shared_ptr<IAssetFolderMutable> inbox;
  if (made.store->GetDefaultFolderMutable(kAssetEmail, true, nullptr, nullptr, inbox) != kOperationSucceeded) {
    std::abort();
  }
  made.folder = boost::dynamic_pointer_cast<PSTAssetFolder>(inbox);
  return made;
}

Output& TheOutput() {
  // Made before the output, so that it goes after the output has closed its file.
  static const TempFolder folder;
  static Output output = [] {
    InitializeGMime();
    return MakeOutput(folder.Path() / "output.pst");
  }();
  if (output.inputs++ == kInputsPerFile) {
    output.store->Close(nullptr, nullptr);
    const std::filesystem::path path = output.path;
    output = Output{};
    output = MakeOutput(path);
    output.inputs = 1;
  }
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
  (void)asset->WriteMBOXEntry(mbox, nullptr, nullptr);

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
  // As an export does: the blocks placed go to the file ahead of the commit, so that they do not
  // wait in memory (up to ten thousand of them) between commits.
  if (file->get_db()->has_many_pending_writes()) {
    pstcore::save_folder(folder);
    FlushOutputFile(*file);
  } else {
    file->get_db()->write_ahead();
  }
  return 0;
}
