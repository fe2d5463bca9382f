#include "engine/pst/PSTAssetFolderIterator.h"

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <exception>

#include "Common/CommonLib/StringConversion.h"
#include "engine/framework/AssetQueryResult.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTAssets.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/node.h"

namespace ZentrelMIMEEngineCommon {
namespace {

constexpr pstcore::prop_tag kMessageClass = 0x001A001F;  // PidTagMessageClass

struct ClassPrefix {
  const wchar_t* prefix;
  AssetType type;
};
// In the order of the test: the first prefix the class begins with decides.
constexpr ClassPrefix kClassPrefixes[] = {
    {L"IPM.Note", kAssetEmail},      {L"IPM.Appointment", kAssetCalendarEvent},
    {L"IPM.Contact", kAssetContact}, {L"IPM.Activity", kAssetJournalEntry},
    {L"IPM.StickyNote", kAssetNote}, {L"IPM.Task", kAssetTask},
};

AssetType AssetTypeOfFolder(int32_t folderType) {
  switch (folderType) {
    case kFolderPlain:
    case kFolderMail:
      return kAssetEmail;
    case kFolderCalendar:
      return kAssetCalendarEvent;
    case kFolderContacts:
      return kAssetContact;
    case kFolderJournal:
      return kAssetJournalEntry;
    case kFolderNotes:
      return kAssetNote;
    case kFolderTasks:
      return kAssetTask;
    default:
      return kAssetOtherPSTItem;
  }
}

}  // namespace

AssetType AssetTypeOfPSTMessage(const std::wstring& messageClass, int32_t folderType) {
  for (const ClassPrefix& c : kClassPrefixes) {
    if (messageClass.starts_with(c.prefix)) return c.type;
  }
  return AssetTypeOfFolder(folderType);
}

boost::shared_ptr<IAsset> MakePSTAsset(AssetType type, const boost::weak_ptr<PSTAssetStore>& store,
                                       const boost::shared_ptr<pstcore::message>& message) {
  switch (type) {
    case kAssetEmail:
      return boost::make_shared<PSTEmailAsset>(store, message);
    case kAssetCalendarEvent:
      return boost::make_shared<PSTCalendarAsset>(store, message);
    case kAssetContact:
      return boost::make_shared<PSTContactAsset>(store, message);
    case kAssetJournalEntry:
      return boost::make_shared<PSTJournalAsset>(store, message);
    case kAssetNote:
      return boost::make_shared<PSTNoteAsset>(store, message);
    case kAssetTask:
      return boost::make_shared<PSTTaskAsset>(store, message);
    default:
      return boost::make_shared<GenericPSTAsset>(store, message);
  }
}

PSTAssetFolderIterator::PSTAssetFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                               const boost::shared_ptr<PSTAssetFolder>& folder)
    : presenter_(presenter), cancelable_(cancelable), logger_(logger), folder_(folder) {}

PSTAssetFolderIterator::~PSTAssetFolderIterator() {
  const auto lock = folder_->LockSource();
  messageCursor_.reset();
  messageEnd_.reset();
}

OperationResultCode PSTAssetFolderIterator::Begin() {
  if (begun_) return kOperationSucceeded;
  begun_ = true;
  Increment();
  return kOperationSucceeded;
}

namespace {

constexpr unsigned kRowsBetweenLetGo = 1024;

// The bytes of data of the message's node and of every node below it, as their data trees give
// their sizes, without reading the data. A part that cannot be read ends the count; the message's
// own read then meets it and reports it.
uint64_t DataBytesOf(const pstcore::node& top) {
  uint64_t bytes = 0;
  try {
    VisitMessageNodes(top, [&](pstcore::node_impl& at) { bytes += at.recorded_size(); });
  } catch (const pstcore::pst_error&) {
  }
  return bytes;
}

// The message over its own property context alone, without the subnode tree its record names.
boost::shared_ptr<pstcore::message> WithoutSubnodeTree(const pstcore::message& message) {
  const pstcore::node& n = message.get_node();
  pstcore::NBTLEAFENTRY_INFO own;
  own.nid = n->get_id();
  own.data_bid = n->get_stored_data_id();
  own.parent_nid = n->get_parent_id();
  return pstcore::MakeMessageObject(boost::make_shared<pstcore::node_impl>(n->get_db(), own),
                                    message.get_parent_folder());
}

}  // namespace

void PSTAssetFolderIterator::Increment() {
  try {
    MoveToNextRow();
  } catch (const pstcore::pst_error&) {
    // The walk ends here; a file cut since the load is the likely cause, which is said.
    NoteIfSourceShrank();
    throw;
  }
}

