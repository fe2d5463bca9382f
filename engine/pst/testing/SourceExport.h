// Test support: a source exported end to end as the window exports it: the store opened with a
// logger whose lines the window shows after the load and carries into the export's report, every
// folder below the root ticked, the export run into a chosen folder; then what the export said (its
// result, brief report and log) and the subjects each output folder holds, read back by this
// project's reader.
#pragma once

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetStore.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/OutputMessages.h"
#include "pst/messaging/message.h"

namespace source_export {

using ZentrelMIMEEngineCommon::OperationResultCode;

struct Exported {
  // What the store's Open answered, and the lines it logged.
  OperationResultCode opened = ZentrelMIMEEngineCommon::kOperationFailed;
  std::vector<std::wstring> loadNotes;
  ZentrelMIMEEngineCommon::PSTExportResult result;
  std::string brief;  // the brief report, UTF-8
  std::string log;    // the detailed log
  // Output folder path ("/Inbox/Sub") -> the subjects of the messages it holds, over every file.
  std::map<std::string, std::multiset<std::string>> subjects;

  int64_t Messages() const {
    int64_t count = 0;
    for (const auto& [folder, held] : subjects) count += static_cast<int64_t>(held.size());
    return count;
  }
  bool BriefHas(const std::string& text) const { return brief.find(text) != std::string::npos; }
  bool LogHas(const std::string& text) const { return log.find(text) != std::string::npos; }
};

// The subjects of every message of the PST file at `path`, by output folder.
inline void ReadSubjects(const std::string& path, std::map<std::string, std::multiset<std::string>>& subjects) {
  using ZentrelStringUtilities::WStringToUTF8;
  const auto store = boost::make_shared<ZentrelMIMEEngineCommon::PSTAssetStore>(
      path, L"", nullptr, 0, ZentrelMIMEEngineCommon::kInMemoryStateDatabase);
  if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != ZentrelMIMEEngineCommon::kOperationSucceeded) return;
  output_messages::VisitMessages(
      store->GetRootFolder(), [&](const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetFolder>&,
                                  const std::wstring& folder, pstcore::message& message) {
        auto& bag = message.get_property_bag();
        const std::wstring subject = bag.prop_exists(pstcore::tag_subject)
                                         ? pstcore::const_property_object::read_prop_wstring(bag, pstcore::tag_subject)
                                         : std::wstring();
        subjects[WStringToUTF8(folder)].insert(WStringToUTF8(subject));
      });
  store->Close({}, {});
}

// Opens `store` and exports every folder below its root into a new export folder in `chosen`;
// `between` runs after the load and before the export (a test changes the source there), and
// `request` is given the chance to set the size limit and the like.
inline Exported ExportSource(const boost::shared_ptr<ZentrelMIMEEngineCommon::IAssetStore>& store,
                             const std::filesystem::path& chosen, const std::function<void()>& between = {},
                             const std::function<void(ZentrelMIMEEngineCommon::PSTExportRequest&)>& adjust = {}) {
  using namespace ZentrelMIMEEngineCommon;
  Exported exported;
  const auto logger = boost::make_shared<RecordingLogger>();
  const DiagnosticCapture quiet;
  exported.opened = store->Open({}, {}, {}, logger, false, 0, {}, {});
  exported.loadNotes = logger->Messages();
  if (exported.opened != kOperationSucceeded && exported.opened != kOperationWarnings) return exported;
  if (between) between();
  PSTExportRequest request;
  request.chosenFolder = chosen.string();
  std::filesystem::create_directories(chosen);
  // Every folder below the root, each before its children, as the user ticks them.
  std::vector<boost::shared_ptr<IAssetFolder>> pending{store->GetRootFolder()};
  while (!pending.empty()) {
    const auto folder = pending.back();
    pending.pop_back();
    if (folder != store->GetRootFolder()) request.folders.push_back(folder);
    const auto children = folder->GetSubFolders();
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  request.wholeStores = {store};
  // What the store logged while it was loaded, as the window hands it on.
  request.sourceNotes = exported.loadNotes;
  if (adjust) adjust(request);
  exported.result = RunPSTExport(request, nullptr, nullptr);
  store->Close({}, {});
  exported.brief = ZentrelStringUtilities::WStringToUTF8(exported.result.briefReport);
  exported.log = TempFolder::ReadFile(exported.result.logPath);
  for (const PSTOutputFile& file : exported.result.pstFiles) ReadSubjects(file.path, exported.subjects);
  return exported;
}

}  // namespace source_export
