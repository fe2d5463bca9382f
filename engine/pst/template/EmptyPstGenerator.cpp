// What an empty message store is made of, node by node:
//
//   0x21    the message store: its display name, its record key (the GUID every entry id of
//           this file carries) and the entry ids of the special folders.
//   0x61    the name-to-id map: the bucket count, the GUID, entry and string streams. Readers
//           refuse a map without entries, so it holds one: PidLidReminderSet of PSETID_Common,
//           the first named property every mail client uses, as property id 0x8000.
//   0x60D, 0x60E, 0x60F
//           the hierarchy, contents and associated-contents table templates: the columns a new
//           folder's tables start with.
//   0x122   the root folder, its own parent, with its tables 0x12D, 0x12E, 0x12F. Its hierarchy
//           table has the top of the personal folders as its first row: with client version 19
//           that row, not the root, is where the visible folder tree starts.
//   0x8022  the top of the personal folders ("Top of Personal Folders", the IPM subtree).
//   0x8042  the search root, the parent of search folders, under the root.
//   0x8062  "Deleted Items", the wastebasket, under the top of the personal folders.
//
// Each folder has the three tables the format requires of a folder (node types 0x0D, 0x0E and
// 0x0F with the folder's index). Data blocks are written with the format's permutation encoding.
#include "engine/pst/template/EmptyPstGenerator.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "pst/ltp/bth.h"
#include "pst/ltp/heap.h"
#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/ltp/table_format.h"
#include "pst/ltp/table_layout.h"
#include "pst/ndb/create_database.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/node.h"

