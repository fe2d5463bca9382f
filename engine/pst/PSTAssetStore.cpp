#include "engine/pst/PSTAssetStore.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/lock_types.hpp>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTData.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTTemplate.h"
#include "pst/messaging/distribution_list.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/property_writers.h"
#include "pst/messaging/subfolder.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/file.h"
#include "pst/ndb/header_format.h"
#include "pst/ndb/io_error.h"
#include "pst/ndb/map_format.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;

constexpr pstcore::prop_tag kDisplayName = 0x3001001F;  // PidTagDisplayName
constexpr pstcore::prop_tag kRecordKey = 0x0FF90102;    // PidTagRecordKey
constexpr pstcore::prop_tag kPstPassword = 0x67FF0003;  // PidTagPstPassword
// The node type of a folder's contents table, whose index is the folder's.
constexpr pstcore::node_id kContentsTableNidType = 0x0E;  // NID_TYPE_CONTENTS_TABLE
// The mail root of a mailbox's folders.
constexpr wchar_t kMailboxSubtreeName[] = L"IPM_SUBTREE";
// The folder of the root that holds a mailbox's own folders in an OST.
constexpr wchar_t kMailboxRootName[] = L"Root - Mailbox";
// Where the store's record key stands in the entry id of one of its objects (after 4 flag bytes).
constexpr size_t kEntryIdKeyOffset = 4;
// Files whose header carries this client version keep their visible folders below the root's
// first folder row.
constexpr unsigned short kClientVersionWithTopFolder = 19;
constexpr unsigned short kClientVersionWithoutConverter = 12;
constexpr unsigned short kLastAnsiFormatVersion = 19;

constexpr wchar_t kNotAPstSentence[] =
    L"It does not seem to be a valid pst file. Please contact us if you need assistance.";
constexpr wchar_t kNotReadSentence[] = L"It cannot be read as a source.";
constexpr wchar_t kDamagedSentence[] =
    L"Its folders could not be read: the file seems to be damaged. Please contact us if you need assistance.";

AssetStoreType StoreTypeOf(const std::string& path) {
  // The text from the file name's last dot on, a leading one included (".ost" is an OST file).
  const std::string name = fs::path(path).filename().string();
  const size_t dot = name.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return extension == ".OST" ? kStoreOSTFile : kStorePSTFile;
}

// Whether anything (a file, a folder, a link, even a dangling one) is at `path`. Throws for a
// status that cannot be read for another reason than a missing entry.
bool SomethingAt(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// Whether the file carries the mark of this application's own output files. A store whose
// properties or map cannot be read is not one of ours; the rest of the file may still read.
bool CarriesOwnFileMark(pstcore::pst& file) {
  try {
    const pstcore::prop_id id = file.lookup_prop_id(kOwnFileMarkSet, kOwnFileMarkLid);
    const pstcore::prop_tag tag = pstcore::make_prop_tag(id, pstcore::prop_type_long);
    pstcore::property_bag& bag = file.get_property_bag();
    return bag.prop_exists(tag) && bag.get_value_4(tag) == 1;
  } catch (const pstcore::pst_error&) {
    return false;
  }
}

// Gives a file new from the template an identity of its own: a new record key for its message
// store, which every entry id of the file's objects carries (the store's own entry ids of its
// special folders are made to match), and the mark of this application's own files. Files opened
// side by side must not share a record key: it is the provider id of every entry id in the file.
void GiveOwnIdentity(pstcore::pst& file) {
  pstcore::property_bag& bag = file.get_property_bag();
  const std::vector<uint8_t> old = bag.get_value_variable(kRecordKey);
  const std::vector<uint8_t> key = pstcore::MakeUniqueKey();
  for (const pstcore::prop_tag tag : bag.get_prop_list()) {
    if (tag == kRecordKey || pstcore::get_tag_type(tag) != pstcore::prop_type_binary) continue;
    std::vector<uint8_t> value = bag.get_value_variable(tag);
    if (value.size() < kEntryIdKeyOffset + old.size() ||
        !std::equal(old.begin(), old.end(), value.begin() + kEntryIdKeyOffset)) {
      continue;
    }
    std::copy(key.begin(), key.end(), value.begin() + kEntryIdKeyOffset);
    bag.write_prop(tag, value);
  }
  bag.write_prop(kRecordKey, key);
  const pstcore::prop_id mark =
      pstcore::GetOrCreateNamedPropById(file.get_name_map(), kOwnFileMarkSet, kOwnFileMarkLid, true);
  bag.write_inline_prop(pstcore::make_prop_tag(mark, pstcore::prop_type_long), 1);
}

// PidTagPstPassword: when present and not 0, the CRC-32 of the password that protects the file. A
// store whose properties cannot be read says nothing of a password; its folders may still read.
bool PasswordProtected(pstcore::pst& file) {
  try {
    pstcore::property_bag& bag = file.get_property_bag();
    return bag.prop_exists(kPstPassword) && bag.get_value_4(kPstPassword) != 0;
  } catch (const pstcore::pst_error&) {
    return false;
  }
}

// Writes all of `bytes` to the file `path`, resuming after interruptions and short writes.
void WriteAll(int fd, const std::string& path, const unsigned char* bytes, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "writing the new PST file " + path);
    }
    bytes += written;
    count -= static_cast<size_t>(written);
  }
}

// The display name of a folder; empty when it has none.
std::wstring DisplayNameOf(pstcore::folder& folder) {
  pstcore::property_bag& bag = folder.get_property_bag();
  return bag.prop_exists(kDisplayName) ? pstcore::const_property_object::read_prop_wstring(bag, kDisplayName)
                                       : std::wstring();
}

// Whether `folder` or a folder below it holds a message (its content count is above 0). Each
// folder is looked at once; one that cannot be read holds nothing that could be copied.
bool HoldsItemsBelow(const boost::shared_ptr<pstcore::folder>& folder) {
  std::set<pstcore::node_id> seen;
  std::vector<boost::shared_ptr<pstcore::folder>> pending{folder};
  while (!pending.empty()) {
    const boost::shared_ptr<pstcore::folder> at = std::move(pending.back());
    pending.pop_back();
    if (!seen.insert(at->get_id()).second) continue;
    try {
      pstcore::property_bag& bag = at->get_property_bag();
      if (bag.prop_exists(pstcore::tag_content_count) && bag.get_value_4(pstcore::tag_content_count) > 0) return true;
      for (const boost::shared_ptr<pstcore::folder> child : pstcore::get_subfolders(at)) pending.push_back(child);
    } catch (const pstcore::pst_error&) {
    }
  }
  return false;
}

