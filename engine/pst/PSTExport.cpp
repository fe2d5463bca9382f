#include "engine/pst/PSTExport.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <stdexcept>

#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZentrelLogger.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/pst/OutputStoreProvider.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// The regular files named "*.pst" in the folder, in name order.
std::vector<std::string> OutputFilesIn(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (std::filesystem::directory_iterator listing(folder, error), end; !error && listing != end;
       listing.increment(error)) {
    std::error_code statusError;
    if (listing->path().extension() == ".pst" && listing->is_regular_file(statusError)) {
      files.push_back(listing->path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

PSTExportResult RunPSTExport(const PSTExportRequest& request,
                             const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  PSTExportResult result;
  try {
    const std::string exportFolder = ZTFileSystem::MakeUniqueFilePath(request.chosenFolder, L"Exported PST Files", L"");
    std::filesystem::create_directory(exportFolder);
    result.exportFolder = exportFolder;
    result.logPath = (std::filesystem::path(exportFolder) / "Detailed Log Report.txt").string();

    const auto logger = boost::make_shared<ZentrelLogger>(result.logPath, false, 0);
    for (const std::wstring& note : request.sourceNotes) {
      logger->Log(L"Not read when the source was loaded: " + note, true, true);
    }
    std::vector<AssetType> merged;
    if (request.mergeContacts) merged.push_back(kAssetContact);
    if (request.mergeCalendar) merged.push_back(kAssetCalendarEvent);
    const auto provider = boost::make_shared<OutputStoreProviderTemplateFileDBBased<PSTAssetStore, PSTAssetFolder>>(
        exportFolder, merged, request.maxFileBytes, L"Apple Mail Export", L"pst", false, false, nullptr, nullptr);

    int64_t total = 0;
    for (const auto& folder : request.folders) {
      if (folder && folder->GetUnitCount() >= 0) total += folder->GetUnitCount();
    }
    if (presenter) presenter->SetOverallTotal(total);

    std::vector<boost::shared_ptr<IAssetFolder>> folders;
    for (const auto& folder : request.folders) {
      if (folder) folders.push_back(folder);
    }
    ExportAgent agent;
    agent.totalFolderCount = static_cast<int64_t>(folders.size());
    int64_t foldersDone = 0;
    {
      ScopedOutputStoresClose closer(provider);
      result.outcome = agent.DoExport(presenter, folders, logger, cancelable, provider, kIterateAll, true, foldersDone);
    }
    result.briefReport = logger->MemoryText();
    result.pstFiles = OutputFilesIn(exportFolder);
  } catch (const std::exception& e) {
    result.outcome.code = kOperationFailed;
    result.briefReport = L"Exception occurred during export - " + ZentrelStringUtilities::UTF8ToWString(e.what());
  } catch (...) {
    result.outcome.code = kOperationFailed;
    result.briefReport = L"Unknown exception occurred during export.";
  }
  return result;
}

}  // namespace ZentrelMIMEEngineCommon
