#include "engine/pst/PSTExport.h"

#include <boost/make_shared.hpp>
#include <filesystem>
#include <stdexcept>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZentrelLogger.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/pst/OutputStoreProvider.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/messaging/output_names.h"

namespace ZentrelMIMEEngineCommon {

PSTExportResult RunPSTExport(const PSTExportRequest& request,
                             const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  PSTExportResult result;
  try {
    const std::string exportFolder = pstcore::MakeUniqueFilePath(request.chosenFolder, L"Exported PST Files", L"");
    std::filesystem::create_directory(exportFolder);
    result.exportFolder = exportFolder;
    result.logPath = (std::filesystem::path(exportFolder) / "Detailed Log Report.txt").string();

    const auto logger = boost::make_shared<ZentrelLogger>(result.logPath, false, 0);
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
