// One whole export into PST files, as the application runs it: a new export folder "Exported PST
// Files" (made unique) in the chosen folder, the detailed log "Detailed Log Report.txt" in it, the
// output files "Apple Mail Export.pst", " (1)", " (2)" ... made by the output-store provider, the
// export driver over the chosen folders, and every output file closed at the end, however the
// export ended.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/framework/ExternalTypes.h"
#include "engine/pst/ExportAgent.h"

namespace ZentrelMIMEEngineCommon {

struct PSTExportRequest {
  // The folder the user chose; the export folder is made inside it.
  std::string chosenFolder;
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  // Contacts and calendar items go to the output's "Contacts" and "Calendar" folders.
  bool mergeContacts = false;
  bool mergeCalendar = false;
  // The size at which the next output file is begun, in bytes; 0 means no limit. The user's
  // setting is in whole gibibytes (shifted left by 30 here).
  uint64_t maxFileBytes = 0;
  // What could not be read when the source was loaded (files and folders left out, with the
  // reason), one line each; logged to the brief report and the log before the export begins.
  std::vector<std::wstring> sourceNotes;
};

struct PSTExportResult {
  ExportOutcome outcome;
  // Empty when the export folder could not be made.
  std::string exportFolder;
  std::string logPath;
  // The lines the export wrote for the brief report, each ending in CR LF.
  std::wstring briefReport;
  // The output files that exist in the export folder once the export has ended, in name order;
  // empty when no output file was written.
  std::vector<std::string> pstFiles;
};

// Runs the export on the calling thread. `presenter` and `cancelable` may be empty. An exception
// that leaves the export driver gives the result kOperationFailed with "Exception occurred during
// export - " and its message (or "Unknown exception occurred during export.") as the brief report.
PSTExportResult RunPSTExport(const PSTExportRequest& request,
                             const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);

}  // namespace ZentrelMIMEEngineCommon