void PSTAssetFolderIterator::NoteIfSourceShrank() const {
  if (const auto store = boost::dynamic_pointer_cast<PSTAssetStore>(folder_->GetAssetStore())) {
    store->NoteIfSourceShrank(logger_.get());
  }
}

void PSTAssetFolderIterator::MoveToNextRow() {
  hasCurrent_ = false;
  // The item that named the associated items that could not be read was the last, as was the one
  // that found the file's bound of reading spent.
  if (!associatedFailure_.empty() || readSpent_) return;
  const boost::shared_ptr<pstcore::folder>& pstFolder = folder_->GetPSTFolder();
  if (!pstFolder) return;
  const auto lock = folder_->LockSource();
  // The pages each item's lookups bring in would otherwise stay for the whole file: a large
  // source would be held in memory by the end. Read again when needed, they cost little.
  if (++rowsSinceLetGo_ == kRowsBetweenLetGo) {
    rowsSinceLetGo_ = 0;
    pstFolder->get_db()->let_go_read_pages();
  }
  if (!messageCursor_) {
    messageCursor_ = pstcore::message_begin(*pstFolder);
    messageEnd_ = pstcore::message_end(*pstFolder);
  } else if (*messageCursor_ == *messageEnd_) {
    return;  // past the last row already: stay at the end
  } else {
    ++*messageCursor_;
  }
  if (*messageCursor_ == *messageEnd_ && !associated_) {
    // The folder's items are done: its associated items follow.
    associated_ = true;
    try {
      messageCursor_ = pstcore::associated_message_begin(*pstFolder);
      messageEnd_ = pstcore::associated_message_end(*pstFolder);
    } catch (const pstcore::key_not_found<unsigned int>&) {
      // A folder without an associated contents table has none.
    } catch (const pstcore::pst_error& e) {
      // A table that cannot be read: the folder's items are all handed out already, and one more
      // fails in the place of its associated items, naming them with the reason.
      associatedFailure_ = e.what();
      hasCurrent_ = true;
      return;
    }
  }
  if (associated_) SkipSynchronisationState();
  hasCurrent_ = !(*messageCursor_ == *messageEnd_);
  if (!hasCurrent_ && leftOut_ != 0 && logger_) {
    logger_->Log(L"Not copied from " + Location() + L": " + std::to_wstring(leftOut_) +
                     L" associated items of the OST file's synchronisation state with its server, which a PST "
                     L"file has no use for.",
                 true, true);
    leftOut_ = 0;
  }
}

void PSTAssetFolderIterator::SkipSynchronisationState() {
  const boost::shared_ptr<PSTAssetStore> store = boost::dynamic_pointer_cast<PSTAssetStore>(folder_->GetAssetStore());
  if (!store || store->GetStoreType() != kStoreOSTFile) return;
  for (; !(*messageCursor_ == *messageEnd_); ++*messageCursor_) {
    try {
      if (!PSTAssetFolder::IsSynchronisationState(**messageCursor_)) return;
    } catch (const pstcore::pst_error&) {
      return;  // a message that cannot be read fails as an item (GetCurrent)
    }
    ++leftOut_;
  }
}

uint32_t PSTAssetFolderIterator::CurrentNodeId() const {
  pstcore::folder& pstFolder = *folder_->GetPSTFolder();
  return (associated_ ? pstcore::AssociatedContentsTableLazy(pstFolder) : pstcore::ContentsTableLazy(pstFolder))
      ->get_row_id(messageCursor_->get_row());
}

std::wstring PSTAssetFolderIterator::Location() const {
  const boost::shared_ptr<IAssetStore> store = folder_->GetAssetStore();
  const std::wstring file = store ? ZentrelStringUtilities::UTF8ToWString(store->GetSourcePath()) : std::wstring();
  return file + L", folder " + folder_->GetFullPath();
}

std::wstring PSTAssetFolderIterator::Location(uint32_t nodeId) const {
  return Location() + (associated_ ? L", associated message node " : L", message node ") + std::to_wstring(nodeId);
}