// The mail root of a mailbox as an OST keeps it, whose store names it by an entry id of the
// server's form (no node id): the folder "IPM_SUBTREE" among the children of `root` or of its
// children. An OST of an account with public folders has two: "Root - Public/IPM_SUBTREE" (empty
// on the client) before "Root - Mailbox/IPM_SUBTREE". The mailbox's is taken; without that layout,
// the first below which items lie; else the first. Empty when there is none.
boost::shared_ptr<pstcore::folder> MailboxSubtree(const boost::shared_ptr<pstcore::folder>& root) {
  std::vector<boost::shared_ptr<pstcore::folder>> subtrees;
  std::vector<boost::shared_ptr<pstcore::folder>> level{root};
  for (int depth = 0; depth < 2; ++depth) {
    std::vector<boost::shared_ptr<pstcore::folder>> below;
    for (const boost::shared_ptr<pstcore::folder>& folder : level) {
      const bool inMailbox = depth == 1 && DisplayNameOf(*folder) == kMailboxRootName;
      for (const boost::shared_ptr<pstcore::folder> child : pstcore::get_subfolders(folder)) {
        if (DisplayNameOf(*child) != kMailboxSubtreeName) {
          below.push_back(child);
          continue;
        }
        if (inMailbox) return child;
        subtrees.push_back(child);
      }
    }
    level.swap(below);
  }
  for (const boost::shared_ptr<pstcore::folder>& subtree : subtrees) {
    if (HoldsItemsBelow(subtree)) return subtree;
  }
  return subtrees.empty() ? nullptr : subtrees.front();
}

// The top of the folders a user sees: the folder the store's IPM subtree entry names, when it
// opens as a folder; else a mailbox's "IPM_SUBTREE"; else, in files of client version 19, the
// first folder row of the root folder; else the root folder. Empty for a file of client version 19
// whose root has no folder.
boost::shared_ptr<pstcore::folder> TopFolder(pstcore::pst& file) {
  const pstcore::node_id subtree = pstcore::ipm_subtree_id(file);
  if (subtree != 0) {
    // An entry naming no usable folder: the folder tree is found as files without one have it.
    try {
      return pstcore::open_folder(file, subtree);
    } catch (const pstcore::key_not_found<unsigned int>& e) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: PSTAssetStore - the IPM subtree entry names no folder: %s\n", e.what());
    } catch (const pstcore::database_corrupt& e) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: PSTAssetStore - the folder the IPM subtree entry names is damaged: %s\n",
                          e.what());
    }
  }
  const boost::shared_ptr<pstcore::folder> root = pstcore::open_root_folder(file);
  if (boost::shared_ptr<pstcore::folder> mailbox = MailboxSubtree(root)) return mailbox;
  if (file.get_db()->get_client_version() != kClientVersionWithTopFolder) return root;
  const pstcore::subfolder_range range = pstcore::get_subfolders(root);
  return range.begin() == range.end() ? nullptr : *range.begin();
}

// The folders of the tree under `root`, `root` first, each before its children; their children
// are loaded. Folders of other kinds are passed over.
std::vector<boost::shared_ptr<PSTAssetFolder>> TreeFolders(const boost::shared_ptr<IAssetFolder>& root) {
  std::vector<boost::shared_ptr<PSTAssetFolder>> folders;
  std::vector<boost::shared_ptr<IAssetFolder>> pending{root};
  while (!pending.empty()) {
    const boost::shared_ptr<IAssetFolder> folder = std::move(pending.back());
    pending.pop_back();
    if (!folder) continue;
    for (const boost::shared_ptr<IAssetFolder>& child : folder->GetSubFolders()) pending.push_back(child);
    if (auto pstFolder = boost::dynamic_pointer_cast<PSTAssetFolder>(folder)) folders.push_back(std::move(pstFolder));
  }
  return folders;
}

// The path of the folder `id` in the file, from below the root folder ("/Top/Cut"); "folder node
// N" when the folder or one above it cannot be read.
std::wstring FolderPathInFile(pstcore::pst& file, pstcore::node_id id) {
  try {
    std::vector<std::wstring> names;
    for (boost::shared_ptr<pstcore::folder> at = pstcore::open_folder(file, id); at && at->get_parent();
         at = at->get_parent()) {
      names.push_back(DisplayNameOf(*at));
    }
    std::wstring path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) path += L"/" + *name;
    return path.empty() ? L"/" : path;
  } catch (const pstcore::pst_error&) {
    return L"folder node " + std::to_wstring(id);
  }
}

// A new file: until it has its name nothing opens it, and a power loss leaves no file at the name
// (at most a temporary one where the file system makes no file without a name). Its commits hand
// their writes to the system without waiting for the disk until then; the one wait before the name
// takes the template and the first commit there (its room, its store's name and identity)
// together. Once named, it is written as any output file, each commit waiting for the disk.
class NewFile : public pstcore::file {
 public:
  NewFile(int fd, const std::string& path) : pstcore::file(fd, path, false) {}
  // Called on the thread that commits, before it commits again.
  void Named() { named_ = true; }
  void flush() override {
    if (named_) {
      pstcore::file::flush();
    } else {
      hand_over();
    }
  }

 private:
  bool named_ = false;
};

}  // namespace

PSTAssetStore::PSTAssetStore(const std::string& sourcePath, const std::wstring& displayName,
                             const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& stringEncoding,
                             uint64_t maxFileBytes, const std::string& stateDbPath)
    : AssetStoreBase(sourcePath, displayName.empty() ? L"Outlook Data File" : displayName, StoreTypeOf(sourcePath),
                     stateDbPath),
      stringEncoding_(stringEncoding),
      maxFileBytes_(maxFileBytes) {}

PSTAssetStore::~PSTAssetStore() {
  LetGoOfLog();
  stringEncoding_.reset();
  pstFile_.reset();
}

