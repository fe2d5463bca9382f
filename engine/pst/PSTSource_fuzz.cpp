// Fuzz target: any bytes opened as a PST or OST file read as a source, and everything of it read
// that an export reads: the folder tree, every item, and of each mail its subject, addresses,
// attachment names and MIME text; then every item written through the conversion of its kind (MIME,
// iCalendar, vCard, text) as `export_bench convert` writes it, and copied into a PST file as the
// export copies it.
// The PST library's own errors of a damaged file are expected.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/pst/testing/SourcePST.h"
#include "pst/ndb/exceptions.h"

namespace {

using namespace ZentrelMIMEEngineCommon;

// The PST file the items are copied into, made afresh every 64 inputs so that it stays small.
class CopyTarget {
 public:
  explicit CopyTarget(const std::string& path) : path_(path) {}

  boost::shared_ptr<PSTAssetFolder> Folder() {
    if (uses_++ % 64 == 0) {
      folder_.reset();
      if (store_) store_->Close({}, {});
      std::remove(path_.c_str());
      store_ = boost::make_shared<PSTAssetStore>(path_, L"Copy", nullptr, 0, kInMemoryStateDatabase);
      if (store_->Open({}, {}, {}, {}, true, 0, {}, {}) != kOperationSucceeded) std::abort();
      boost::shared_ptr<IAssetFolderMutable> made;
      store_->GetRootFolderMutable()->CreateSubFolder(L"Copied", kFolderPlain, "", nullptr, nullptr, made);
      folder_ = boost::dynamic_pointer_cast<PSTAssetFolder>(made);
    }
    return folder_;
  }

 private:
  std::string path_;
  uint64_t uses_ = 0;
  boost::shared_ptr<PSTAssetStore> store_;
  boost::shared_ptr<PSTAssetFolder> folder_;
};

// Copies every item of the source into the target as the export does, each read ahead for its
// copy first: a failed copy fails its item only.
void CopyEverything(PSTAssetStore& store, PSTAssetFolder& target) {
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  source_pst::CollectFolders(store.GetRootFolder(), folders);
  for (const auto& folder : folders) {
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      if (const auto asset = iterator->GetCurrent()->GetAsset()) {
        asset->PrepareForConversion();
        target.ImportAsset(asset, nullptr, nullptr, nullptr, "");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The store reads a file: the input goes to one of this process's own, in a folder that goes at
  // its end.
  static const TempFolder folder;
  static const std::string path = folder.File("input.pst");
  // Kept to the end of the process and never destroyed: a store closed after the statics it uses
  // would find them gone.
  static CopyTarget* const target = new CopyTarget(folder.File("copy.pst"));
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  const auto store = source_pst::OpenSource(path);
  if (!store) return 0;
  try {
    source_pst::ReadEverything(*store);
    source_pst::ConvertEverything(*store);
    CopyEverything(*store, *target->Folder());
  } catch (const pstcore::pst_error&) {
  } catch (const std::bad_cast&) {
    // The library's answer for an attachment opened as a message that is not one.
  }
  store->Close({}, {});
  return 0;
}
