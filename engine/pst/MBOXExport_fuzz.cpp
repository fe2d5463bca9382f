// Fuzz target: the whole export of one mbox file into a new PST file, as the application runs it.
// Items may fail; the export must end normally, with no exception leaving the export driver.

#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTExport.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;

// A folder of this process's own, with the source folder in it; it goes at the process's end.
const fs::path& WorkFolder() {
  static const TempFolder folder;
  static const fs::path& path = []() -> const fs::path& {
    InitializeGMime();
    fs::create_directories(folder.Path() / "source");
    return folder.Path();
  }();
  return path;
}

void Collect(const boost::shared_ptr<IAssetFolder>& folder, std::vector<boost::shared_ptr<IAssetFolder>>& out) {
  for (const auto& child : folder->GetSubFolders()) {
    out.push_back(child);
    Collect(child, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& work = WorkFolder();
  {
    std::ofstream out(work / "source" / "Inbox.mbox", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const fs::path output = work / "output";
  fs::remove_all(output);
  fs::create_directories(output);

  const auto store = boost::make_shared<MBOXAssetStore>((work / "source").string(), L"MBOX Files",
                                                        kInMemoryStateDatabase, kStoreMBOXFiles);
  if (store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr) != kOperationSucceeded) return 0;
  PSTExportRequest request;
  request.chosenFolder = output.string();
  request.mergeContacts = true;
  request.mergeCalendar = true;
  Collect(store->GetRootFolder(), request.folders);
  const PSTExportResult result = RunPSTExport(request, nullptr, nullptr);
  store->Close(nullptr, nullptr);
  if (result.briefReport.find(L"Exception occurred during export") != std::wstring::npos ||
      result.briefReport.find(L"Unknown exception occurred during export") != std::wstring::npos) {
    std::abort();  // something escaped the items
  }
  return 0;
}