OperationResultCode PSTAssetStore::Open(const std::set<std::string>& options,
                                        const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                                        int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                                        const boost::shared_ptr<void>& handle2) {
  boost::unique_lock<boost::recursive_timed_mutex> stateGuard(StateLock());
  if (IsOpen()) return kOperationSucceeded;
  // However the Open ends, the store does not keep its cancelable.
  struct ForgetCancelable {
    PSTAssetStore& store;
    ~ForgetCancelable() { store.ForgetOpenCancelable(); }
  } forget{*this};

  const std::string path = GetSourcePath();
  bool createdNow = false;
  try {
    const OperationResultCode base = AssetStoreBase::Open(std::set<std::string>(options), presenter, cancelable, logger,
                                                          createIfMissing, reservedFlag, handle1, handle2);
    if (base != kOperationSucceeded) return base;
    if (presenter) presenter->PostFilePath(ZentrelStringUtilities::UTF8ToWString(path));
    createdNow = createIfMissing && (newFileOnly_ || !SomethingAt(path));
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PSTAssetStore::Open - %s: %s\n", path.c_str(), e.what());
    return kOperationFailed;
  }
  // A new file that cannot be written passes the system's reason on.
  if (createdNow) {
    FileMaking making;
    making.storeName = GetDisplayName();
    making.writer = [this](int fd, const std::string& made) { return NewFileWriter(fd, made); };
    making.database = &madeDatabase_;
    if (newFileFolder_) making.folder = newFileFolder_->fd;
    madeFile_ = CreateFromTemplate(path, RoomToKeep(), maxFileBytes_, making);
  }
  // Whatever becomes of the opening, the file made is held no longer than it.
  struct ForgetMadeFile {
    PSTAssetStore& store;
    ~ForgetMadeFile() {
      store.madeDatabase_.reset();
      store.madeFile_.reset();
    }
  } forgetMade{*this};
  try {
    // The file made now is open; its folder may be no longer at its path.
    if (!madeFile_ && !SomethingAt(path)) return kOperationFailed;
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PSTAssetStore::Open - %s: %s\n", path.c_str(), e.what());
    return kOperationFailed;
  }

  // A file that is there but cannot be opened or read is named in the log with the reason, and
  // released, so that nothing keeps it open.
  const auto failed = [&](const std::wstring& sentence, const char* reason) {
    SetRootFolder(nullptr);
    pstFile_.reset();
    {
      const ZentrelCommon::MutexLock lock(readersLock_);
      sourceFile_.reset();
    }
    if (logger) {
      std::wstring line = L"Failed to open or recover data from following pst file: \r\n" +
                          ZentrelStringUtilities::UTF8ToWString(path) + L"\r\n" + sentence;
      if (reason != nullptr) line += L" (" + ZentrelStringUtilities::UTF8ToWString(reason) + L")";
      logger->Log(line, true, true);
    }
    return kOperationFailed;
  };
  if (!pstFile_) {
    try {
      // What was at the path may have gone since; then there is nothing to open.
      if (!madeFile_ && !SomethingAt(path)) return kOperationFailed;
      if (!createIfMissing) {
        // A source is opened once, here: a regular file, without waiting (a FIFO is refused at
        // once), and read through this descriptor by every thread from now on.
        const int fd = ZTFileSystem::OpenRegularFile(path);
        if (fd < 0) {
          const std::string reason = ZTFileSystem::RefusalText(errno);
          return failed(kNotReadSentence, reason.c_str());
        }
        const ZentrelCommon::MutexLock lock(readersLock_);
        sourceFile_ = std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
      }
      const boost::shared_ptr<pstcore::db_context> db = OpenDatabase(path, !createIfMissing);
      if (!db) throw pstcore::invalid_format();
      pstFile_ = boost::make_shared<pstcore::pst>(db);
      readOnly_ = !createIfMissing;
      // What is written between two saves goes into room the file has; the file grows only
      // within a save (and for an item larger than the room).
      if (!readOnly_) {
        usedAtOpen_ = db->used_size();
        db->keep_room(RoomToKeep(), maxFileBytes_);
      }
      if (readOnly_) {
        struct stat status {};
        uint64_t fileBytes = 0;
        {
          const ZentrelCommon::MutexLock lock(readersLock_);
          if (sourceFile_ && ::fstat(sourceFile_->fd, &status) == 0) fileBytes = static_cast<uint64_t>(status.st_size);
        }
        const ZentrelCommon::MutexLock lock(sourceReadLock_);
        subnodeTreeOwners_.clear();
        chargedMessages_.clear();
        sourceReadCharged_ = 0;
        sourceReadSpent_ = false;
        sourceBytesAtLoad_ = fileBytes;
        sourceShrankSaid_ = false;
        const bool compressed = pstcore::disk::variant<pstcore::ost2013_type>::accepts(db->get_format_version());
        sourceReadBound_ = SourceReadBoundOf(fileBytes, compressed);
        pstcore::root_info root;
        db->get_root_info(root);
        sourceCopyEstimate_ = SourceCopyEstimateOf(fileBytes, root, compressed);
      }
    } catch (const std::exception& e) {
      return failed(kNotAPstSentence, e.what());
    }
  }
  if (cancelable && cancelable->IsCancelled()) return kOperationAborted;

  try {
    const OperationResultCode result = BuildFolderTree(presenter);
    if (result != kOperationSucceeded) return failed(kDamagedSentence, "the file has no top folder");
  } catch (const pstcore::io_error& e) {
    if (!createdNow) return failed(kDamagedSentence, e.what());
    // The new file could not be read back (a failing disk): it goes, and the reason is passed on.
    SetRootFolder(nullptr);
    pstFile_.reset();
    ::unlink(path.c_str());
    throw;
  } catch (const std::exception& e) {
    return failed(kDamagedSentence, e.what());
  }

  if (cancelable && cancelable->IsCancelled()) {
    SetRootFolder(nullptr);
    pstFile_.reset();
    return kOperationAborted;
  }
  if (readOnly_) NoteUnreadableFolders(logger);
  if (!readOnly_) saveLog_ = logger;
  lastSave_ = std::chrono::steady_clock::now();
  SetOpenFlag(true);
  NotifyStoreOpened();
  return kOperationSucceeded;
}

