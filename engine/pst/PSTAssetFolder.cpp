#include "engine/pst/PSTAssetFolder.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/thread/lock_types.hpp>
#include <stdexcept>
#include <vector>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/pst/PSTAssetFolderIterator.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/messaging/folder_copy.h"
#include "pst/messaging/folder_messages.h"
#include "pst/messaging/subfolder.h"
#include "pst/ndb/exceptions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

constexpr pstcore::prop_tag kDisplayName = 0x3001001F;     // PidTagDisplayName
constexpr pstcore::prop_tag kContainerClass = 0x3613001F;  // PidTagContainerClass
constexpr pstcore::prop_tag kContentCount = 0x36020003;    // PidTagContentCount
// The properties of a client's state of synchronisation with a server ([MS-OXCFXICS]: the sets of
// ids and change numbers given, seen and read), which an OST keeps among a folder's associated
// messages: MetaTagIdsetGiven, MetaTagCnsetSeen, MetaTagCnsetSeenFAI, MetaTagCnsetRead.
constexpr pstcore::prop_id kSynchronisationStateIds[] = {0x4017, 0x6796, 0x67DA, 0x67D2};
// The client version of the files made from this application's empty PST, whose folders of
// tasks, notes and journal entries are kept out of the folder tree.
constexpr unsigned short kClientVersionHidingFolders = 19;

struct ContainerClass {
  const wchar_t* name;
  AssetFolderType type;
};
// In the order of the lookup: the first match wins, and a type's first class is the one written.
constexpr ContainerClass kContainerClasses[] = {
    {L"IPF.Note", kFolderMail},        {L"IPF.Imap", kFolderMail},       {L"IPF.Appointment", kFolderCalendar},
    {L"IPF.Contact", kFolderContacts}, {L"IPF.Journal", kFolderJournal}, {L"IPF.StickyNote", kFolderNotes},
    {L"IPF.Task", kFolderTasks},
};

std::wstring FolderName(const boost::shared_ptr<pstcore::folder>& folder, const std::wstring& name,
                        const boost::shared_ptr<PSTAssetStore>& store) {
  if (!name.empty()) return name;
  boost::unique_lock<boost::recursive_mutex> source;
  if (store) source = boost::unique_lock<boost::recursive_mutex>(*store->GetReadLock());
  if (folder && folder->get_property_bag().prop_exists(kDisplayName)) {
    return pstcore::const_property_object::read_prop_wstring(folder->get_property_bag(), kDisplayName);
  }
  return L"-- No Name --";
}

// The names of the folders from `folder` up to the top of its tree, which is no level: a root, or
// a folder that stands for its store's top.
std::vector<std::wstring> PlaceOf(const IAssetFolder& folder) {
  std::vector<std::wstring> names;
  if (folder.GetFolderType() == kFolderStoreRoot || !folder.GetParentFolder()) return names;
  names.push_back(folder.GetName());
  for (boost::shared_ptr<IAssetFolder> at = folder.GetParentFolder();
       at && at->GetFolderType() != kFolderStoreRoot && at->GetParentFolder(); at = at->GetParentFolder()) {
    names.push_back(at->GetName());
  }
  return names;
}

bool HiddenInOwnFiles(AssetFolderType type) {
  return type == kFolderTasks || type == kFolderNotes || type == kFolderJournal;
}

// Whether a folder holds nothing: no items and no subfolders.
bool Empty(const PSTAssetFolder& folder) {
  if (folder.GetUnitCount() != 0) return false;
  const auto source = folder.LockSource();
  const pstcore::subfolder_range children = pstcore::get_subfolders(folder.GetPSTFolder());
  return children.begin() == children.end();
}

}  // namespace

AssetFolderType FolderTypeOfContainerClass(const std::wstring& containerClass) {
  for (const ContainerClass& c : kContainerClasses) {
    if (containerClass == c.name) return c.type;
  }
  return static_cast<AssetFolderType>(0);
}

std::wstring ContainerClassOfFolderType(AssetFolderType type) {
  for (const ContainerClass& c : kContainerClasses) {
    if (c.type == type) return c.name;
  }
  return std::wstring();
}

void FlushOutputFile(pstcore::pst& file, bool last) {
  if (file.has_property_bag()) file.get_property_bag().get_node()->save();
  if (file.name_map()) file.name_map()->save();
  if (last) {
    file.get_db()->give_back_room();
  } else {
    file.get_db()->commit(true);
  }
}

