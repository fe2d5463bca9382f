// Fuzz target: any bytes as an mbox file, walked as the export walks it, holding its messages and
// (the first byte odd) with messages of more than 64 bytes read from the file. The walk must end,
// read nothing out of bounds, and give no message more bytes than the file bytes it spans, nor
// messages that span more than the file.
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/mime/MBOXAssetFolder.h"
#include "engine/mime/MimePartContent.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;

// A file of this process's own; it goes at the process's end.
const fs::path& MailboxFile() {
  static const TempFolder folder;
  static const fs::path path = folder.Path() / "Inbox.mbox";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = (InitializeGMime(), true);
  (void)started;
  std::ofstream(MailboxFile(), std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  SetLargePartBytes(size > 0 && (data[0] & 1) != 0 ? 64 : kDefaultLargePartBytes);
  const auto mailbox = boost::make_shared<MBOXAssetFolder>(
      MailboxFile().string(), L"", false, boost::weak_ptr<IAssetStore>(), boost::weak_ptr<IAssetFolder>(), 0);
  mailbox->UpdateUnitCount();
  const auto iterator = boost::dynamic_pointer_cast<MBOXAssetFolderIterator>(
      mailbox->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr));
  uint64_t spanned = 0;
  for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
    const auto result = iterator->GetCurrent();
    const int64_t units = result->GetUnits();
    if (units < 0 || iterator->CurrentMessage().size() > static_cast<uint64_t>(units)) std::abort();
    const auto asset = result->GetAsset();
    if (asset && asset->GetSize() > static_cast<uint64_t>(units)) std::abort();
    spanned += static_cast<uint64_t>(units);
  }
  if (spanned > size) std::abort();
  return 0;
}