OperationResultCode PSTAssetStore::BuildFolderTree(
    const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter) {
  const boost::shared_ptr<pstcore::db_context>& db = pstFile_->get_db();
  if (!stringEncoding_) stringEncoding_ = ZentrelStringUtilities::GetTextEncoding(1252);
  if (db->get_client_version() != kClientVersionWithoutConverter &&
      db->get_format_version() <= kLastAnsiFormatVersion) {
    db->set_string_converter(stringEncoding_);
  }
  if (presenter) presenter->PostMessage(L"Loading Folders ...");

  // A file Open made has its store's name and identity on the disk since before it was named.
  boost::unique_lock<boost::recursive_mutex> folderGuard(FolderLock());
  ownOutputFile_ = CarriesOwnFileMark(*pstFile_);
  recordKey_ = StoreRecordKey(*pstFile_);
  passwordProtected_ = PasswordProtected(*pstFile_);

  boost::shared_ptr<pstcore::folder> top = TopFolder(*pstFile_);
  if (!top) return kOperationFailed;

  takenFolders_.clear();
  ClearEntriesNotTaken();
  takenFolders_.insert(top->get_id());
  const boost::shared_ptr<PSTAssetStore> self = boost::static_pointer_cast<PSTAssetStore>(shared_from_this());
  const auto storeRoot = boost::make_shared<PSTAssetFolder>(top, self, nullptr, L"Store Root");
  storeRoot->UpdateUnitCount();
  if (storeRoot->GetUnitCount() < 1) {
    SetRootFolder(storeRoot);
    return kOperationSucceeded;
  }
  // The top folder holds items: it becomes a child of a root without items, so that they stay
  // reachable as a folder of their own. It is still the store's top: a copy puts its items, and
  // its subfolders, at the top of the copy.
  const auto syntheticRoot = boost::make_shared<PSTAssetFolder>(nullptr, self, nullptr, L"");
  SetRootFolder(syntheticRoot);
  const auto topFolder = boost::make_shared<PSTAssetFolder>(top, self, syntheticRoot, L"");
  topFolder->StandForStoreTop();
  topFolder->UpdateUnitCount();
  syntheticRoot->AddSubFolder(topFolder);
  return kOperationSucceeded;
}

void PSTAssetStore::NoteUnreadableFolders(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  // Every folder's children are read now, so that a folder whose sub-folders cannot be read is
  // named before anything is exported: what it holds is left out.
  for (const boost::shared_ptr<PSTAssetFolder>& folder : TreeFolders(GetRootFolder())) {
    const std::string failure = folder->ReadFailure();
    if (failure.empty() || !logger) continue;
    logger->Log(L"[Error] The folder " + folder->GetFullPath() + L" of " +
                    ZentrelStringUtilities::UTF8ToWString(GetSourcePath()) +
                    L" could not be read whole, and what it holds is left out: " +
                    ZentrelStringUtilities::UTF8ToWString(failure),
                true, true);
  }
}

bool PSTAssetStore::TakeFolderNode(pstcore::node_id id, const std::wstring& path) {
  const boost::unique_lock<boost::recursive_mutex> source(*readLock_);
  if (takenFolders_.insert(id).second) return true;
  NoteEntryNotTaken(path + L" of " + ZentrelStringUtilities::UTF8ToWString(GetSourcePath()) + L": the folder (node " +
                    std::to_wstring(id) + L") is listed again where it was listed before; it is copied once");
  return false;
}

pstcore::node_id PSTAssetStore::TakeSubnodeTree(pstcore::node_id message, pstcore::block_id tree) {
  if (tree == 0 || !pstFile_) return 0;
  {
    const ZentrelCommon::MutexLock lock(sourceReadLock_);
    const auto [at, taken] = subnodeTreeOwners_.try_emplace(tree, message);
    if (taken || at->second == message) return 0;
  }
  pstcore::BBTLEAFENTRY_INFO info;
  try {
    if (pstFile_->get_db()->find_block_info(tree, info) && info.ref_count > 1) return 0;
  } catch (const pstcore::pst_error&) {
    // A block B-tree that cannot be read gives no count: the tree has one owner.
  }
  const ZentrelCommon::MutexLock lock(sourceReadLock_);
  return subnodeTreeOwners_.at(tree);
}

uint64_t PSTAssetStore::SourceReadBoundOf(uint64_t fileBytes, bool compressedBlocks) {
  // A compressed block takes at least one aligned slot on disk and inflates to at most a block's payload.
  using Ost = pstcore::disk::variant<pstcore::ost2013_type>;
  constexpr uint64_t kMostInflation = Ost::max_data_block_payload / Ost::block_alignment + 1;
  const uint64_t held = compressedBlocks ? fileBytes * kMostInflation : fileBytes;
  return held * kSourceReadFactor + kSourceReadFloor;
}

bool PSTAssetStore::ChargeSourceRead(pstcore::node_id message, uint64_t bytes) {
  const ZentrelCommon::MutexLock lock(sourceReadLock_);
  if (sourceReadSpent_) return false;
  if (chargedMessages_.count(message) != 0) return true;
  if (sourceReadBound_ != 0 && bytes > sourceReadBound_ - sourceReadCharged_) {
    sourceReadSpent_ = true;
    return false;
  }
  chargedMessages_.insert(message);
  sourceReadCharged_ += bytes;
  return true;
}

void PSTAssetStore::NoteIfSourceShrank(ZentrelCommon::ILogger* logger) {
  struct stat status {};
  {
    const ZentrelCommon::MutexLock lock(readersLock_);
    if (!readOnly_ || !sourceFile_ || ::fstat(sourceFile_->fd, &status) != 0) return;
  }
  const auto now = static_cast<uint64_t>(status.st_size);
  uint64_t atLoad = 0;
  {
    const ZentrelCommon::MutexLock lock(sourceReadLock_);
    if (sourceShrankSaid_ || now >= sourceBytesAtLoad_) return;
    sourceShrankSaid_ = true;
    atLoad = sourceBytesAtLoad_;
  }
  if (logger) {
    logger->Log(L"[Warning] The PST file " + ZentrelStringUtilities::UTF8ToWString(GetSourcePath()) +
                    L" changed while it was exported: it held " + std::to_wstring(atLoad) +
                    L" bytes when the source was loaded and holds " + std::to_wstring(now) +
                    L" now; what it held past its new end cannot be read, and the items stored there are left out.",
                true, true);
  }
}