PSTAssetFolder::PSTAssetFolder(const boost::shared_ptr<pstcore::folder>& folder,
                               const boost::shared_ptr<PSTAssetStore>& store,
                               const boost::shared_ptr<IAssetFolder>& parent, const std::wstring& name)
    : AssetFolderBase(FolderName(folder, name, store), "", store, parent, 0),
      pstFolder_(folder),
      nodeId_(folder ? folder->get_id() : 0),
      readLock_(store ? store->GetReadLock() : boost::make_shared<boost::recursive_mutex>()) {
  const auto source = LockSource();
  if (pstFolder_ && pstFolder_->get_property_bag().prop_exists(kContainerClass)) {
    const AssetFolderType type = FolderTypeOfContainerClass(
        pstcore::const_property_object::read_prop_wstring(pstFolder_->get_property_bag(), kContainerClass));
    if (type != 0) SetFolderType(type);
  }
}

PSTAssetFolder::~PSTAssetFolder() {
  const auto lock = LockSource();
  pstFolder_.reset();
}

boost::unique_lock<boost::recursive_mutex> PSTAssetFolder::LockSource() const {
  return boost::unique_lock<boost::recursive_mutex>(*readLock_);
}

boost::shared_ptr<IAssetIterator> PSTAssetFolder::GetAssetIterator(
    AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (iteratorType != kIterateAll) return nullptr;
  return boost::make_shared<PSTAssetFolderIterator>(presenter, cancelable, logger,
                                                    boost::static_pointer_cast<PSTAssetFolder>(shared_from_this()));
}

boost::shared_ptr<PSTAssetStore> PSTAssetFolder::LockStore() const {
  return boost::dynamic_pointer_cast<PSTAssetStore>(GetAssetStore());
}

OperationResultCode PSTAssetFolder::UpdateUnitCount() {
  boost::unique_lock<boost::recursive_mutex> guard(FolderLock());
  const auto source = LockSource();
  int64_t count = 0;
  try {
    const boost::shared_ptr<pstcore::folder>& pstFolder = GetPSTFolder();
    if (pstFolder && pstFolder->get_property_bag().prop_exists(kContentCount)) {
      count = static_cast<int32_t>(pstFolder->get_property_bag().get_value_4(kContentCount));
    }
    if (pstFolder) count += static_cast<int64_t>(CopiedAssociatedItems());
  } catch (const std::exception& e) {
    LogReadFailure("UpdateUnitCount", e.what());
    SetUnitCount(0);
    return kOperationFailed;
  }
  SetUnitCount(count);
  return kOperationSucceeded;
}

OperationResultCode PSTAssetFolder::LoadSubFolders() {
  boost::unique_lock<boost::recursive_mutex> guard(FolderLock());
  if (SubFoldersLoaded()) return kOperationSucceeded;
  // Children load on first use, long after the store's Open: a damaged file must not throw out of
  // every accessor that lists them.
  try {
    return ReadSubFolders();
  } catch (const std::exception& e) {
    LogReadFailure("LoadSubFolders", e.what());
  }
  return kOperationFailed;
}

std::string PSTAssetFolder::ReadFailure() const {
  boost::unique_lock<boost::recursive_mutex> guard(FolderLock());
  return readFailure_ ? *readFailure_ : std::string();
}

void PSTAssetFolder::LogReadFailure(const char* operation, const char* what) {
  readFailure_ = std::make_unique<const std::string>(what);
  ZT_DIAGNOSTIC_ERROR("%s ERROR: PSTAssetFolder::%s - reading folder %s failed: %s\n", operation,
                      ZentrelStringUtilities::WStringToUTF8(GetName()).c_str(), what);
}

OperationResultCode PSTAssetFolder::ReadSubFolders() {
  if (const boost::shared_ptr<pstcore::folder> pstFolder = GetPSTFolder()) {
    const boost::shared_ptr<PSTAssetStore> store = LockStore();
    if (!store) return kOperationFailed;
    const bool hideSome =
        store->IsOwnOutputFile() && pstFolder->get_db()->get_client_version() == kClientVersionHidingFolders;
    const boost::shared_ptr<IAssetFolder> self = boost::static_pointer_cast<IAssetFolder>(shared_from_this());
    // The children join only once all of them could be read, so that a failed walk leaves nothing
    // behind for the next one to add twice.
    // The file is read under its read lock, which is let go before a child takes its own lock.
    std::vector<boost::shared_ptr<pstcore::folder>> found;
    // Folders that are not kept (hidden ones, or all when a child fails) go under the lock too.
    struct ReleaseUnderLock {
      const PSTAssetFolder& folder;
      std::vector<boost::shared_ptr<pstcore::folder>>& found;
      ~ReleaseUnderLock() {
        const auto source = folder.LockSource();
        found.clear();
      }
    } release{*this, found};
    {
      const auto source = LockSource();
      for (const boost::shared_ptr<pstcore::folder> child : pstcore::get_subfolders(pstFolder)) found.push_back(child);
    }
    std::vector<boost::shared_ptr<PSTAssetFolder>> children;
    for (const boost::shared_ptr<pstcore::folder>& child : found) {
      // A damaged file may list a folder above this one among its children: the tree would never
      // end.
      if (IsAncestorOrSelf(child->get_id())) {
        throw std::runtime_error("its list of sub-folders names the folder " + std::to_string(child->get_id()) +
                                 ", which holds it");
      }
      const auto sub = boost::make_shared<PSTAssetFolder>(child, store, self, L"");
      sub->UpdateUnitCount();
      if (hideSome && HiddenInOwnFiles(sub->GetFolderType()) && Empty(*sub)) continue;
      children.push_back(sub);
    }
    // A child whose name a sibling already has is kept, under a UID of its own; a folder the tree
    // holds already (listed twice) is walked where it was listed first.
    for (const auto& child : children) {
      if (store->TakeFolderNode(child->GetPSTFolder()->get_id(), child->GetFullPath())) AddSubFolder(child);
    }
  }
  return AssetFolderBase::LoadSubFolders();
}

