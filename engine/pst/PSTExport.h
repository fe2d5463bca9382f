// One whole export into PST files, as the application runs it: a new export folder "Exported PST
// Files" (made unique) in the chosen folder, the detailed log "Detailed Log Report.txt" in it, the
// output files named after what they hold ("Thunderbird Export.pst", " (1)", " (2)" ...) made by
// the output-store provider, the export driver over the chosen folders, and every output file
// closed at the end, however the export ended.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/CommonLib/OutputNames.h"
#include "engine/framework/ExternalTypes.h"
#include "engine/framework/IOutputStoreProvider.h"
#include "engine/pst/ExportAgent.h"
#include "engine/pst/OutputStoreProvider.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"

namespace ZentrelMIMEEngineCommon {

using ZTFileSystem::kDetailedLogName;
using ZTFileSystem::kExportFolderName;

// The base name of the output files of an export from a store of `storeType`, after what they
// hold: "Apple Mail Export", "Thunderbird Export", "Postbox Export", "mbox Export", "EML Export",
// "PST Export" or "OST Export"; "Mail Export" for any other type.
std::wstring OutputFileBaseName(int32_t storeType);

using ZTFileSystem::IsExportFolder;

// The folders into which a conversion of a PST or OST file writes the items of `folders` (each
// listed after its parent), one each, made here below `output`: a folder's is its parent's (or
// `output`, for a folder whose parent is not among them) followed by its own name made a safe file
// name ("_" when empty). A name already taken there, by a folder whose name reads the same once
// made safe ("Q1:Q2" and "Q1_Q2"), a sibling of the same name or anything that was there before,
// is numbered (MakeUniqueFilePath: " (1)", " (2)" ...), so that no two folders share one and
// nothing is written over. Throws std::filesystem::filesystem_error when one cannot be made.
std::vector<std::string> MakeConversionFolders(const std::vector<boost::shared_ptr<IAssetFolder>>& folders,
                                               const std::string& output);

// The messages of the PST file open as `db` as its last successful save left it: the rows of the
// contents tables of the root folder and of every folder below it, found through the rows of the
// hierarchy tables. A folder's properties are not read: each folder's node is only looked up, and
// of its tables only the row counts are read, but for the rows of a hierarchy table that has any.
// The tree pages read are let go of as the count goes on. Throws what reading the file throws.
int64_t CountMessagesIn(const boost::shared_ptr<pstcore::db_context>& db);

struct PSTExportRequest {
  // The folder the user chose; the export folder is made inside it.
  std::string chosenFolder;
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  // The stores exported whole, also when none of their folders is among `folders` (a store whose
  // tree has nothing below its root): of a PST or OST file among them, as of one that `folders`
  // come from, the messages the walk of its tree does not reach are named, and the export is no
  // success then.
  std::vector<boost::shared_ptr<IAssetStore>> wholeStores;
  // The user asked to hide empty folders: a folder of `folders` in which no item is written has no
  // place in the output. Without it every folder of `folders` walked to its end is in the output,
  // empty or not, when the export writes an output file at all.
  bool hideEmptyFolders = false;
  // Contacts and calendar items go to the output's "Contacts" and "Calendar" folders.
  bool mergeContacts = false;
  bool mergeCalendar = false;
  // The size at which the next output file is begun, in bytes; 0 means no limit. The user's
  // setting is in whole gibibytes (shifted left by 30 here).
  uint64_t maxFileBytes = 0;
  // What could not be read when the source was loaded (files and folders left out, with the
  // reason), one line each; logged to the brief report and the log after its first line. An
  // export with such notes completes with warnings at best, never as a success.
  std::vector<std::wstring> sourceNotes;
};

// An output file as the export left it.
struct PSTOutputFile {
  std::string path;
  uint64_t bytes = 0;
  // The messages the file holds as its last successful save left it (the rows of the contents
  // tables of all its folders); -1 when it could not be read, `readError` saying why.
  int64_t messages = 0;
  std::string readError;
};

struct PSTExportResult {
  ExportOutcome outcome;
  // Empty when the export folder could not be made.
  std::string exportFolder;
  std::string logPath;
  // The lines the export wrote for the brief report, each ending in CR LF.
  std::wstring briefReport;
  // The output files the export wrote that exist in the export folder once the export has ended,
  // in name order (numbered files by their number); empty when no output file was written. A file
  // put at the path of one the export wrote, in its place, is not among them, nor one that another
  // program put beside them.
  std::vector<PSTOutputFile> pstFiles;
};

// Makes the output-store provider of an export into `exportFolder`, whose files are named
// `baseName`.pst, `baseName` (1).pst ...
using OutputProviderFactory = std::function<boost::shared_ptr<IOutputStoreProvider>(
    const std::string& exportFolder, const std::vector<AssetType>& mergedTypes, uint64_t maxFileBytes,
    const std::wstring& baseName)>;

// The export's provider: files `baseName`.pst, " (1)", ... of `StoreClass` (a test puts a store
// over files that fail on purpose here).
template <class StoreClass = PSTAssetStore>
boost::shared_ptr<IOutputStoreProvider> MakePSTOutputProvider(const std::string& exportFolder,
                                                              const std::vector<AssetType>& mergedTypes,
                                                              uint64_t maxFileBytes, const std::wstring& baseName) {
  return boost::make_shared<OutputStoreProviderTemplateFileDBBased<StoreClass, PSTAssetFolder>>(
      exportFolder, mergedTypes, maxFileBytes, baseName, L"pst", false, false, nullptr, nullptr);
}

// Runs the export on the calling thread into the output files of `makeProvider` (empty: the
// export's own, MakePSTOutputProvider), named after the type of the store of the first folder
// (OutputFileBaseName). An export folder that cannot be made ends the export as failed, its brief
// report one plain sentence with the chosen folder and the system's reason. The entries the stores of `folders` passed
// over as no mail when they were loaded (AssetStoreBase::GetEntriesNotTaken) are listed in the log after its first
// line; of a PST or OST file protected by a password the report and the log say that the copy has none. `presenter` and
// `cancelable` may be empty. An exception that leaves the export driver gives the result kOperationFailed with
// "Exception occurred during export - " and its message (or "Unknown exception occurred during export.") as the brief
// report.
//
// Once every folder has been walked and every output file closed, each is read again, before the
// export's closing lines: the brief report and the log give a line per file with its size and the
// messages it really holds, and a line that says how many of the items written were lost when the
// files hold fewer (a write of a file failed after its last successful save). What is found there
// (files or the export folder no longer at their paths, a log not whole, messages lost) is taken
// into the one verdict that follows, the same in the report and in the log.
PSTExportResult RunPSTExport(const PSTExportRequest& request,
                             const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                             const OutputProviderFactory& makeProvider = {});

}  // namespace ZentrelMIMEEngineCommon