uint64_t PSTAssetStore::SourceCopyEstimate() const {
  const ZentrelCommon::MutexLock lock(sourceReadLock_);
  return sourceCopyEstimate_;
}

uint64_t PSTAssetStore::SourceCopyEstimateOf(uint64_t fileBytes, const pstcore::root_info& root,
                                             bool compressedBlocks) {
  uint64_t used = fileBytes;
  if (root.amap_valid == pstcore::disk::amap_valid && root.file_eof <= fileBytes && root.amap_free < root.file_eof) {
    used = root.file_eof - root.amap_free;
  }
  const uint64_t copied = compressedBlocks ? used * 2 : used;
  return copied + copied / 8;
}

uint64_t PSTAssetStore::RoomToKeep() const {
  const uint64_t room = (saveBytes_ != 0 ? saveBytes_ : kSaveBytes) * 3 / 2;
  if (copyOfUnknownSize_ || expectedCopyBytes_ == 0) return room;
  uint64_t written = 0;
  if (pstFile_ && !readOnly_) {
    const uint64_t used = pstFile_->get_db()->used_size();
    written = used > usedAtOpen_ ? used - usedAtOpen_ : 0;
  }
  return std::min(room, expectedCopyBytes_ - std::min(expectedCopyBytes_, written));
}

void PSTAssetStore::ExpectCopyOf(const boost::shared_ptr<IAssetStore>& source) {
  const auto pst = boost::dynamic_pointer_cast<PSTAssetStore>(source);
  const uint64_t bytes = pst ? pst->SourceCopyEstimate() : 0;
  if (bytes == 0) {
    copyOfUnknownSize_ = true;
    return;
  }
  expectedCopyBytes_ += bytes;
}

uint64_t PSTAssetStore::SourceReadBound() const {
  const ZentrelCommon::MutexLock lock(sourceReadLock_);
  return sourceReadBound_;
}

uint64_t PSTAssetStore::SourceReadCharged() const {
  const ZentrelCommon::MutexLock lock(sourceReadLock_);
  return sourceReadCharged_;
}

void PSTAssetStore::SetSourceReadBound(uint64_t bytes) {
  const ZentrelCommon::MutexLock lock(sourceReadLock_);
  sourceReadBound_ = bytes;
}

PSTAssetStore::UnreachedMessages PSTAssetStore::FindUnreachedMessages() {
  UnreachedMessages unreached;
  if (!pstFile_) return unreached;
  // The folders of the tree, loaded first: loading takes the read lock on its own.
  std::vector<boost::shared_ptr<pstcore::folder>> treeFolders;
  for (const boost::shared_ptr<PSTAssetFolder>& folder : TreeFolders(GetRootFolder())) {
    if (folder->GetPSTFolder()) treeFolders.push_back(folder->GetPSTFolder());
  }
  const boost::unique_lock<boost::recursive_mutex> source(*readLock_);
  std::unordered_set<pstcore::node_id> inTree;
  std::unordered_set<pstcore::node_id> listed;
  for (const boost::shared_ptr<pstcore::folder>& folder : treeFolders) {
    inTree.insert(folder->get_id());
    try {
      // Read aside, so that the folder does not keep the table.
      const pstcore::table contents(
          pstFile_->get_db()->lookup_node((folder->get_id() & ~pstcore::nid_type_mask) | kContentsTableNidType));
      for (uint64_t row = 0, rows = contents->size(); row < rows; ++row) listed.insert(contents->get_row_id(row));
    } catch (const pstcore::pst_error&) {
      // A folder whose list of messages cannot be read is named as such when it is exported; its
      // messages count as not reached here.
    }
  }
  // By the folder that holds them, in the order of their node ids.
  std::map<pstcore::node_id, uint64_t> byFolder;
  try {
    const boost::shared_ptr<pstcore::nbt_page> nbt = pstFile_->get_db()->read_nbt_root();
    const auto end = pstcore::make_btree_iterator(nbt, true);
    for (auto it = pstcore::make_btree_iterator(nbt, false); !(it == end); ++it) {
      if ((it.key() & pstcore::nid_type_mask) != pstcore::nid_type_normal_message || listed.count(it.key()) != 0) {
        continue;
      }
      ++unreached.count;
      ++byFolder[it.value().parent_nid];
    }
  } catch (const pstcore::pst_error& e) {
    unreached.failure = e.what();
  }
  for (const auto& [folder, count] : byFolder) {
    std::wstring place = FolderPathInFile(*pstFile_, folder);
    if (inTree.count(folder) != 0) place += L" (not in its list of messages)";
    unreached.folders.emplace_back(std::move(place), count);
  }
  return unreached;
}

OperationResultCode PSTAssetStore::Close(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                         const boost::shared_ptr<void>& handle) {
  boost::unique_lock<boost::recursive_timed_mutex> stateGuard(StateLock());
  if (IsOpen()) {
    if (presenter) presenter->PostMessage(L"Closing PST Store.");
    if (pstFile_ && !readOnly_) {
      // The last save gives back the room at the end of the file, whether or not one is owed.
      try {
        if (saveOwed_ || !unsavedFolders_.empty()) {
          CommitFile(true);
        } else {
          pstFile_->get_db()->give_back_room();
        }
      } catch (const std::exception& e) {
        ZT_DIAGNOSTIC_ERROR("%s ERROR: PSTAssetStore::Close - %s: the last save failed: %s\n", GetSourcePath().c_str(),
                            e.what());
      }
    }
    std::vector<boost::shared_ptr<pstcore::pst>> readers;
    {
      const ZentrelCommon::MutexLock lock(readersLock_);
      readers.swap(readers_);
      takesReaders_ = false;
      sourceFile_.reset();
    }
    readers.clear();
    unsavedRows_.clear();
    unsavedRowsNoted_.clear();
    unsavedFolders_.clear();
    pstFile_.reset();
    LetGoOfLog();
    saveLog_.reset();
    AssetStoreBase::Close(presenter, handle);
  }
  return kOperationSucceeded;
}