boost::shared_ptr<IAssetQueryResult> PSTAssetFolderIterator::GetCurrent() {
  if (!hasCurrent_ || !messageCursor_ || !folder_->GetPSTFolder()) {
    return boost::make_shared<NewAssetQueryResult>(nullptr, 0, "", kOperationFailed);
  }
  if (!associatedFailure_.empty()) {
    const std::wstring reason =
        L"the table of the folder's associated items (its views, rules, forms and settings) "
        L"could not be read, and they are left out: " +
        ZentrelStringUtilities::UTF8ToWString(associatedFailure_);
    if (logger_) logger_->Log(L"[Error] " + Location() + L": " + reason, false, true);
    return boost::make_shared<NewAssetQueryResult>(nullptr, 1, "", kOperationFailed,
                                                   Location() + L", its associated items", reason);
  }
  const boost::shared_ptr<PSTAssetStore> store = boost::dynamic_pointer_cast<PSTAssetStore>(folder_->GetAssetStore());
  // The folder's own state is read outside the file's read lock, which is taken after the
  // folder's lock elsewhere.
  const int32_t folderType = folder_->GetFolderType();
  uint32_t nodeId = 0;
  boost::shared_ptr<IAsset> asset;
  std::string failure;
  pstcore::node_id subnodeTreeOwner = 0;
  try {
    const auto lock = folder_->LockSource();
    nodeId = CurrentNodeId();
    boost::shared_ptr<pstcore::message> message = **messageCursor_;
    if (store) {
      const pstcore::node& n = message->get_node();
      subnodeTreeOwner = store->TakeSubnodeTree(n->get_id(), n->get_stored_subnode_id());
      if (subnodeTreeOwner != 0) message = WithoutSubnodeTree(*message);
      if (!store->ChargeSourceRead(nodeId, DataBytesOf(message->get_node()))) {
        readSpent_ = true;
        const std::wstring reason =
            L"the export has read " + std::to_wstring(store->SourceReadCharged() >> 20) +
            L" MB out of the file, as much as its blocks can hold " +
            std::to_wstring(PSTAssetStore::kSourceReadFactor) +
            L" times over (its trees name the same data again and again): this message and the rest of the "
            L"folder are not read";
        if (logger_) logger_->Log(L"[Error] " + Location(nodeId) + L": " + reason, false, true);
        return boost::make_shared<NewAssetQueryResult>(nullptr, 1, "", kOperationFailed,
                                                       Location(nodeId) + L" and the rest of the folder", reason);
      }
    }
    pstcore::property_bag& bag = message->get_property_bag();
    const std::wstring messageClass = bag.prop_exists(kMessageClass)
                                          ? pstcore::const_property_object::read_prop_wstring(bag, kMessageClass)
                                          : std::wstring();
    asset = associated_ ? boost::make_shared<PSTAssociatedAsset>(store, message)
                        : MakePSTAsset(AssetTypeOfPSTMessage(messageClass, folderType), store, message);
    if (subnodeTreeOwner != 0) {
      boost::dynamic_pointer_cast<PSTMessageCopy>(asset)->LeaveOutSubnodeTreeOf(subnodeTreeOwner);
    }
  } catch (const pstcore::pst_error& e) {
    // A damaged message fails its item; anything else goes on to the export driver, as
    // IAssetStore.h says.
    failure = e.what();
  }
  const std::wstring location = Location(nodeId);
  if (asset && subnodeTreeOwner != 0 && logger_) {
    logger_->Log(L"[Warning] " + location + L": the message names as its own the subnode tree of message " +
                     std::to_wstring(subnodeTreeOwner) +
                     L" (its recipients, attachments and large values), whose block the file counts as having one "
                     L"owner: the file is damaged, and the message is written without them",
                 false, true);
  }
  if (asset) return boost::make_shared<NewAssetQueryResult>(asset, 1, "", kOperationSucceeded, location);
  NoteIfSourceShrank();
  if (logger_) {
    logger_->Log(
        L"[Error] The message could not be read: " + location + L" - " + ZentrelStringUtilities::UTF8ToWString(failure),
        false, true);
  }
  return boost::make_shared<NewAssetQueryResult>(nullptr, 1, "", kOperationFailed, location);
}

OperationResultCode PSTAssetFolderIterator::GetUnitCount(uint64_t& count) {
  count = static_cast<uint64_t>(folder_->GetUnitCount());
  return kOperationSucceeded;
}

AssetInfo PSTAssetFolderIterator::GetCurrentAssetInfo() {
  if (!hasCurrent_ || !associatedFailure_.empty()) return AssetInfo::NoItem();
  uint32_t nodeId = 0;
  {
    const auto lock = folder_->LockSource();
    nodeId = CurrentNodeId();
  }
  return AssetInfo(std::to_string(nodeId), "", folder_->GetUID(), FolderAssetType(folder_->GetFolderType()),
                   AssetInfo::kReservedValue);
}

}  // namespace ZentrelMIMEEngineCommon