bool PSTAssetFolder::IsAncestorOrSelf(pstcore::node_id id) const {
  for (boost::shared_ptr<const IAssetFolder> at = shared_from_this(); at; at = at->GetParentFolder()) {
    const auto folder = boost::dynamic_pointer_cast<const PSTAssetFolder>(at);
    if (folder && folder->nodeId_ != 0 && folder->nodeId_ == id) return true;
  }
  return false;
}

OperationResultCode PSTAssetFolder::CreateSubFolder(const std::wstring& name, AssetFolderType folderType,
                                                    const std::string& uid,
                                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                                    boost::shared_ptr<IAssetFolderMutable>& out) {
  // The name the folder will have in the file, so that an unnamed folder is found again as such.
  const std::wstring fileName = name.empty() ? L"-- NO NAME --" : name;
  out = GetSubFolderMutable(fileName);
  if (out) return kOperationSucceeded;
  const boost::shared_ptr<PSTAssetStore> store = LockStore();
  const boost::shared_ptr<pstcore::folder> pstFolder = store ? GetPSTFolder() : nullptr;
  if (!pstFolder) return kOperationFailed;

  // The parent's table is saved by the store's next commit, once for every folder made or ended
  // under it since the last one: a folder of many small subfolders would save it twice for each.
  // The new folder and its tables are saved once too, by its end or by a commit before it.
  const boost::shared_ptr<pstcore::folder> created =
      pstcore::create_subfolder(pstFolder, fileName, ContainerClassOfFolderType(folderType),
                                pstcore::parent_row::unsaved, pstcore::new_folder::unsaved);
  if (!created) return kOperationFailed;
  store->NoteUnsavedRow(pstFolder);
  store->NoteUnsavedFolder(created);
  const auto child = boost::make_shared<PSTAssetFolder>(
      created, store, boost::static_pointer_cast<IAssetFolder>(shared_from_this()), L"");
  child->UpdateUnitCount();
  AddSubFolder(child);
  out = child;
  return AssetFolderBase::CreateSubFolder(fileName, folderType, uid, cancelable, logger, out);
}

void PSTAssetFolder::EndImport(const boost::shared_ptr<IAssetFolder>& source,
                               const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const boost::shared_ptr<PSTAssetStore> store = LockStore();
  const boost::shared_ptr<pstcore::pst> file = store ? store->GetPSTFile() : nullptr;
  if (file) {
    store->RepointCopiedLists(logger);
    if (const boost::shared_ptr<pstcore::folder>& pstFolder = GetPSTFolder()) store->SaveFolder(*pstFolder);
    if (store->SaveDue()) {
      if (presenter) presenter->PostMessage(L"Writing data to disk.");
      store->CommitFile();
    } else {
      store->NoteSaveOwed();
    }
    LetGoOfPSTFolder(*store);
  }
  AssetFolderBase::EndImport(source, presenter, cancelable, logger);
}

const boost::shared_ptr<pstcore::folder>& PSTAssetFolder::GetPSTFolder() const {
  if (!pstFolder_ && nodeId_ != 0) TakeUpPSTFolder();
  return pstFolder_;
}

void PSTAssetFolder::LetGoOfPSTFolder(PSTAssetStore& store) {
  // A folder is let go of only below another PST folder, so that it is opened again below that one
  // (the folders of the top level of a tree stay).
  const auto parent = boost::dynamic_pointer_cast<PSTAssetFolder>(GetParentFolder());
  if (!pstFolder_ || !parent || parent->nodeId_ == 0) return;
  const auto source = LockSource();
  letGo_ = pstFolder_;
  // The store keeps the folder ended last (and with it the folders above it): the next folder is
  // most often made below it or beside it.
  store.KeepEndedFolder(std::move(pstFolder_));
}