boost::shared_ptr<pstcore::pst> PSTAssetStore::TakeReader() {
  if (!pstFile_ || !readOnly_) return nullptr;
  {
    const ZentrelCommon::MutexLock lock(readersLock_);
    takesReaders_ = true;
    if (!readers_.empty()) {
      boost::shared_ptr<pstcore::pst> reader = std::move(readers_.back());
      readers_.pop_back();
      return reader;
    }
  }
  const boost::shared_ptr<pstcore::db_context> db = OpenDatabase(GetSourcePath(), true);
  if (!db) return nullptr;
  db->set_string_converter(pstFile_->get_db()->get_string_converter());
  return boost::make_shared<pstcore::pst>(db);
}

void PSTAssetStore::GiveBackReader(boost::shared_ptr<pstcore::pst> reader) {
  if (!reader) return;
  // Each item's lookups bring pages of the file's B-trees into the reader's memory; let go of them
  // now and then, or a large file would be held whole by the end. The caller is the reader's only
  // user here.
  if (readerUses_.fetch_add(1, std::memory_order_relaxed) % kReaderUsesBetweenLetGo == 0) {
    reader->get_db()->let_go_read_pages();
  }
  {
    const ZentrelCommon::MutexLock lock(readersLock_);
    if (takesReaders_) {
      readers_.push_back(std::move(reader));
      return;
    }
  }
  // Closed meanwhile: the database is let go here, outside the lock.
  reader.reset();
}

void PSTAssetStore::NoteCopiedItem(const std::vector<uint8_t>& sourceKey, pstcore::node_id source,
                                   pstcore::node_id copy, bool list) {
  copies_[sourceKey][source] = copy;
  if (list) listsToRepoint_.push_back({sourceKey, copy, true});
  const auto waiting = waitingLists_.find(sourceKey);
  if (waiting == waitingLists_.end()) return;
  const auto lists = waiting->second.find(source);
  if (lists == waiting->second.end()) return;
  for (const pstcore::node_id waitingList : lists->second) listsToRepoint_.push_back({sourceKey, waitingList, false});
  waiting->second.erase(lists);
}

void PSTAssetStore::RepointCopiedLists(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (listsToRepoint_.empty() || !pstFile_) return;
  std::vector<ListToRepoint> lists;
  lists.swap(listsToRepoint_);
  // A list two of whose members had their copies recorded since is looked at once.
  std::sort(lists.begin(), lists.end());
  lists.erase(std::unique(lists.begin(), lists.end()), lists.end());
  const boost::shared_ptr<pstcore::db_context>& db = pstFile_->get_db();
  for (const ListToRepoint& at : lists) {
    const auto& copied = copies_[at.sourceKey];
    try {
      const boost::shared_ptr<pstcore::message> list = pstcore::MakeMessageObject(db->lookup_node(at.list), {});
      const pstcore::repointed_members result =
          pstcore::RepointListMembers(*list, *pstFile_, at.sourceKey, recordKey_, [&copied](pstcore::node_id node) {
            const auto found = copied.find(node);
            return found == copied.end() ? pstcore::node_id{0} : found->second;
          });
      if (result.changed != 0) list->get_node()->save();
      // The nodes a list waits for only become fewer: those of its first look stay recorded.
      if (!at.isNew) continue;
      for (const pstcore::node_id node : result.missing) waitingLists_[at.sourceKey][node].push_back(at.list);
    } catch (const pstcore::pst_error& e) {
      if (logger) {
        logger->Log(L"The members of the distribution list copied as message node " + std::to_wstring(at.list) +
                        L" could not be read (" + ZentrelStringUtilities::UTF8ToWString(e.what()) +
                        L"): they still name the contacts of its source file.",
                    true, true);
      }
    }
  }
}

bool PSTAssetStore::SupportsFolderType(int32_t) const { return true; }

OperationResultCode PSTAssetStore::GetDefaultFolderMutable(
    AssetType assetType, bool create, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger, boost::shared_ptr<IAssetFolderMutable>& out) {
  struct DefaultFolder {
    AssetType assetType;
    const wchar_t* name;
    AssetFolderType folderType;
  };
  static constexpr DefaultFolder kDefaultFolders[] = {
      {kAssetEmail, L"Inbox", kFolderMail},
      {kAssetContact, L"Contacts", kFolderContacts},
      {kAssetCalendarEvent, L"Calendar", kFolderCalendar},
      {kAssetTask, L"Task", kFolderTasks},
      {kAssetNote, L"Note", kFolderNotes},
      {kAssetJournalEntry, L"Journal", kFolderJournal},
  };
  boost::unique_lock<boost::recursive_mutex> folderGuard(FolderLock());
  const auto found = std::find_if(std::begin(kDefaultFolders), std::end(kDefaultFolders),
                                  [assetType](const DefaultFolder& d) { return d.assetType == assetType; });
  if (found == std::end(kDefaultFolders)) return out ? kOperationSucceeded : kOperationFailed;
  const boost::shared_ptr<IAssetFolderMutable> root = GetRootFolderMutable();
  if (!root) {
    out.reset();
    return kOperationFailed;
  }
  if (create) {
    root->CreateSubFolder(found->name, found->folderType, "TBD-UID", cancelable, logger, out);
  } else {
    out = root->GetSubFolderMutable(found->name);
  }
  return out ? kOperationSucceeded : kOperationFailed;
}

OperationResultCode PSTAssetStore::PrepareFolders(const std::set<std::string>&,
                                                  const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                  const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  return kOperationSucceeded;
}

bool PSTAssetStore::IsUnicode() const {
  return pstFile_ && pstFile_->get_db()->get_format_version() > kLastAnsiFormatVersion;
}

boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> PSTAssetStore::GetStringEncoding() const {
  return stringEncoding_;
}

OperationResultCode PSTAssetStore::SetStringEncoding(
    const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& encoding) {
  boost::unique_lock<boost::recursive_timed_mutex> stateGuard(StateLock());
  if (IsOpen()) return kOperationFailed;
  stringEncoding_ = encoding;
  return kOperationSucceeded;
}

