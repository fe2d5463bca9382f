// What an empty message store is made of, node by node. A mail client that opens a PST file
// expects every node below; none holds more than a new store needs.
//
// The message store and its name map
//   0x21    the message store: its display name, its record key (the GUID that every entry id
//           of this file carries) and the entry ids of the special folders.
//   0x61    the name-to-id map: the bucket count, the GUID, entry and string streams, and the
//           hash bucket of each entry, through which a reader looks a named property up. Readers
//           refuse a map without entries, so it holds one: PidLidReminderSet of PSETID_Common,
//           the first named property every mail client uses, as property id 0x8000.
//
// The search machinery: the queues and lists through which a client keeps its search folders
// up to date. In a new store there is nothing to do, so each is a node without data.
//   0x1E1   the search management queue: search updates not yet handled.
//   0x201   the search activity list: the search folders whose search is running.
//   0x261   the search domain: the folders that any search folder's criteria look at.
//   0x281   the search gatherer queue, 0x2A1 its descriptor, 0x321 its folder queue.
//   0x241, 0x2E1, 0x301
//           reserved nodes, which a store has all the same.
//
// The table templates: the columns each kind of table starts with. A client makes the tables of
// a new folder or message from these, and a message writer mirrors a property into a table row
// only where the table has its column.
//   0x60D, 0x60E, 0x60F
//           a folder's hierarchy, contents and associated-contents tables.
//   0x610   a search folder's contents table.
//   0x671, 0x692
//           a message's attachment and recipient tables.
//   0x6B6   the search table, which holds only the cells every row has.
//
// The folders. Every normal folder has a property context and its three tables (node types
// 0x0D, 0x0E and 0x0F with the folder's index); a search folder has a property context, an
// update queue (type 0x06), a criteria object (type 0x07) and a contents table (type 0x10).
//   0x122   the root folder, its own parent. Its hierarchy table has the top of the personal
//           folders as its first row: with client version 19 that row, not the root, is where
//           the visible folder tree starts.
//   0x8022  the top of the personal folders ("Top of Personal Folders", the IPM subtree).
//   0x8042  the search root, the parent of the user's search folders, under the root.
//   0x8062  "Deleted Items", the wastebasket, under the top of the personal folders.
//   0x2223  the spam search folder, under the root, with no criteria and no results.
//
// The nodes go into a new empty database file of the node database: a Unicode file (format
// version 23) of client version 19, whose data blocks are written with the format's permutation
// encoding. Normal folders take their ids from the file's node counters, so that the next folder
// a client makes gets the next id.
#include "engine/pst/template/EmptyPstGenerator.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/ndb/create_database.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/node.h"