void PSTAssetFolder::TakeUpPSTFolder() const {
  const auto source = LockSource();
  // Up to the first folder whose object is still alive (held by a subfolder's object, or by the
  // store), then each opened again below the one above it: the file never has two objects of one
  // folder at a time. The chain is a list of its own, however deep the tree.
  std::vector<const PSTAssetFolder*> chain{this};
  std::vector<boost::shared_ptr<const PSTAssetFolder>> parents;  // held while the chain is opened
  boost::shared_ptr<pstcore::folder> above;
  for (;;) {
    const PSTAssetFolder& at = *chain.back();
    above = at.pstFolder_ ? at.pstFolder_ : at.letGo_.lock();
    if (above) {
      chain.pop_back();
      break;
    }
    auto parent = boost::dynamic_pointer_cast<const PSTAssetFolder>(at.GetParentFolder());
    if (!parent || parent->nodeId_ == 0) break;
    chain.push_back(parent.get());
    parents.push_back(std::move(parent));
  }
  const boost::shared_ptr<PSTAssetStore> store = LockStore();
  const boost::shared_ptr<pstcore::pst> file = store ? store->GetPSTFile() : nullptr;
  if (!file) return;
  const boost::shared_ptr<pstcore::db_context>& db = file->get_db();
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) {
    // The top of a chain whose parent is gone opens with its own parents from the file.
    boost::shared_ptr<pstcore::folder> opened =
        above ? pstcore::make_shared_folder(db, db->lookup_node((*at)->nodeId_), above)
              : pstcore::open_folder(*file, (*at)->nodeId_);
    (*at)->letGo_ = opened;
    above = std::move(opened);
  }
  pstFolder_ = std::move(above);
}

size_t PSTAssetFolder::CopiedAssociatedItems() const {
  const boost::shared_ptr<PSTAssetStore> store = LockStore();
  const bool ost = store && store->GetStoreType() == kStoreOSTFile;
  size_t count = 0;
  try {
    pstcore::folder& pstFolder = *GetPSTFolder();
    if (!ost) return static_cast<size_t>(pstcore::AssociatedContentsRows(pstFolder));
    for (auto it = pstcore::associated_message_begin(pstFolder), end = pstcore::associated_message_end(pstFolder);
         !(it == end); ++it) {
      count += IsSynchronisationState(*it) ? 0 : 1;
    }
  } catch (const pstcore::key_not_found<unsigned int>&) {
    // A folder without an associated contents table has no associated items.
  } catch (const pstcore::pst_error&) {
    // The folder's items are read all the same: one item in the walk names the associated ones,
    // which cannot be told apart.
    return 1;
  }
  return count;
}

bool PSTAssetFolder::IsSynchronisationState(const boost::shared_ptr<pstcore::message>& message) {
  const pstcore::property_bag& bag = message->get_property_bag();
  for (const pstcore::prop_tag tag : bag.get_prop_list()) {
    for (const pstcore::prop_id state : kSynchronisationStateIds) {
      if (pstcore::get_tag_id(tag) == state) return true;
    }
  }
  return false;
}

FolderFlags PSTAssetFolder::GetFolderFlags() const {
  return AssetFolderBase::GetFolderFlags() | (nodeId_ != 0 ? kFolderFlagKeptWhenEmpty : 0);
}

bool PSTAssetFolder::BeginImport(const boost::shared_ptr<IAssetFolder>& source,
                                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const auto from = boost::dynamic_pointer_cast<PSTAssetFolder>(source);
  if (!sourcePropertiesCopied_ && nodeId_ != 0 && from && from->GetPSTFolder() && MirrorsPlaceOf(*from)) {
    const boost::shared_ptr<PSTAssetStore> store = LockStore();
    const boost::shared_ptr<PSTAssetStore> sourceStore = from->LockStore();
    const boost::shared_ptr<pstcore::pst> file = store ? store->GetPSTFile() : nullptr;
    const boost::shared_ptr<pstcore::pst> sourceFile = sourceStore ? sourceStore->GetPSTFile() : nullptr;
    if (file && sourceFile) {
      const auto lock = from->LockSource();
      pstcore::CopyFolderProperties(*from->GetPSTFolder(), *sourceFile, *GetPSTFolder(), *file);
      sourcePropertiesCopied_ = true;
    }
  }
  return AssetFolderBase::BeginImport(source, presenter, cancelable, logger);
}

bool PSTAssetFolder::MirrorsPlaceOf(const IAssetFolder& source) const {
  const std::vector<std::wstring> mine = PlaceOf(*this);
  const std::vector<std::wstring> theirs = PlaceOf(source);
  return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(), FolderNamesEqual);
}

std::string PSTAssetFolder::MapFileName(const std::string&) {
  throw std::runtime_error("PSTAssetFolder::MapFileName : Not implemented.");
}

bool PSTAssetFolder::ShouldHandleThisFile(const std::string&) {
  throw std::runtime_error("PSTAssetFolder::ShouldHandleThisFile : Not implemented.");
}

}  // namespace ZentrelMIMEEngineCommon