boost::shared_ptr<pstcore::db_context> PSTAssetStore::OpenDatabase(const std::string& path, bool readOnly) {
  if (!readOnly) {
    // The file Open made is written through the descriptor it was made with, not the path again;
    // a file that was there already is opened as the file layer opens a path. Its identity is kept
    // from the descriptor written to.
    // The database the making kept open to give the file its first room goes on as the file's.
    struct stat status {};
    if (madeDatabase_) {
      if (::fstat(madeFile_->fd, &status) == 0) writtenFile_ = std::make_pair(status.st_dev, status.st_ino);
      return madeDatabase_;
    }
    const int fd = madeFile_ ? ::fcntl(madeFile_->fd, F_DUPFD_CLOEXEC, 0) : ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw pstcore::io_error("fopen", path, errno);
    auto opened = boost::make_shared<pstcore::file>(fd, path, false);
    if (::fstat(fd, &status) == 0) writtenFile_ = std::make_pair(status.st_dev, status.st_ino);
    return pstcore::open_database(opened);
  }
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> source;
  {
    const ZentrelCommon::MutexLock lock(readersLock_);
    source = sourceFile_;
  }
  if (!source) throw pstcore::io_error("fopen", path, EBADF);
  const int fd = ::fcntl(source->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw pstcore::io_error("fopen", path, errno);
  return pstcore::open_database(boost::make_shared<pstcore::file>(fd, path, true));
}

boost::shared_ptr<pstcore::file> PSTAssetStore::NewFileWriter(int, const std::string&) { return nullptr; }

uint64_t PSTAssetStore::UsedFileBytes() const {
  // The room kept at the end of a file open for writing is not its content.
  if (pstFile_ && !readOnly_) return pstFile_->get_db()->used_size();
  return fs::file_size(GetSourcePath());
}

bool PSTAssetStore::IsFull() const { return maxFileBytes_ != 0 && UsedFileBytes() >= maxFileBytes_; }

bool PSTAssetStore::WouldOverflow(uint64_t itemBytes) const {
  if (maxFileBytes_ == 0 || messagesWritten_ == 0) return false;
  return UsedFileBytes() + bytesSinceSave_ + itemBytes > maxFileBytes_;
}

void PSTAssetStore::NoteItemWritten(uint64_t itemBytes) {
  NoteUnsavedWork();
  ++messagesWritten_;
  bytesSinceSave_ += itemBytes;
}

void PSTAssetStore::NoteUnsavedRow(const boost::shared_ptr<pstcore::folder>& parent) {
  NoteUnsavedWork();
  if (unsavedRowsNoted_.insert(parent.get()).second) unsavedRows_.push_back(parent);
}

void PSTAssetStore::NoteUnsavedFolder(const boost::shared_ptr<pstcore::folder>& folder) {
  NoteUnsavedWork();
  unsavedFolders_.emplace(folder->get_id(), folder);
}

void PSTAssetStore::NoteSaveOwed() {
  NoteUnsavedWork();
  saveOwed_ = true;
}

void PSTAssetStore::NoteUnsavedWork() {
  unsavedWork_ = true;
  if (logHeld_ || !saveLog_) return;
  logHeld_ = true;
  saveLog_->BeginUnsaved(this);
}

void PSTAssetStore::Leave() {
  if (!pstFile_ || readOnly_) return;
  if (unsavedWork_) CommitFile();
  left_ = true;
}

void PSTAssetStore::LetGoOfLog() {
  if (!logHeld_) return;
  logHeld_ = false;
  if (saveLog_) saveLog_->EndUnsaved(this);
}

void PSTAssetStore::SaveFolder(pstcore::folder& folder) {
  pstcore::save_folder(folder, pstcore::parent_row::unsaved);
  unsavedFolders_.erase(folder.get_id());
  // Saved, the folder's tables are let go (its own hierarchy table, with the rows of the subfolders
  // made so far, among them), to be opened again when the folder is written to or given a
  // subfolder again: an export of many folders holds none of the ended ones' tables.
  folder.contents_table_handle().reset();
  folder.associated_contents_table_handle().reset();
  folder.hierarchy_table_handle().reset();
  if (const boost::shared_ptr<pstcore::folder>& parent = folder.get_parent()) NoteUnsavedRow(parent);
}

void PSTAssetStore::CommitFile(bool last) {
  const std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  try {
    // The folders not ended yet, made since the last commit: saved before the rows that name them.
    while (!unsavedFolders_.empty()) SaveFolder(*unsavedFolders_.begin()->second);
    for (const boost::shared_ptr<pstcore::folder>& parent : unsavedRows_) parent->get_hierarchy_table()->save();
    // The bounds of the saves may have changed since the file was opened.
    if (!last) pstFile_->get_db()->keep_room(RoomToKeep(), maxFileBytes_);
    FlushOutputFile(*pstFile_, last);
  } catch (...) {
    // The lines held for this save go to the log as they are, before those that tell of the failure.
    LetGoOfLog();
    throw;
  }
  unsavedRows_.clear();
  unsavedRowsNoted_.clear();
  NoteSaved(begun);
  unsavedWork_ = false;
  left_ = false;
  if (saveLog_) {
    logHeld_ = false;
    saveLog_->LogSaved(this, L"Saved to disk: " + ZentrelStringUtilities::UTF8ToWString(GetSourcePath()) +
                                 L" holds the " + std::to_wstring(messagesWritten_) +
                                 (messagesWritten_ == 1 ? L" item" : L" items") + L" this export wrote into it.");
  }
}

void PSTAssetStore::NoteSaved(std::chrono::steady_clock::time_point begun) {
  bytesSinceSave_ = 0;
  saveOwed_ = false;
  // A cut loses what was written since the last save began (nothing is written while it runs).
  lastSave_ = begun;
  lastSaveTook_ = std::chrono::steady_clock::now() - begun;
}

bool PSTAssetStore::SaveDue() const {
  // The next save is to end within the interval of the last one's beginning: it is begun as
  // much ahead as the last one took.
  return left_ || bytesSinceSave_ >= saveBytes_ ||
         std::chrono::steady_clock::now() - lastSave_ + lastSaveTook_ >= saveInterval_;
}

std::shared_ptr<const ZTFileSystem::OpenDescriptor> PSTAssetStore::CreateFromTemplate(const std::string& path,
                                                                                      uint64_t room, uint64_t mostEnd) {
  return CreateFromTemplate(path, room, mostEnd, FileMaking{});
}

std::shared_ptr<const ZTFileSystem::OpenDescriptor> PSTAssetStore::CreateFromTemplate(const std::string& path,
                                                                                      uint64_t room, uint64_t mostEnd,
                                                                                      const FileMaking& making) {
  const fs::path target(path);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string name = target.filename().string();
  const auto refusal = [&](const char* doing) {
    return std::system_error(errno, std::generic_category(), std::string(doing) + " the new PST file " + path);
  };
  // The folder is opened once (or taken as the making holds it open), and the file made, named and
  // made lasting in it through this descriptor: a folder renamed or replaced meanwhile cannot send
  // a step elsewhere. The folder that holds an output file is one this program made: a link in its
  // place (O_NOFOLLOW) means it was replaced, and nothing is made through it. Not O_PATH: the
  // folder is synchronised through it.
  const int dirFd = making.folder >= 0 ? ::fcntl(making.folder, F_DUPFD_CLOEXEC, 0)
                                       : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) throw refusal("creating");
  const ZTFileSystem::OpenDescriptor dir(dirFd);

  // A file with no name in the folder, so that a process cut off before the end leaves nothing.
  // It takes its name through /proc (linkat with AT_EMPTY_PATH asks for a privilege); a file
  // system that cannot make such a file, or a system without /proc, is known before anything is
  // written, and the file is made under a temporary name of its own instead.
  int fd = making.named ? -1 : ::openat(dir.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd < 0 && !making.named && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw refusal("creating");
  std::string unnamedLink;
  if (fd >= 0) {
    unnamedLink = "/proc/self/fd/" + std::to_string(fd);
    struct stat linked {
    }, made{};
    if (::stat(unnamedLink.c_str(), &linked) != 0 || ::fstat(fd, &made) != 0 || linked.st_dev != made.st_dev ||
        linked.st_ino != made.st_ino) {
      ::close(fd);
      fd = -1;
    }
  }
  // O_EXCL with O_CREAT refuses any existing entry, a symbolic link (dangling or not) included.
  std::string temporary;
  boost::shared_ptr<NewFile> opened;
  boost::shared_ptr<pstcore::db_context> db;
  std::random_device random;
  for (int tries = 0; fd < 0; ++tries) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    temporary = "." + name + ".partial-" + suffix;
    fd = ::openat(dir.fd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || tries == 8)) throw refusal("creating");
  }
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  try {
    ZTDataLock<ZTDataStreamIn> source(MakeTemplateDecompressor(MakeTemplateContainer(), kUnknownDataSize));
    // Expanded whole first (a few hundred KB), then written in one call rather than page by page.
    constexpr size_t kStep = 256 * 1024;
    std::vector<unsigned char> bytes;
    for (size_t got = kStep; got != 0;) {
      const size_t filled = bytes.size();
      bytes.resize(filled + kStep);
      got = source.Read(bytes.data() + filled, kStep);
      bytes.resize(filled + got);
    }
    WriteAll(fd, path, bytes.data(), bytes.size());
    if (room != 0 || making.storeName) {
      // The store's name and identity and the first room, committed as any save's, before the
      // file has its name.
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) throw refusal("writing");
      boost::shared_ptr<pstcore::file> writer = making.writer ? making.writer(own, path) : nullptr;
      if (!writer) writer = opened = boost::make_shared<NewFile>(own, path);
      db = pstcore::open_database(writer);
      if (!db) throw std::runtime_error("the PST template is not a PST file");
      if (making.storeName) {
        pstcore::pst store(db);
        pstcore::property_bag& bag = store.get_property_bag();
        pstcore::WriteWideStringProperty(bag, kDisplayName, *making.storeName);
        GiveOwnIdentity(store);
        bag.get_node()->save();
        store.get_name_map().save();
      }
      if (room != 0) db->keep_room(room, mostEnd);
      db->commit(true);
    }
    // Whole on the disk before it has the name: a power loss cannot leave a named file of zeros.
    if (::fsync(fd) != 0) throw refusal("writing");
    if (making.beforeName) making.beforeName();
    // The name only if nothing has it.
    if (temporary.empty()) {
      if (::linkat(AT_FDCWD, unnamedLink.c_str(), dir.fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        throw refusal("creating");
      }
    } else if (::renameat2(dir.fd, temporary.c_str(), dir.fd, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) throw refusal("creating");
      // A file system that cannot rename without replacing: a second link, which refuses a name in
      // use too.
      if (::linkat(dir.fd, temporary.c_str(), dir.fd, name.c_str(), 0) != 0) throw refusal("creating");
      ::unlinkat(dir.fd, temporary.c_str(), 0);
    }
  } catch (...) {
    // A file made under a name is this call's own (made exclusively): a part of the template is no
    // PST file. One with no name goes with its descriptor.
    if (!temporary.empty()) ::unlinkat(dir.fd, temporary.c_str(), 0);
    throw;
  }
  // The name on the disk too; a folder that cannot be synchronised keeps it in memory until the
  // system writes it.
  ::fsync(dir.fd);
  if (opened) opened->Named();
  if (making.database != nullptr) *making.database = db;
  auto made = std::make_shared<const ZTFileSystem::OpenDescriptor>(closer.fd);
  closer.fd = -1;
  return made;
}

std::vector<std::wstring> DescribeUnreachedMessages(const PSTAssetStore::UnreachedMessages& unreached,
                                                    const std::string& path, const std::wstring& done) {
  std::vector<std::wstring> lines;
  const std::wstring file = ZentrelStringUtilities::UTF8ToWString(path);
  if (unreached.count != 0) {
    std::wstring line =
        std::to_wstring(unreached.count) +
        (unreached.count == 1 ? L" message of the file " + file + L" is" : L" messages of the file " + file + L" are") +
        L" in folders that were not " + done + L":";
    for (size_t i = 0; i < unreached.folders.size(); ++i) {
      line += (i == 0 ? L" " : L", ") + unreached.folders[i].first + L" (" +
              std::to_wstring(unreached.folders[i].second) + L")";
    }
    lines.push_back(std::move(line));
  }
  if (!unreached.failure.empty()) {
    lines.push_back(L"The messages of the file " + file + L" could not all be counted against what was " + done +
                    L": " + ZentrelStringUtilities::UTF8ToWString(unreached.failure));
  }
  return lines;
}

}  // namespace ZentrelMIMEEngineCommon