namespace EmptyPstTemplate {
namespace {

using pstcore::node;
using pstcore::node_id;
using pstcore::prop_tag;
using Database = boost::shared_ptr<pstcore::db_context>;

// ---- Node ids ----

constexpr node_id kMessageStore = 0x21;
constexpr node_id kNameToIdMap = 0x61;

constexpr node_id kSearchManagementQueue = 0x1E1;
constexpr node_id kSearchActivityList = 0x201;
constexpr node_id kReserved1 = 0x241;
constexpr node_id kSearchDomainObject = 0x261;
constexpr node_id kSearchGathererQueue = 0x281;
constexpr node_id kSearchGathererDescriptor = 0x2A1;
constexpr node_id kReserved2 = 0x2E1;
constexpr node_id kReserved3 = 0x301;
constexpr node_id kSearchGathererFolderQueue = 0x321;

constexpr node_id kHierarchyTemplate = 0x60D;
constexpr node_id kContentsTemplate = 0x60E;
constexpr node_id kAssociatedTemplate = 0x60F;
constexpr node_id kSearchContentsTemplate = 0x610;
constexpr node_id kAttachmentTemplate = 0x671;
constexpr node_id kRecipientTemplate = 0x692;
constexpr node_id kSearchTableTemplate = 0x6B6;

constexpr node_id kRootFolder = 0x122;
constexpr node_id kTopOfPersonalFolders = 0x8022;
constexpr node_id kSearchRoot = 0x8042;
constexpr node_id kDeletedItems = 0x8062;
constexpr node_id kSpamSearchFolder = 0x2223;

// A node id is an index and, in its low five bits, the kind of node. The nodes of one folder
// share the folder's index.
constexpr node_id kNidTypeMask = 0x1F;
constexpr unsigned int kNidTypeNormalFolder = 0x02;
constexpr node_id WithType(node_id nid, node_id type) { return (nid & ~kNidTypeMask) | type; }
constexpr node_id HierarchyTableOf(node_id folder) { return WithType(folder, 0x0D); }
constexpr node_id ContentsTableOf(node_id folder) { return WithType(folder, 0x0E); }
constexpr node_id AssociatedTableOf(node_id folder) { return WithType(folder, 0x0F); }
constexpr node_id SearchUpdateQueueOf(node_id folder) { return WithType(folder, 0x06); }
constexpr node_id SearchCriteriaOf(node_id folder) { return WithType(folder, 0x07); }
constexpr node_id SearchContentsTableOf(node_id folder) { return WithType(folder, 0x10); }

// ---- Properties ----

constexpr prop_tag kNameidBucketCount = 0x00010003;
constexpr prop_tag kNameidStreamGuid = 0x00020102;
constexpr prop_tag kNameidStreamEntry = 0x00030102;
constexpr prop_tag kNameidStreamString = 0x00040102;
constexpr prop_tag kNameidBucketBase = 0x10000102;
constexpr prop_tag kImportance = 0x00170003;
constexpr prop_tag kMessageClass = 0x001A001F;
constexpr prop_tag kSensitivity = 0x00360003;
constexpr prop_tag kSubject = 0x0037001F;
constexpr prop_tag kClientSubmitTime = 0x00390040;
constexpr prop_tag kSentRepresentingName = 0x0042001F;
constexpr prop_tag kMessageToMe = 0x0057000B;
constexpr prop_tag kMessageCcMe = 0x0058000B;
constexpr prop_tag kConversationTopic = 0x0070001F;
constexpr prop_tag kConversationIndex = 0x00710102;
constexpr prop_tag kRecipientType = 0x0C150003;
constexpr prop_tag kDisplayCc = 0x0E03001F;
constexpr prop_tag kDisplayTo = 0x0E04001F;
constexpr prop_tag kParentDisplay = 0x0E05001F;
constexpr prop_tag kMessageDeliveryTime = 0x0E060040;
constexpr prop_tag kMessageFlags = 0x0E070003;
constexpr prop_tag kMessageSize = 0x0E080003;
constexpr prop_tag kResponsibility = 0x0E0F000B;
constexpr prop_tag kMessageStatus = 0x0E170003;
constexpr prop_tag kAttachSize = 0x0E200003;
constexpr prop_tag kReplItemid = 0x0E300003;
constexpr prop_tag kReplChangenum = 0x0E330014;
constexpr prop_tag kReplVersionHistory = 0x0E340102;
constexpr prop_tag kReplFlags = 0x0E380003;
constexpr prop_tag kReplCopiedFromVersionHistory = 0x0E3C0102;
constexpr prop_tag kReplCopiedFromItemid = 0x0E3D0102;
constexpr prop_tag kRecordKey = 0x0FF90102;
constexpr prop_tag kObjectType = 0x0FFE0003;
constexpr prop_tag kEntryId = 0x0FFF0102;
constexpr prop_tag kItemTemporaryFlags = 0x10970003;
constexpr prop_tag kDisplayName = 0x3001001F;
constexpr prop_tag kAddressType = 0x3002001F;
constexpr prop_tag kEmailAddress = 0x3003001F;
constexpr prop_tag kLastModificationTime = 0x30080040;
constexpr prop_tag kSearchKey = 0x300B0102;
constexpr prop_tag kValidFolderMask = 0x35DF0003;
constexpr prop_tag kIpmSubTreeEntryId = 0x35E00102;
constexpr prop_tag kIpmWastebasketEntryId = 0x35E30102;
constexpr prop_tag kFinderEntryId = 0x35E70102;
constexpr prop_tag kContentCount = 0x36020003;
constexpr prop_tag kContentUnreadCount = 0x36030003;
constexpr prop_tag kSubfolders = 0x360A000B;
constexpr prop_tag kContainerClass = 0x3613001F;
constexpr prop_tag kAttachFilename = 0x3704001F;
constexpr prop_tag kAttachMethod = 0x37050003;
constexpr prop_tag kRenderingPosition = 0x370B0003;
constexpr prop_tag kDisplayType = 0x39000003;
constexpr prop_tag kTransmittableDisplayName = 0x39FF001F;
constexpr prop_tag kSendRichInfo = 0x3A40000B;
constexpr prop_tag kSecureSubmitFlags = 0x65C60003;
constexpr prop_tag kPstHiddenCount = 0x66350003;
constexpr prop_tag kPstHiddenUnread = 0x66360003;
constexpr prop_tag kLtpParentNid = 0x67F10003;
constexpr prop_tag kLtpRowId = 0x67F20003;
constexpr prop_tag kLtpRowVer = 0x67F30003;
constexpr prop_tag kViewDescriptorFlags = 0x70030003;
constexpr prop_tag kViewDescriptorLinkTo = 0x70040102;
constexpr prop_tag kViewDescriptorViewFolder = 0x70050102;
constexpr prop_tag kViewDescriptorName = 0x7006001F;
constexpr prop_tag kViewDescriptorVersion = 0x70070003;

// PidTagValidFolderMask bits of the special folders this store has.
constexpr uint32_t kIpmSubtreeValid = 0x01;
constexpr uint32_t kWastebasketValid = 0x08;
constexpr uint32_t kFinderValid = 0x80;

// ---- Property values ----

std::vector<uint8_t> Utf16(const std::string& ascii) {
  std::vector<uint8_t> bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

void AppendLittleEndian(std::vector<uint8_t>& bytes, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// An entry id of this store: four zero flag bytes, the store's record key, the node id.
std::vector<uint8_t> EntryId(node_id nid) {
  std::vector<uint8_t> bytes(4 + kStoreRecordKey.size(), 0);
  std::copy(kStoreRecordKey.begin(), kStoreRecordKey.end(), bytes.begin() + 4);
  AppendLittleEndian(bytes, nid, 4);
  return bytes;
}

// One property of a property context: a value that stands in its entry, or bytes.
struct Property {
  prop_tag tag;
  uint32_t inlineValue = 0;
  std::vector<uint8_t> bytes = {};
  bool isInline = true;
};
Property Inline(prop_tag tag, uint32_t value) { return {tag, value, {}, true}; }
Property Bytes(prop_tag tag, std::vector<uint8_t> bytes) { return {tag, 0, std::move(bytes), false}; }

// ---- Node writers ----

void WritePropertyContext(const Database& db, node_id nid, node_id parent, const std::vector<Property>& properties) {
  node created = db->create_node(nid);
  created->set_parent_id(parent);
  pstcore::property_bag bag(created);
  for (const Property& p : properties) {
    if (p.isInline) {
      bag.write_inline_prop(p.tag, p.inlineValue);
    } else {
      bag.write_prop(p.tag, p.bytes);
    }
  }
  bag.get_node()->save();
}

void WriteEmptyTable(const Database& db, node_id nid, const std::vector<prop_tag>& columns) {
  pstcore::create_table(db->create_node(nid), columns)->save();
}

// A queue or list with nothing in it: a node without data.
void WriteEmptyNode(const Database& db, node_id nid) { db->create_node(nid)->save(); }

// ---- The name-to-id map ----

// The bucket count of a new name-to-id map.
constexpr uint32_t kNameidBuckets = 251;

// PSETID_Common {00062008-0000-0000-C000-000000000046}, as stored: the GUID stream's first GUID,
// which entries name as GUID index 3 (1 and 2 are PS_MAPI and PS_PUBLIC_STRINGS).
const std::vector<uint8_t> kPsetidCommon = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint16_t kPsetidCommonIndex = 3;
constexpr uint32_t kLidReminderSet = 0x8503;

// The map's one entry, a numeric name: index 0 of the entry stream, so property id 0x8000.
struct NumericEntry {
  uint32_t lid;
  uint16_t guidIndex;
  uint16_t index;

  // GUID index << 1, with the low bit clear for a numeric name.
  uint16_t GuidField() const { return static_cast<uint16_t>(guidIndex << 1); }
  // The NAMEID record that the entry stream and the entry's hash bucket both hold: the LID,
  // the GUID field, the entry's index.
  std::vector<uint8_t> Record() const {
    std::vector<uint8_t> bytes;
    AppendLittleEndian(bytes, lid, 4);
    AppendLittleEndian(bytes, GuidField(), 2);
    AppendLittleEndian(bytes, index, 2);
    return bytes;
  }
  // A reader finds the entry in bucket (LID XOR GUID field) mod the bucket count.
  prop_tag BucketTag() const {
    const uint32_t bucket = (lid ^ GuidField()) % kNameidBuckets;
    return kNameidBucketBase + (bucket << 16);
  }
};
constexpr NumericEntry kReminderSet = {kLidReminderSet, kPsetidCommonIndex, 0};

void WriteNameToIdMap(const Database& db) {
  WritePropertyContext(db, kNameToIdMap, 0,
                       {Inline(kNameidBucketCount, kNameidBuckets), Bytes(kNameidStreamGuid, kPsetidCommon),
                        Bytes(kNameidStreamEntry, kReminderSet.Record()), Bytes(kNameidStreamString, {}),
                        Bytes(kReminderSet.BucketTag(), kReminderSet.Record())});
}

// ---- The table templates ----

const std::vector<prop_tag> kHierarchyColumns = {kLtpRowId,           kLtpRowVer,  kReplItemid,     kReplChangenum,
                                                 kReplVersionHistory, kReplFlags,  kDisplayName,    kContentCount,
                                                 kContentUnreadCount, kSubfolders, kContainerClass, kPstHiddenCount,
                                                 kPstHiddenUnread};
const std::vector<prop_tag> kContentsColumns = {kLtpRowId,
                                                kLtpRowVer,
                                                kImportance,
                                                kMessageClass,
                                                kSensitivity,
                                                kSubject,
                                                kClientSubmitTime,
                                                kSentRepresentingName,
                                                kMessageToMe,
                                                kMessageCcMe,
                                                kConversationTopic,
                                                kConversationIndex,
                                                kDisplayCc,
                                                kDisplayTo,
                                                kMessageDeliveryTime,
                                                kMessageFlags,
                                                kMessageSize,
                                                kMessageStatus,
                                                kReplItemid,
                                                kReplChangenum,
                                                kReplVersionHistory,
                                                kReplFlags,
                                                kReplCopiedFromVersionHistory,
                                                kReplCopiedFromItemid,
                                                kItemTemporaryFlags,
                                                kLastModificationTime,
                                                kSecureSubmitFlags};
const std::vector<prop_tag> kAssociatedColumns = {kLtpRowId,
                                                  kLtpRowVer,
                                                  kMessageClass,
                                                  kMessageFlags,
                                                  kMessageStatus,
                                                  kDisplayName,
                                                  kReplItemid,
                                                  kReplChangenum,
                                                  kReplVersionHistory,
                                                  kReplFlags,
                                                  kViewDescriptorFlags,
                                                  kViewDescriptorLinkTo,
                                                  kViewDescriptorViewFolder,
                                                  kViewDescriptorName,
                                                  kViewDescriptorVersion};
const std::vector<prop_tag> kAttachmentColumns = {kLtpRowId,       kLtpRowVer,    kAttachSize,
                                                  kAttachFilename, kAttachMethod, kRenderingPosition};
const std::vector<prop_tag> kRecipientColumns = {kLtpRowId,
                                                 kLtpRowVer,
                                                 kRecipientType,
                                                 kResponsibility,
                                                 kRecordKey,
                                                 kObjectType,
                                                 kEntryId,
                                                 kDisplayName,
                                                 kAddressType,
                                                 kEmailAddress,
                                                 kSearchKey,
                                                 kDisplayType,
                                                 kTransmittableDisplayName,
                                                 kSendRichInfo};

// A search folder's results come from many folders: its rows are those of a contents table,
// with the folder each message is in (its node id and its display name).
std::vector<prop_tag> SearchContentsColumns() {
  std::vector<prop_tag> columns = kContentsColumns;
  columns.push_back(kParentDisplay);
  columns.push_back(kLtpParentNid);
  return columns;
}

void WriteTableTemplates(const Database& db) {
  WriteEmptyTable(db, kHierarchyTemplate, kHierarchyColumns);
  WriteEmptyTable(db, kContentsTemplate, kContentsColumns);
  WriteEmptyTable(db, kAssociatedTemplate, kAssociatedColumns);
  WriteEmptyTable(db, kSearchContentsTemplate, SearchContentsColumns());
  WriteEmptyTable(db, kAttachmentTemplate, kAttachmentColumns);
  WriteEmptyTable(db, kRecipientTemplate, kRecipientColumns);
  WriteEmptyTable(db, kSearchTableTemplate, {});
}

// ---- The search machinery ----

void WriteSearchQueues(const Database& db) {
  for (node_id nid :
       {kSearchManagementQueue, kSearchActivityList, kReserved1, kSearchDomainObject, kSearchGathererQueue,
        kSearchGathererDescriptor, kReserved2, kReserved3, kSearchGathererFolderQueue}) {
    WriteEmptyNode(db, nid);
  }
}

// ---- Folders ----

// The properties every folder has, and the same cells of its row in its parent's hierarchy
// table.
std::vector<Property> FolderProperties(const std::string& name, bool hasSubfolders) {
  return {Bytes(kDisplayName, Utf16(name)), Inline(kContentCount, 0), Inline(kContentUnreadCount, 0),
          Inline(kSubfolders, hasSubfolders ? 1 : 0)};
}

// The id of the next normal folder, from the file's folder counter: `expected` names it for the
// reader of this file, and the two must agree. The folder's tables share its index, so the
// counters of their kinds move past it too: no kind of node hands the index out again.
node_id NextFolderId(const Database& db, node_id expected) {
  const node_id nid = db->alloc_nid(kNidTypeNormalFolder);
  for (node_id table : {HierarchyTableOf(nid), ContentsTableOf(nid), AssociatedTableOf(nid)}) {
    if (db->alloc_nid(table & kNidTypeMask) != table) throw std::logic_error("a table counter is out of step");
  }
  if (nid != expected) throw std::logic_error("the folder counter does not give the folder's id");
  return nid;
}

// A normal folder with no items: its property context and its three empty tables.
void WriteFolder(const Database& db, node_id nid, node_id parent, const std::string& name, bool hasSubfolders) {
  WritePropertyContext(db, nid, parent, FolderProperties(name, hasSubfolders));
  WriteEmptyTable(db, HierarchyTableOf(nid), kHierarchyColumns);
  WriteEmptyTable(db, ContentsTableOf(nid), kContentsColumns);
  WriteEmptyTable(db, AssociatedTableOf(nid), kAssociatedColumns);
}

// A search folder with no criteria and no results: its property context, an empty update queue,
// an empty criteria object and an empty contents table.
void WriteSearchFolder(const Database& db, node_id nid, node_id parent, const std::string& name) {
  WritePropertyContext(db, nid, parent, FolderProperties(name, false));
  WriteEmptyNode(db, SearchUpdateQueueOf(nid));
  WritePropertyContext(db, SearchCriteriaOf(nid), 0, {});
  WriteEmptyTable(db, SearchContentsTableOf(nid), SearchContentsColumns());
}

// Enters `child` as a row of its parent's hierarchy table, after the rows already there.
void AddHierarchyRow(const Database& db, node_id parent, node_id child, const std::string& name, bool hasSubfolders) {
  pstcore::table hierarchy(db->lookup_node(HierarchyTableOf(parent)));
  const uint64_t row = hierarchy->add_row(child);
  hierarchy->write_cell(row, kDisplayName, Utf16(name));
  hierarchy->set_cell_value(row, kContentCount, 0);
  hierarchy->set_cell_value(row, kContentUnreadCount, 0);
  hierarchy->set_cell_value(row, kSubfolders, hasSubfolders ? 1 : 0);
  hierarchy->save();
}

void WriteFolders(const Database& db) {
  constexpr const char* kTop = "Top of Personal Folders";
  constexpr const char* kSearch = "Search Root";
  constexpr const char* kDeleted = "Deleted Items";
  constexpr const char* kSpam = "SPAM Search Folder 2";

  // The root is its own parent and has no name.
  WriteFolder(db, kRootFolder, kRootFolder, "", true);
  WriteFolder(db, NextFolderId(db, kTopOfPersonalFolders), kRootFolder, kTop, true);
  WriteFolder(db, NextFolderId(db, kSearchRoot), kRootFolder, kSearch, false);
  WriteFolder(db, NextFolderId(db, kDeletedItems), kTopOfPersonalFolders, kDeleted, false);
  WriteSearchFolder(db, kSpamSearchFolder, kRootFolder, kSpam);

  // The top of the personal folders must be the root's first row.
  AddHierarchyRow(db, kRootFolder, kTopOfPersonalFolders, kTop, true);
  AddHierarchyRow(db, kRootFolder, kSearchRoot, kSearch, false);
  AddHierarchyRow(db, kRootFolder, kSpamSearchFolder, kSpam, false);
  AddHierarchyRow(db, kTopOfPersonalFolders, kDeletedItems, kDeleted, false);
}

// ---- The message store ----

void WriteMessageStore(const Database& db) {
  WritePropertyContext(
      db, kMessageStore, 0,
      {Bytes(kRecordKey, {kStoreRecordKey.begin(), kStoreRecordKey.end()}),
       Bytes(kDisplayName, Utf16(kStoreDisplayName)), Bytes(kIpmSubTreeEntryId, EntryId(kTopOfPersonalFolders)),
       Bytes(kIpmWastebasketEntryId, EntryId(kDeletedItems)), Bytes(kFinderEntryId, EntryId(kSearchRoot)),
       Inline(kValidFolderMask, kIpmSubtreeValid | kWastebasketValid | kFinderValid)});
}

}  // namespace

std::vector<uint8_t> GenerateEmptyPst(const std::string& scratchPath) {
  pstcore::create_unicode_database(scratchPath, pstcore::crypt_method_permute);
  {
    auto db = pstcore::open_database(std::wstring(scratchPath.begin(), scratchPath.end()), false);
    if (!db) throw std::runtime_error("the new database does not open");
    WriteMessageStore(db);
    WriteNameToIdMap(db);
    WriteSearchQueues(db);
    WriteTableTemplates(db);
    WriteFolders(db);
    db->commit(true);
  }
  std::ifstream in(scratchPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace EmptyPstTemplate
