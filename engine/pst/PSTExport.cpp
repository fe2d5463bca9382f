#include "engine/pst/PSTExport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "Common/CommonLib/ZentrelLogger.h"
#include "engine/framework/AssetStoreBase.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetStore.h"
#include "pst/ltp/table.h"
#include "pst/messaging/folder.h"
#include "pst/ndb/amap_page.h"
#include "pst/ndb/io_error.h"
#include "pst/ndb/map_format.h"
#include "pst/ndb/map_page_check.h"
#include "pst/ndb/read_ahead_file.h"

namespace ZentrelMIMEEngineCommon {

int64_t CountMessagesIn(const boost::shared_ptr<pstcore::db_context>& db) {
  constexpr pstcore::node_id kNormalFolder = 0x02;
  constexpr pstcore::node_id kHierarchyTable = 0x0D;
  constexpr pstcore::node_id kContentsTable = 0x0E;
  // The tree pages read for the folders counted so far go after every so many: a file of many
  // folders would otherwise hold all of them at once, at the end of the export.
  constexpr size_t kFoldersBetweenLettingGo = 256;
  pstcore::pst file(db);
  int64_t messages = 0;
  std::set<pstcore::node_id> seen;
  std::vector<pstcore::node_id> pending{pstcore::open_root_folder(file)->get_id()};
  while (!pending.empty()) {
    const pstcore::node_id folder = pending.back();
    pending.pop_back();
    if (!seen.insert(folder).second) continue;
    if (seen.size() % kFoldersBetweenLettingGo == 0) db->let_go_read_pages();
    const pstcore::node_id tables = folder & ~pstcore::nid_type_mask;
    messages += static_cast<int64_t>(pstcore::count_table_rows(db->lookup_node(tables | kContentsTable)));
    const pstcore::node hierarchyNode = db->lookup_node(tables | kHierarchyTable);
    if (pstcore::count_table_rows(hierarchyNode) == 0) continue;
    const pstcore::table hierarchy(hierarchyNode);
    for (uint64_t row = 0, rows = hierarchy->size(); row < rows; ++row) {
      const pstcore::node_id child = hierarchy->get_row_id(row);
      if ((child & pstcore::nid_type_mask) != kNormalFolder) continue;
      db->lookup_node(child);
      pending.push_back(child);
    }
  }
  return messages;
}

namespace {

using ZentrelStringUtilities::UTF8ToWString;

// "1 message", "2 messages".
std::wstring Counted(int64_t count, const wchar_t* one, const wchar_t* many) {
  return std::to_wstring(count) + L" " + (count == 1 ? one : many);
}

// Ranges of the file open as `fd`, below `end` and in order, that the system keeps no data for (a
// hole reads as zeros; a file shorter than `end` ends in one). None where the file system cannot
// tell where its holes are.
std::vector<std::pair<uint64_t, uint64_t>> HolesBelow(int fd, uint64_t end) {
  std::vector<std::pair<uint64_t, uint64_t>> holes;
  for (uint64_t at = 0; at < end;) {
    const off_t hole = ::lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
    if (hole < 0 || static_cast<uint64_t>(hole) >= end) break;
    const off_t data = ::lseek(fd, hole, SEEK_DATA);
    const uint64_t stop = data < 0 ? end : std::min(static_cast<uint64_t>(data), end);
    holes.emplace_back(static_cast<uint64_t>(hole), stop);
    at = stop;
  }
  return holes;
}

// Whether a byte of [offset, offset + size) lies in one of `holes` (in order, not overlapping).
bool InAHole(const std::vector<std::pair<uint64_t, uint64_t>>& holes, uint64_t offset, uint64_t size) {
  auto after = std::upper_bound(holes.begin(), holes.end(), std::make_pair(offset + size, uint64_t{0}));
  if (after == holes.begin()) return false;
  --after;
  return after->second > offset;
}

// Whether a byte of [begin, end) is in use by the allocation maps of `db`: the AMap page of each
// stretch of the range is read, and its slots that the range covers looked at. A map page that
// cannot be read counts as in use: its bytes are what the range lacks.
bool InUse(pstcore::db_context& db, uint64_t begin, uint64_t end) {
  const pstcore::map_geometry geometry = db.get_map_geometry();
  begin = std::max(begin, pstcore::disk::amap_first_offset);
  while (begin < end) {
    const uint64_t amap = geometry.amap_offset((begin - pstcore::disk::amap_first_offset) / geometry.period);
    const uint64_t stop = std::min(end, amap + geometry.period);
    boost::shared_ptr<pstcore::amap_page> page;
    try {
      page = db.read_amap_page(pstcore::page_ref{amap, amap});
    } catch (const std::exception&) {
      return true;
    }
    const std::vector<uint8_t>& bitmap = page->bitmap();
    for (uint64_t slot = (begin - amap) / geometry.unit, last = (stop - 1 - amap) / geometry.unit; slot <= last;
         ++slot) {
      if (slot / 8 < bitmap.size() && (bitmap[slot / 8] & (0x80 >> (slot % 8))) != 0) return true;
    }
    begin = stop;
  }
  return false;
}

// What the file open as `fd` (the file of `db`) lacks of the bytes it uses below its end: empty
// when it lacks none; else the words that say where its bytes stop. A file the export wrote keeps
// no range it uses without data, but for what its last commit had not yet named; a range without
// data that its header, its map pages or the slots its maps call in use lie in was taken from it
// (the file cut while the export wrote on past the cut), as is the end of a file shorter than its
// header says. Ranges it does not use may hold no data (space taken on ahead and never written).
// Nor may a map page at its place be anything but one (first_map_page_fault): a cut that the
// export wrote past leaves no hole, but zeros where it had written map pages only before the cut.
std::string BytesLost(int fd, pstcore::db_context& db) {
  pstcore::root_info root;
  db.get_root_info(root);
  struct stat status {};
  if (::fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) < root.file_eof) {
    return "it holds " + std::to_string(status.st_size) + " bytes, short of its end at byte " +
           std::to_string(root.file_eof);
  }
  const pstcore::map_geometry geometry = db.get_map_geometry();
  const std::vector<std::pair<uint64_t, uint64_t>> holes = HolesBelow(fd, root.file_eof);
  // A cut the export wrote past leaves no hole, but the map pages it wrote before the cut and not
  // again read as zeros.
  if (holes.empty()) return pstcore::first_map_page_fault(fd, geometry, db.get_format_version(), root.file_eof);
  bool lost = InAHole(holes, 0, pstcore::disk::amap_first_offset);
  for (uint64_t amap = pstcore::disk::amap_first_offset; !lost && amap < root.file_eof; amap += geometry.period) {
    lost = InAHole(holes, amap, geometry.page_size);
    for (const pstcore::placed_map_page& placed : geometry.map_pages_after(amap)) {
      lost = lost || InAHole(holes, placed.offset, geometry.page_size);
    }
  }
  // Space a file holds free may hold nothing (room taken on ahead, never written); a hole over
  // slots in use is what the file lacks. Only the maps over the holes are read.
  for (auto hole = holes.begin(); !lost && hole != holes.end(); ++hole) lost = InUse(db, hole->first, hole->second);
  if (!lost) return pstcore::first_map_page_fault(fd, geometry, db.get_format_version(), root.file_eof);
  // The first hole stands for them all.
  return "its bytes from byte " + std::to_string(holes.front().first) + " to byte " +
         std::to_string(holes.front().second) + " hold nothing";
}

// The file at `path` as CountMessagesIn reads it, a window at a time: its folders were written
// one after another, and so lie near one another. Throws what reading the file throws, and
// std::runtime_error when the file lacks bytes it uses (BytesLost).
int64_t MessagesIn(const std::string& path) {
  const int fd = ZTFileSystem::OpenPath(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw pstcore::io_error("fopen", path, errno);
  const boost::shared_ptr<pstcore::db_context> db =
      pstcore::open_database(boost::make_shared<pstcore::read_ahead_file>(fd, path));
  if (!db) throw std::runtime_error("it is no PST file");
  if (const std::string lost = BytesLost(fd, *db); !lost.empty()) {
    throw std::runtime_error(lost + ": another program changed it while the export wrote it");
  }
  return CountMessagesIn(db);
}

// The regular files named "*.pst" in the folder, the first file before the numbered ones and those
// by their number, each with its size and the messages it holds; with `only`, those of its paths
// alone (the files the export wrote: a file another program put beside them is not read).
std::vector<PSTOutputFile> OutputFilesIn(const std::string& folder, const std::set<std::string>* only = nullptr) {
  std::vector<std::string> paths;
  std::error_code error;
  for (std::filesystem::directory_iterator listing(folder, error), end; !error && listing != end;
       listing.increment(error)) {
    std::error_code statusError;
    // A link of the name is no file the export wrote.
    if (listing->path().extension() == ".pst" && listing->is_regular_file(statusError) &&
        !listing->is_symlink(statusError) && (only == nullptr || only->count(listing->path().string()) != 0)) {
      paths.push_back(listing->path().string());
    }
  }
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::vector<PSTOutputFile> files;
  for (const std::string& path : paths) {
    PSTOutputFile file;
    file.path = path;
    std::error_code sizeError;
    const uintmax_t bytes = std::filesystem::file_size(path, sizeError);
    file.bytes = sizeError ? 0 : static_cast<uint64_t>(bytes);
    try {
      file.messages = MessagesIn(path);
    } catch (const std::exception& e) {
      file.messages = -1;
      file.readError = e.what();
    }
    files.push_back(std::move(file));
  }
  return files;
}

// The lines of what the export left, before its verdict: each file with its size and what it holds, then how many of
// the items written are not in the files; a file past the size limit `maxFileBytes` (0: none) is
// said to hold an item larger than the limit alone. Answers the messages the files hold.
int64_t LogOutputFiles(ZentrelCommon::ILogger& logger, const std::vector<PSTOutputFile>& files, int64_t processed,
                       uint64_t maxFileBytes) {
  int64_t held = 0;
  for (const PSTOutputFile& file : files) {
    const std::wstring size = UTF8ToWString(Utilities::FileSizeText(static_cast<double>(file.bytes)));
    if (file.messages < 0) {
      logger.Log(L"PST file: " + UTF8ToWString(file.path) + L" - " + size + L", could not be read: " +
                     UTF8ToWString(file.readError),
                 true, true);
      continue;
    }
    held += file.messages;
    logger.Log(L"PST file: " + UTF8ToWString(file.path) + L" - " + Counted(file.messages, L"message", L"messages") +
                   L", " + size,
               true, true);
    if (maxFileBytes != 0 && file.bytes > maxFileBytes) {
      const std::wstring limit = UTF8ToWString(Utilities::FileSizeText(static_cast<double>(maxFileBytes)));
      logger.Log(file.messages == 1
                     ? L"PST file: " + UTF8ToWString(file.path) + L" is larger than the maximum PST file size of " +
                           limit + L": it holds one item larger than that alone."
                     : L"PST file: " + UTF8ToWString(file.path) + L" is larger than the maximum PST file size of " +
                           limit + L".",
                 true, true);
    }
  }
  if (!files.empty() && held < processed) {
    // Marked as the verdict it leaves: holding none of them fails the export. A file that could not
    // be read back counts none: what it lacks is said on its line, not blamed on a write.
    const bool unread = std::any_of(files.begin(), files.end(), [](const PSTOutputFile& f) { return f.messages < 0; });
    logger.Log(std::wstring(held == 0 ? L"[Error] " : L"[Warning] ") + L"The PST files hold " +
                   Counted(held, L"message", L"messages") + L" of the " + Counted(processed, L"item", L"items") +
                   (unread ? L" processed: a file that could not be read (above) counts none of its items."
                           : L" processed: the items processed after a file's last successful save were lost when "
                             L"writing to it failed."),
               true, true);
  }
  return held;
}

// Whether `path` names, with no link on its last step, the folder whose status was `made`.
bool FolderStillAt(const std::string& path, const struct stat& made) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && S_ISDIR(now.st_mode) && now.st_dev == made.st_dev &&
         now.st_ino == made.st_ino;
}

// Where the folder open as `fd` is now, when it is still in the tree of folders and the path found
// for it names it; empty when it was removed, or no such path is known.
std::string FolderNowAt(int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return {};
  std::error_code error;
  const std::filesystem::path now = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  struct stat named {};
  if (error || !now.is_absolute() || ::lstat(now.c_str(), &named) != 0 || !S_ISDIR(named.st_mode) ||
      named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    return {};
  }
  return now.string();
}

// An output file of the export: its path, and the identity of the file written there when the store
// knows it (PSTAssetStore::WrittenFileIdentity).
struct WrittenFile {
  std::string path;
  std::optional<std::pair<dev_t, ino_t>> identity;
};

// Whether the path of `file` still names, with no link on its last step, the file that was written
// there; a file whose identity is not known is taken to be the one written.
bool StillTheFileWritten(const WrittenFile& file) {
  if (!file.identity) return true;
  struct stat now {};
  return ::lstat(file.path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == file.identity->first &&
         now.st_ino == file.identity->second;
}

// What the export's place on disk says once the export has ended: the export folder (open as
// `folderFd`) removed or replaced (then no file listed at its path is the export's, and where the
// folder made is now, when it is still there, is said), each output file written that is no
// longer at its path (removed, or another file put there, which is then not listed either), the
// log no longer at its path, and lines of the log that could not be written. Logged; answers the
// worst result they leave: kOperationFailed when the files the export wrote are not where the
// report names them, kOperationWarnings for a log that is not whole.
OperationResultCode CheckOutputPlace(const std::string& exportFolder, int folderFd, const struct stat& made,
                                     const std::vector<WrittenFile>& written, ZentrelLogger& logger,
                                     std::vector<PSTOutputFile>& files) {
  OperationResultCode worst = kOperationSucceeded;
  const bool folderHeld = FolderStillAt(exportFolder, made);
  if (!folderHeld) {
    files.clear();
    const std::string now = FolderNowAt(folderFd);
    logger.Log(L"[Error] The export folder " + UTF8ToWString(exportFolder) +
                   L" was removed or replaced while the export ran: the PST files and the log written into it are "
                   L"not at the paths this report names." +
                   (now.empty() ? L"" : L" The folder the export made is now at " + UTF8ToWString(now) + L"."),
               true, true);
    worst = written.empty() ? kOperationWarnings : kOperationFailed;
  } else {
    for (const WrittenFile& file : written) {
      const std::string& path = file.path;
      const auto listed =
          std::find_if(files.begin(), files.end(), [&path](const PSTOutputFile& at) { return at.path == path; });
      if (listed != files.end() && StillTheFileWritten(file)) continue;
      // Another file at the path is not the export's.
      if (listed != files.end()) files.erase(listed);
      logger.Log(L"[Error] The PST file " + UTF8ToWString(path) +
                     L" is no longer at its path: it was removed or replaced while the export ran.",
                 true, true);
      worst = kOperationFailed;
    }
    if (!logger.StillAtPath()) {
      logger.Log(L"[Warning] The detailed log " + UTF8ToWString(logger.GetLogPath()) +
                     L" was removed or replaced while the export ran: its lines are not at that path.",
                 true, false);
      if (worst == kOperationSucceeded) worst = kOperationWarnings;
    }
  }
  if (logger.FailedLines() > 0) {
    const int error = logger.FirstFailure();
    logger.Log(L"[Warning] " + std::to_wstring(logger.FailedLines()) + L" lines of the detailed log " +
                   UTF8ToWString(logger.GetLogPath()) + L" could not be written" +
                   (error != 0 ? L" (" + UTF8ToWString(ZTFileSystem::PathErrorText(error)) + L")" : std::wstring()) +
                   L": the log is not whole.",
               true, false);
    if (worst == kOperationSucceeded) worst = kOperationWarnings;
  }
  return worst;
}

// Lists in the log what the stores of `folders` passed over when they were loaded, each store once.
void LogEntriesNotTaken(const std::vector<boost::shared_ptr<IAssetFolder>>& folders, ZentrelCommon::ILogger& logger) {
  std::set<IAssetStore*> listed;
  for (const auto& folder : folders) {
    const boost::shared_ptr<IAssetStore> store = folder ? folder->GetAssetStore() : nullptr;
    if (!store || !listed.insert(store.get()).second) continue;
    if (const auto base = boost::dynamic_pointer_cast<AssetStoreBase>(store)) {
      for (const std::wstring& line : base->GetEntriesNotTaken()) {
        logger.Log(L"Not taken from the source: " + line, false, true);
      }
    }
  }
}

// Says of every PST or OST file among the sources that is protected by a password that its copy
// has none: the password protects the source file only.
void LogPasswordProtectedSources(const std::vector<boost::shared_ptr<IAssetFolder>>& folders,
                                 ZentrelCommon::ILogger& logger) {
  std::set<IAssetStore*> said;
  for (const auto& folder : folders) {
    const auto store = folder ? boost::dynamic_pointer_cast<PSTAssetStore>(folder->GetAssetStore()) : nullptr;
    if (!store || !store->IsPasswordProtected() || !said.insert(store.get()).second) continue;
    logger.Log(L"The PST file " + UTF8ToWString(store->GetSourcePath()) +
                   L" is protected by a password. Its copy has no password: give it one in Outlook if it needs one.",
               true, true);
  }
}

// The messages of each PST or OST file among the sources of `request` (each store once) that the
// walk of its folder tree does not reach, with the lines that name them (DescribeUnreachedMessages).
struct UnreachedInSources {
  uint64_t count = 0;
  std::vector<std::wstring> lines;
};

UnreachedInSources FindUnreachedInSources(const PSTExportRequest& request) {
  UnreachedInSources found;
  std::vector<boost::shared_ptr<IAssetStore>> stores = request.wholeStores;
  for (const auto& folder : request.folders) {
    if (folder) stores.push_back(folder->GetAssetStore());
  }
  std::set<IAssetStore*> counted;
  for (const auto& source : stores) {
    const auto store = boost::dynamic_pointer_cast<PSTAssetStore>(source);
    if (!store || !counted.insert(store.get()).second) continue;
    const PSTAssetStore::UnreachedMessages unreached = store->FindUnreachedMessages();
    found.count += unreached.count;
    for (std::wstring& line : DescribeUnreachedMessages(unreached, store->GetSourcePath(), L"copied")) {
      found.lines.push_back(std::move(line));
    }
  }
  return found;
}

// The export's verdict in a few words.
const wchar_t* VerdictOf(OperationResultCode code) {
  switch (code) {
    case kOperationAborted:
      return L"it was stopped";
    case kOperationFailed:
      return L"it failed";
    case kOperationWarnings:
      return L"it completed partially";
    default:
      return L"it completed";
  }
}

// The type of the store of the first folder that has one; -1 when none has.
int32_t StoreTypeOf(const std::vector<boost::shared_ptr<IAssetFolder>>& folders) {
  for (const auto& folder : folders) {
    if (const boost::shared_ptr<IAssetStore> store = folder ? folder->GetAssetStore() : nullptr) {
      return store->GetStoreType();
    }
  }
  return -1;
}

}  // namespace

std::wstring OutputFileBaseName(int32_t storeType) {
  switch (storeType) {
    case kStoreAppleMailSQLite:
    case kStoreAppleMailArchive:
    case kStoreAppleMailLayout1:
    case kStoreAppleMailLayout2:
      return L"Apple Mail Export";
    case kStoreThunderbird:
      return L"Thunderbird Export";
    case kStorePostbox:
      return L"Postbox Export";
    case kStoreMBOXFiles:
      return L"mbox Export";
    case kStoreEMLFiles:
      return L"EML Export";
    case kStorePSTFile:
      return L"PST Export";
    case kStoreOSTFile:
      return L"OST Export";
    default:
      return L"Mail Export";
  }
}

std::vector<std::string> MakeConversionFolders(const std::vector<boost::shared_ptr<IAssetFolder>>& folders,
                                               const std::string& output) {
  std::vector<std::string> made;
  std::map<const IAssetFolder*, std::string> madeFor;
  std::map<std::pair<std::string, std::wstring>, uint64_t> namesUsed;
  for (const auto& folder : folders) {
    const boost::shared_ptr<IAssetFolder> parent = folder ? folder->GetParentFolder() : nullptr;
    const auto parentMade = madeFor.find(parent.get());
    const std::string& within = parentMade == madeFor.end() ? output : parentMade->second;
    std::wstring name = folder ? folder->GetName() : std::wstring();
    ZTFileSystem::SanitizeFileName(name, L'_');
    if (name.empty()) name = L"_";
    // Siblings of one name are numbered on from the last number given, not from 1 each time.
    uint64_t& repeats = namesUsed[{within, name}];
    const std::wstring base = repeats == 0 ? name : name + L" (" + std::to_wstring(repeats) + L")";
    ++repeats;
    const std::string path = ZTFileSystem::MakeUniqueFilePath(within, base, L"");
    std::filesystem::create_directories(path);
    made.push_back(path);
    if (folder) madeFor[folder.get()] = path;
  }
  return made;
}

namespace {

// Makes the export folder in the folder the user chose, `exportFolder`, and opens it: the
// descriptor, or -1 with the outcome and brief report of `result` saying why.
int MakeExportFolder(const std::string& chosenFolder, std::string& exportFolder, PSTExportResult& result) {
  // A folder made here, never one that was there: two exports into one folder at once each have
  // their own.
  int refused = 0;
  exportFolder = ZTFileSystem::MakeNewFolder(chosenFolder, kExportFolderName, refused);
  std::error_code notMade;
  if (exportFolder.empty()) notMade = std::error_code(refused != 0 ? refused : EEXIST, std::generic_category());
  // The folder made is held open: the log is written in it, and at the end its path is asked
  // whether it still names it.
  const int folderFd =
      notMade ? -1 : ZTFileSystem::OpenPath(exportFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!notMade && folderFd < 0) notMade = std::error_code(errno, std::generic_category());
  if (notMade) {
    // Said as the user would say it: where, and the system's reason.
    result.outcome.code = kOperationFailed;
    result.briefReport = L"The export folder could not be created in " + UTF8ToWString(chosenFolder) + L": " +
                         UTF8ToWString(ZTFileSystem::SystemErrorText(notMade.value())) +
                         L". Choose a folder where you may write.";
  }
  return folderFd;
}

boost::shared_ptr<IOutputStoreProvider> MakeProvider(const PSTExportRequest& request, const std::string& exportFolder,
                                                     const OutputProviderFactory& makeProvider) {
  std::vector<AssetType> merged;
  if (request.mergeContacts) merged.push_back(kAssetContact);
  if (request.mergeCalendar) merged.push_back(kAssetCalendarEvent);
  const std::wstring baseName = OutputFileBaseName(StoreTypeOf(request.folders));
  return makeProvider ? makeProvider(exportFolder, merged, request.maxFileBytes, baseName)
                      : MakePSTOutputProvider(exportFolder, merged, request.maxFileBytes, baseName);
}

// The units of the folders of the request, the overall total of the progress.
int64_t TotalUnits(const std::vector<boost::shared_ptr<IAssetFolder>>& folders) {
  int64_t total = 0;
  for (const auto& folder : folders) {
    if (folder && folder->GetUnitCount() >= 0) total += folder->GetUnitCount();
  }
  return total;
}

// Sets up `agent` for the export of `folderCount` folders of the request; `unreached`: what the
// sources hold that the export will not reach.
// Whether every folder of the export is one of a PST or OST file: a copy of their items, each of
// which takes little preparing, is done sooner with no read-ahead thread for its first few hundred.
bool CopiesPSTItemsOnly(const std::vector<boost::shared_ptr<IAssetFolder>>& folders) {
  return !folders.empty() && std::all_of(folders.begin(), folders.end(), [](const auto& folder) {
    return folder && boost::dynamic_pointer_cast<PSTAssetStore>(folder->GetAssetStore()) != nullptr;
  });
}

void SetUpAgent(ExportAgent& agent, const PSTExportRequest& request, size_t folderCount,
                const UnreachedInSources& unreached) {
  agent.totalFolderCount = static_cast<int64_t>(folderCount);
  if (CopiesPSTItemsOnly(request.folders)) agent.writtenAloneFirst = {256, 16 << 20};
  agent.keepEmptyFolders = !request.hideEmptyFolders;
  agent.sourceIncomplete = !request.sourceNotes.empty() || !unreached.lines.empty();
  // Below the log's first line, which says when the export began.
  agent.logPreamble = [&request](ZentrelCommon::ILogger& log) {
    for (const std::wstring& note : request.sourceNotes) {
      log.Log(L"Not read when the source was loaded: " + note, true, true);
    }
    LogEntriesNotTaken(request.folders, log);
    LogPasswordProtectedSources(request.folders, log);
  };
}

// Checks what an export's output holds once its files are closed: given the outcome of the walk
// and the output files written, by the paths the report names them by; writes its lines and
// answers the result of its checks.
using OutputCheck = std::function<OperationResultCode(const ExportOutcome&, const std::vector<WrittenFile>&)>;

// Exports the folders of the request into the output files of `provider`, closed before it returns,
// and answers the outcome. Once every folder has been walked, the files are closed and `check`
// runs, before the export's closing lines, which then say the verdict it leaves.
ExportOutcome ExportFolders(const PSTExportRequest& request, const UnreachedInSources& unreached,
                            const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                            const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                            const boost::shared_ptr<ZentrelLogger>& logger,
                            const boost::shared_ptr<IOutputStoreProvider>& provider, const OutputCheck& check) {
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  for (const auto& folder : request.folders) {
    if (folder) folders.push_back(folder);
  }
  ExportAgent agent;
  SetUpAgent(agent, request, folders.size(), unreached);
  ScopedOutputStoresClose closer(provider);
  agent.checkOutput = [&](const ExportOutcome& walked) {
    std::vector<WrittenFile> written;
    for (const boost::shared_ptr<IAssetStore>& store : provider->GetOutputStores()) {
      if (!store) continue;
      const auto pst = boost::dynamic_pointer_cast<PSTAssetStore>(store);
      written.push_back({store->GetSourcePath(), pst ? pst->WrittenFileIdentity() : std::nullopt});
    }
    closer.Close();
    return check(walked, written);
  };
  int64_t foldersDone = 0;
  return agent.DoExport(presenter, folders, logger, cancelable, provider, kIterateAll, true, foldersDone);
}

// The walk's outcome `walked` held against what the files hold: `unreachedCount` messages of the
// sources not reached, `filesListed` whether any output file is listed, `held` messages in the
// files, `placed` whether the files and log are where the report names them. Answers the result
// the verdict must be no better than; logs what it finds that no line said yet.
OperationResultCode CheckVerdictAgainstFiles(const ExportOutcome& walked, bool filesListed, uint64_t unreachedCount,
                                             int64_t held, OperationResultCode placed, ZentrelLogger& logger) {
  // Files written that are not where the report names them, or a log that is not whole: their
  // lines are written already.
  OperationResultCode worst = placed;
  // A source with messages and an output without any is no success, nor a partial one.
  if (unreachedCount != 0 && held == 0) {
    if (walked.code != kOperationAborted && walked.code != kOperationFailed) {
      logger.Log(L"[Error] None of the messages of the source is in the PST files.", true, true);
    }
    worst = kOperationFailed;
  }
  // Items counted as written that the files do not hold were left out all the same; where the
  // files hold none of them (what was written since their last save was lost with a write that
  // failed) the export failed.
  if (filesListed && held < walked.processedCount && worst != kOperationFailed) {
    worst = held == 0 ? kOperationFailed : kOperationWarnings;
  }
  return worst;
}

}  // namespace

PSTExportResult RunPSTExport(const PSTExportRequest& request,
                             const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                             const OutputProviderFactory& makeProvider) {
  // A file grown past the size this process may write (its RLIMIT_FSIZE) would end the process
  // with SIGXFSZ, no report written; ignored, the write fails with EFBIG, which the export reports
  // as it reports a full disk.
  static std::once_flag ignoreFileSizeSignal;
  std::call_once(ignoreFileSizeSignal, [] { ::signal(SIGXFSZ, SIG_IGN); });
  PSTExportResult result;
  // The export folder as it was made; nothing listed at its path is the export's once it names
  // another.
  struct stat made {};
  // Whether the files the export left were listed and held against what it wrote.
  bool filesChecked = false;
  try {
    std::string exportFolder;
    const int folderFd = MakeExportFolder(request.chosenFolder, exportFolder, result);
    if (folderFd < 0) return result;
    const ZTFileSystem::OpenDescriptor folder(folderFd);
    ::fstat(folder.fd, &made);
    result.exportFolder = exportFolder;
    result.logPath = (std::filesystem::path(exportFolder) / kDetailedLogName).string();

    const auto logger = boost::make_shared<ZentrelLogger>(folder, kDetailedLogName, result.logPath, false);
    const boost::shared_ptr<IOutputStoreProvider> provider = MakeProvider(request, exportFolder, makeProvider);
    if (presenter) presenter->SetOverallTotal(TotalUnits(request.folders));

    // Counted before the export, which they leave incomplete, and named after it, before its verdict.
    const UnreachedInSources unreached = FindUnreachedInSources(request);
    const auto check = [&](const ExportOutcome& walked, const std::vector<WrittenFile>& written) {
      for (const std::wstring& line : unreached.lines) logger->Log(L"[Warning] " + line, true, true);
      std::set<std::string> writtenPaths;
      for (const WrittenFile& file : written) writtenPaths.insert(file.path);
      result.pstFiles = OutputFilesIn(exportFolder, &writtenPaths);
      const OperationResultCode placed =
          CheckOutputPlace(exportFolder, folder.fd, made, written, *logger, result.pstFiles);
      filesChecked = true;
      const int64_t held = LogOutputFiles(*logger, result.pstFiles, walked.processedCount, request.maxFileBytes);
      return CheckVerdictAgainstFiles(walked, !result.pstFiles.empty(), unreached.count, held, placed, *logger);
    };
    result.outcome = ExportFolders(request, unreached, presenter, cancelable, logger, provider, check);
    // A log that lost its last lines (a full disk) ends with one that says so, and how the export ended.
    logger->End(L"The export has ended: " + std::wstring(VerdictOf(result.outcome.code)) +
                L"; its report says what the PST files hold.");
    result.briefReport = logger->MemoryText();
  } catch (const std::exception& e) {
    // The export's edge: whatever the export let through fails it with its text.
    result.outcome.code = kOperationFailed;
    result.briefReport = L"Exception occurred during export - " + UTF8ToWString(e.what());
  } catch (...) {
    result.outcome.code = kOperationFailed;
    result.briefReport = L"Unknown exception occurred during export.";
  }
  // What a failed export left behind is offered as what it holds, unless its files were checked.
  if (result.outcome.code == kOperationFailed && !filesChecked && result.pstFiles.empty() &&
      !result.exportFolder.empty() && FolderStillAt(result.exportFolder, made)) {
    result.pstFiles = OutputFilesIn(result.exportFolder);
  }
  return result;
}

}  // namespace ZentrelMIMEEngineCommon