namespace EmptyPstTemplate {
namespace {

using pstcore::node;
using pstcore::node_id;
using pstcore::prop_tag;

// Node ids of the store's fixed nodes.
constexpr node_id kMessageStore = 0x21;
constexpr node_id kNameToIdMap = 0x61;
constexpr node_id kHierarchyTemplate = 0x60D;
constexpr node_id kContentsTemplate = 0x60E;
constexpr node_id kAssociatedTemplate = 0x60F;
constexpr node_id kAttachmentTemplate = 0x671;
constexpr node_id kRecipientTemplate = 0x692;
constexpr node_id kRootFolder = 0x122;
constexpr node_id kTopOfPersonalFolders = 0x8022;
constexpr node_id kSearchRoot = 0x8042;
constexpr node_id kDeletedItems = 0x8062;

// A folder's tables share its index with node types 0x0D, 0x0E and 0x0F.
constexpr node_id kNidTypeMask = 0x1F;
constexpr node_id HierarchyTableOf(node_id folder) { return (folder & ~kNidTypeMask) | 0x0D; }
constexpr node_id ContentsTableOf(node_id folder) { return (folder & ~kNidTypeMask) | 0x0E; }
constexpr node_id AssociatedTableOf(node_id folder) { return (folder & ~kNidTypeMask) | 0x0F; }

// Properties.
constexpr prop_tag kNameidBucketCount = 0x00010003;
constexpr prop_tag kNameidStreamGuid = 0x00020102;
constexpr prop_tag kNameidStreamEntry = 0x00030102;
constexpr prop_tag kNameidStreamString = 0x00040102;
constexpr prop_tag kMessageClass = 0x001A001F;
constexpr prop_tag kSubject = 0x0037001F;
constexpr prop_tag kMessageDeliveryTime = 0x0E060040;
constexpr prop_tag kMessageFlags = 0x0E070003;
constexpr prop_tag kMessageSize = 0x0E080003;
constexpr prop_tag kRecordKey = 0x0FF90102;
constexpr prop_tag kDisplayName = 0x3001001F;
constexpr prop_tag kValidFolderMask = 0x35DF0003;
constexpr prop_tag kIpmSubTreeEntryId = 0x35E00102;
constexpr prop_tag kIpmWastebasketEntryId = 0x35E30102;
constexpr prop_tag kFinderEntryId = 0x35E70102;
constexpr prop_tag kContentCount = 0x36020003;
constexpr prop_tag kContentUnreadCount = 0x36030003;
constexpr prop_tag kSubfolders = 0x360A000B;
constexpr prop_tag kContainerClass = 0x3613001F;
constexpr prop_tag kLtpRowId = 0x67F20003;
constexpr prop_tag kImportance = 0x00170003;
constexpr prop_tag kSensitivity = 0x00360003;
constexpr prop_tag kClientSubmitTime = 0x00390040;
constexpr prop_tag kSentRepresentingName = 0x0042001F;
constexpr prop_tag kMessageToMe = 0x0057000B;
constexpr prop_tag kMessageCcMe = 0x0058000B;
constexpr prop_tag kConversationTopic = 0x0070001F;
constexpr prop_tag kConversationIndex = 0x00710102;
constexpr prop_tag kRecipientType = 0x0C150003;
constexpr prop_tag kDisplayCc = 0x0E03001F;
constexpr prop_tag kDisplayTo = 0x0E04001F;
constexpr prop_tag kResponsibility = 0x0E0F000B;
constexpr prop_tag kMessageStatus = 0x0E170003;
constexpr prop_tag kAttachSize = 0x0E200003;
constexpr prop_tag kReplItemid = 0x0E300003;
constexpr prop_tag kReplChangenum = 0x0E330014;
constexpr prop_tag kReplVersionHistory = 0x0E340102;
constexpr prop_tag kReplFlags = 0x0E380003;
constexpr prop_tag kReplCopiedFromVersionHistory = 0x0E3C0102;
constexpr prop_tag kReplCopiedFromItemid = 0x0E3D0102;
constexpr prop_tag kObjectType = 0x0FFE0003;
constexpr prop_tag kEntryId = 0x0FFF0102;
constexpr prop_tag kItemTemporaryFlags = 0x10970003;
constexpr prop_tag kAddressType = 0x3002001F;
constexpr prop_tag kEmailAddress = 0x3003001F;
constexpr prop_tag kLastModificationTime = 0x30080040;
constexpr prop_tag kSearchKey = 0x300B0102;
constexpr prop_tag kAttachFilename = 0x3704001F;
constexpr prop_tag kAttachMethod = 0x37050003;
constexpr prop_tag kRenderingPosition = 0x370B0003;
constexpr prop_tag kDisplayType = 0x39000003;
constexpr prop_tag kTransmittableDisplayName = 0x39FF001F;
constexpr prop_tag kSendRichInfo = 0x3A40000B;
constexpr prop_tag kSecureSubmitFlags = 0x65C60003;
constexpr prop_tag kPstHiddenCount = 0x66330003;
constexpr prop_tag kPstHiddenUnread = 0x66340003;
constexpr prop_tag kViewDescriptorFlags = 0x70030003;
constexpr prop_tag kViewDescriptorLinkTo = 0x70040102;
constexpr prop_tag kViewDescriptorViewFolder = 0x70050102;
constexpr prop_tag kViewDescriptorName = 0x7006001F;
constexpr prop_tag kViewDescriptorVersion = 0x70070003;
constexpr prop_tag kLtpRowVer = 0x67F30003;

// PidTagValidFolderMask bits of the special folders this store has.
constexpr uint32_t kIpmSubtreeValid = 0x01;
constexpr uint32_t kWastebasketValid = 0x08;
constexpr uint32_t kFinderValid = 0x80;

// The bucket count of a new name-to-id map.
constexpr uint32_t kNameidBuckets = 251;

// PSETID_Common {00062008-0000-0000-C000-000000000046}, as stored: the GUID stream's first GUID,
// which entries name as GUID index 3 (1 and 2 are PS_MAPI and PS_PUBLIC_STRINGS).
const std::vector<uint8_t> kPsetidCommon = {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr uint32_t kLidReminderSet = 0x8503;

// One NAMEID record: the LID, then (GUID index << 1 | 0 for a numeric name), then the index of
// the property id from 0x8000.
std::vector<uint8_t> ReminderSetEntry() {
  const uint16_t guidAndKind = 3 << 1;
  return {static_cast<uint8_t>(kLidReminderSet),
          static_cast<uint8_t>(kLidReminderSet >> 8),
          0,
          0,
          static_cast<uint8_t>(guidAndKind),
          0,
          0,
          0};
}

// The store's record key: a fixed GUID, so that every build gives the same bytes.
constexpr std::array<uint8_t, 16> kStoreRecordKey = {0x6D, 0x61, 0x69, 0x6C, 0x63, 0x6F, 0x6E, 0x76,
                                                     0x2D, 0x65, 0x6D, 0x70, 0x74, 0x79, 0x2D, 0x31};

std::vector<uint8_t> Utf16(const std::string& ascii) {
  std::vector<uint8_t> bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

// An entry id of this store: four zero flag bytes, the store's record key, the node id.
std::vector<uint8_t> EntryId(node_id nid) {
  std::vector<uint8_t> bytes(4, 0);
  bytes.insert(bytes.end(), kStoreRecordKey.begin(), kStoreRecordKey.end());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(nid >> (8 * i)));
  return bytes;
}

// One property of a property context: an inline value, or bytes.
struct Property {
  prop_tag tag;
  uint32_t inlineValue = 0;
  std::vector<uint8_t> bytes = {};
  bool isInline = true;
};
Property Inline(prop_tag tag, uint32_t value) { return {tag, value, {}, true}; }
Property Bytes(prop_tag tag, std::vector<uint8_t> bytes) { return {tag, 0, std::move(bytes), false}; }

void WritePropertyContext(const boost::shared_ptr<pstcore::db_context>& db, node_id nid, node_id parent,
                          const std::vector<Property>& properties) {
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

// The row layout of a table over `columns`: the row id and row version first, as the format
// requires, then the other cells by width (8, 4, 2, 1 bytes), then one existence bit per column.
pstcore::table_layout LayoutOf(const std::vector<prop_tag>& columns) {
  std::vector<prop_tag> ordered{kLtpRowId, kLtpRowVer};
  for (int width : {8, 4, 2, 1}) {
    for (prop_tag tag : columns) {
      if (tag != kLtpRowId && tag != kLtpRowVer && pstcore::cell_width_for_type(tag & 0xFFFF) == width) {
        ordered.push_back(tag);
      }
    }
  }
  pstcore::table_layout layout;
  uint16_t offset = 0;
  uint8_t bit = 0;
  for (prop_tag tag : ordered) {
    const uint8_t width = pstcore::cell_width_for_type(tag & 0xFFFF);
    layout.columns[static_cast<pstcore::prop_id>(tag >> 16)] = {tag, offset, width, bit++};
    offset = static_cast<uint16_t>(offset + width);
    if (width >= 4) layout.group_ends[pstcore::disk::tci_4b] = offset;
    layout.group_ends[pstcore::disk::tci_2b] = offset;
    layout.group_ends[pstcore::disk::tci_1b] = offset;
  }
  layout.group_ends[pstcore::disk::tci_bm] = static_cast<uint16_t>(offset + (ordered.size() + 7) / 8);
  return layout;
}

// An empty table context over `columns`: the TCINFO item and an empty row index.
void WriteEmptyTable(const boost::shared_ptr<pstcore::db_context>& db, node_id nid,
                     const std::vector<prop_tag>& columns) {
  node created = db->create_node(nid);
  auto heap = pstcore::make_property_heap(created, pstcore::disk::heap_client_table);
  pstcore::table_layout layout = LayoutOf(columns);
  layout.row_index = pstcore::create_bth<unsigned int, unsigned int>(heap);
  const std::vector<uint8_t> tcinfo = pstcore::build_tcinfo(layout);
  const pstcore::heap_id item = heap->allocate(tcinfo.size());
  heap->write(tcinfo, item, 0);
  heap->set_root_id(item);
  heap->get_node()->save();
}

// The columns of the table templates, as the published format lists them for a new store. A
// message writer mirrors a property into a table row only where the table has its column.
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

// A folder with no items: its property context and its three empty tables.
void WriteFolder(const boost::shared_ptr<pstcore::db_context>& db, node_id nid, node_id parent, const std::string& name,
                 bool hasSubfolders) {
  WritePropertyContext(db, nid, parent,
                       {Bytes(kDisplayName, Utf16(name)), Inline(kContentCount, 0), Inline(kContentUnreadCount, 0),
                        Inline(kSubfolders, hasSubfolders ? 1 : 0)});
  WriteEmptyTable(db, HierarchyTableOf(nid), kHierarchyColumns);
  WriteEmptyTable(db, ContentsTableOf(nid), kContentsColumns);
  WriteEmptyTable(db, AssociatedTableOf(nid), kAssociatedColumns);
}

// Enters `child` as a row of its parent's hierarchy table, in the order the calls come.
void AddHierarchyRow(const boost::shared_ptr<pstcore::db_context>& db, node_id parent, node_id child,
                     const std::string& name, bool hasSubfolders) {
  pstcore::table hierarchy(db->lookup_node(HierarchyTableOf(parent)));
  const uint64_t row = hierarchy->add_row(child);
  hierarchy->write_cell(row, kDisplayName, Utf16(name));
  hierarchy->set_cell_value(row, kContentCount, 0);
  hierarchy->set_cell_value(row, kContentUnreadCount, 0);
  hierarchy->set_cell_value(row, kSubfolders, hasSubfolders ? 1 : 0);
  hierarchy->save();
}

}  // namespace

std::vector<uint8_t> GenerateEmptyPst(const std::string& scratchPath) {
  pstcore::create_unicode_database(scratchPath, pstcore::crypt_method_permute);
  {
    auto db = pstcore::open_database(std::wstring(scratchPath.begin(), scratchPath.end()), false);
    if (!db) throw std::runtime_error("the new database does not open");

    WritePropertyContext(
        db, kMessageStore, 0,
        {Bytes(kRecordKey, {kStoreRecordKey.begin(), kStoreRecordKey.end()}),
         Bytes(kDisplayName, Utf16(kStoreDisplayName)), Bytes(kIpmSubTreeEntryId, EntryId(kTopOfPersonalFolders)),
         Bytes(kIpmWastebasketEntryId, EntryId(kDeletedItems)), Bytes(kFinderEntryId, EntryId(kSearchRoot)),
         Inline(kValidFolderMask, kIpmSubtreeValid | kWastebasketValid | kFinderValid)});
    WritePropertyContext(db, kNameToIdMap, 0,
                         {Inline(kNameidBucketCount, kNameidBuckets), Bytes(kNameidStreamGuid, kPsetidCommon),
                          Bytes(kNameidStreamEntry, ReminderSetEntry()), Bytes(kNameidStreamString, {})});

    WriteEmptyTable(db, kHierarchyTemplate, kHierarchyColumns);
    WriteEmptyTable(db, kContentsTemplate, kContentsColumns);
    WriteEmptyTable(db, kAssociatedTemplate, kAssociatedColumns);
    WriteEmptyTable(db, kAttachmentTemplate, kAttachmentColumns);
    WriteEmptyTable(db, kRecipientTemplate, kRecipientColumns);

    // The root is its own parent. The top of the personal folders must be its first folder row.
    WriteFolder(db, kRootFolder, kRootFolder, "", true);
    WriteFolder(db, kTopOfPersonalFolders, kRootFolder, "Top of Personal Folders", true);
    WriteFolder(db, kSearchRoot, kRootFolder, "Search Root", false);
    WriteFolder(db, kDeletedItems, kTopOfPersonalFolders, "Deleted Items", false);
    AddHierarchyRow(db, kRootFolder, kTopOfPersonalFolders, "Top of Personal Folders", true);
    AddHierarchyRow(db, kRootFolder, kSearchRoot, "Search Root", false);
    AddHierarchyRow(db, kTopOfPersonalFolders, kDeletedItems, "Deleted Items", false);

    db->commit(true);
  }
  std::ifstream in(scratchPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace EmptyPstTemplate
