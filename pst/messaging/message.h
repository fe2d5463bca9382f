// Messages of a message store: a message is a node with a property context, a recipient table
// (subnode 0x692) and, once it has attachments, an attachment table (subnode 0x671); each
// attachment is a subnode of type 5 with a property context, and an attached message is a subnode
// of its attachment.
//
// One node object holds every change of a message: its property bag's node. The tables, the
// attachments and the values kept in subnodes are subnodes of that very object, so saving a table
// records it there, and saving the message records its properties and every saved subnode
// together; no save of one part can put back an older state of another.
//
// Writing changes the nodes in memory only; WriteEmbeddedMessageObjects commits a message into
// the database's pending changes, and db_context::commit writes them to the file. A message is
// written by one thread at a time.
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/node.h"

namespace pstcore {

class folder;
class message;

// Property tags the messaging layer writes itself.
inline constexpr prop_tag tag_message_class = 0x001A001F;           // PidTagMessageClass
inline constexpr prop_tag tag_subject = 0x0037001F;                 // PidTagSubject
inline constexpr prop_tag tag_message_flags = 0x0E070003;           // PidTagMessageFlags
inline constexpr prop_tag tag_message_size = 0x0E080003;            // PidTagMessageSize
inline constexpr prop_tag tag_has_attachments = 0x0E1B000B;         // PidTagHasAttachments
inline constexpr prop_tag tag_attach_size = 0x0E200003;             // PidTagAttachSize
inline constexpr prop_tag tag_creation_time = 0x30070040;           // PidTagCreationTime
inline constexpr prop_tag tag_last_modification_time = 0x30080040;  // PidTagLastModificationTime
inline constexpr prop_tag tag_search_key = 0x300B0102;              // PidTagSearchKey
inline constexpr prop_tag tag_attach_data_binary = 0x37010102;      // PidTagAttachDataBinary
inline constexpr prop_tag tag_attach_data_object = 0x3701000D;      // PidTagAttachDataObject
inline constexpr prop_tag tag_attach_method = 0x37050003;           // PidTagAttachMethod
inline constexpr prop_tag tag_rendering_position = 0x370B0003;      // PidTagRenderingPosition
inline constexpr prop_tag tag_smtp_address = 0x39FE001F;            // PidTagSmtpAddress

inline constexpr uint32_t msgflag_read = 0x01;        // MSGFLAG_READ
inline constexpr uint32_t msgflag_hasattach = 0x10;   // MSGFLAG_HASATTACH
inline constexpr uint32_t msgflag_associated = 0x40;  // MSGFLAG_ASSOCIATED
inline constexpr uint32_t attach_by_value = 1;        // afByValue
inline constexpr uint32_t attach_embedded_msg = 5;    // afEmbeddedMessage

// Node ids of a message's tables, and the node types of its parts.
inline constexpr node_id nid_attachment_table = 0x671;
inline constexpr node_id nid_recipient_table = 0x692;
inline constexpr unsigned int nid_type_normal_message = 0x04;
inline constexpr unsigned int nid_type_attachment = 0x05;
inline constexpr unsigned int nid_type_associated_message = 0x08;

// Whether `id` is the node id of an associated message: one of a folder's views, rules, forms and
// settings, listed in its associated contents table and not among its items.
constexpr bool is_associated_message(node_id id) { return (id & nid_type_mask) == nid_type_associated_message; }

// A value handed to message::write_prop. The alternative must match the tag's type:
//   PT_SHORT int16_t, PT_LONG int32_t, PT_BOOLEAN bool, PT_I8 int64_t,
//   PT_SYSTIME int64_t (seconds since 1970), PT_STRING8 std::string (the 8-bit bytes as stored),
//   PT_UNICODE std::wstring, PT_BINARY std::vector<uint8_t>, PT_MV_SHORT std::vector<int16_t>,
//   PT_MV_LONG std::vector<int32_t>, PT_MV_I8 std::vector<int64_t>,
//   PT_MV_SYSTIME std::vector<int64_t> (seconds since 1970), PT_MV_UNICODE std::vector<std::wstring>.
using prop_value =
    std::variant<int16_t, int32_t, bool, int64_t, std::string, std::wstring, std::vector<uint8_t>, std::vector<int16_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<std::wstring>>;

// Writes an object's values into its row of a table, for the columns the table has with the
// value's type (either string type for a text); an empty mirror writes nothing.
class row_mirror {
 public:
  row_mirror() = default;
  row_mirror(table_impl& t, uint64_t row) : table_(&t), row_(row) {}

  explicit operator bool() const { return table_ != nullptr; }
  uint64_t get_row() const { return row_; }
  // A fixed-size value, zero- or sign-extended as the caller chose.
  void set_value(prop_tag tag, uint64_t value) const;
  // A variable-size value: the bytes, or for a PT_UNICODE or PT_STRING8 tag the text as UTF-16LE.
  // Empty bytes leave the cell as it is.
  void write_bytes(prop_tag tag, const std::vector<uint8_t>& bytes) const;
  // Whether the row has a column for the value of `tag` (write_bytes would write it).
  bool has_column_for(prop_tag tag) const { return column_for(tag) != nullptr; }
  // Marks the cell of `tag` as absent, when the row has a column for it.
  void erase(prop_tag tag) const;

 private:
  // The column for the value of `tag`; null when the row has none.
  const column_description* column_for(prop_tag tag) const;

  table_impl* table_ = nullptr;
  uint64_t row_ = 0;
};

// The mirror of row `row_id` of `t`; empty when the table has no such row.
row_mirror find_row_mirror(table& t, uint32_t row_id);

// A message's recipient: a row of its recipient table.
using recipient = const_table_row;

// An embedded message written under a message, whose attachment's data object and size are
// refreshed when the message is committed. The attachment's bag is the one whose node the
// embedded message's node belongs to, so that both see each other's saves.
struct pending_embedded_message {
  node_id attachment_id = 0;
  boost::shared_ptr<message> embedded;
  boost::shared_ptr<property_bag> attachment_bag;
};

// An attachment of a message, opened for reading.
class attachment {
 public:
  // Over attachment subnode `n` of a message node.
  explicit attachment(const node& n) : bag_(n) {}

  node_id get_id() const { return bag_.get_id(); }
  property_bag& get_property_bag() { return bag_; }
  // The embedded message. Throws std::bad_cast when PidTagAttachMethod is absent or not 5, and
  // key_not_found when the data object names no subnode of the attachment.
  boost::shared_ptr<message> open_as_message();

 private:
  property_bag bag_;
};

// Walks the rows of a message's attachment table, giving the attachment of each row.
class attachment_iterator {
 public:
  attachment_iterator(uint64_t row, const boost::shared_ptr<message>& owner) : row_(row), owner_(owner) {}
  // Throws key_not_found<unsigned int> when the row's id names no subnode of the message.
  attachment operator*() const;
  attachment_iterator& operator++() {
    ++row_;
    return *this;
  }
  bool operator==(const attachment_iterator& other) const { return row_ == other.row_ && owner_ == other.owner_; }

 private:
  uint64_t row_;
  boost::shared_ptr<message> owner_;
};

class message : public boost::enable_shared_from_this<message> {
 public:
  // Over node `n`, whose contents-table row is in `parent`'s contents table (empty for an
  // embedded message and for a message opened without its folder). The read state is bit 0 of
  // PidTagMessageFlags, false when there is none. Throws the property context's errors.
  message(const node& n, const boost::shared_ptr<folder>& parent);
  message(const message&) = delete;
  message& operator=(const message&) = delete;

  node_id get_id() const { return bag_.get_id(); }
  const boost::shared_ptr<db_context>& get_db() const { return bag_.get_db(); }
  // The node that holds the message's changes: subnodes are found and created in it, and saving
  // it saves the message.
  const node& get_node() const { return bag_.get_node(); }
  property_bag& get_property_bag() { return bag_; }
  const boost::shared_ptr<folder>& get_parent_folder() const { return parent_; }

  // Writes one property by the tag's type (see prop_value): inline types into the entry,
  // PT_SYSTIME as a FILETIME, texts and vectors as one value (an empty string or byte vector
  // writes nothing, and neither does an empty vector of elements). A single-valued property is
  // also written into the message's row of its folder's contents table when the table has a
  // column for the tag; the table is not saved here. Throws not_implemented "message::write_prop:
  // property type not supported", writing nothing, for a type that prop_value has no alternative
  // for; std::invalid_argument "value does not match prop_tag" when the value's kind does not
  // belong to the tag's type; and the errors of the property context and the table.
  void write_prop(prop_tag tag, const prop_value& value);
  // A PT_UNICODE property from text already converted to UTF-16LE, as write_prop writes the same
  // text given as a std::wstring (no bytes write nothing): the conversion can be made elsewhere.
  void write_utf16_prop(prop_tag tag, const std::vector<uint8_t>& utf16);

  // The recipient table (subnode 0x692) and the attachment table (subnode 0x671), opened on the
  // first call and kept. Throw key_not_found<unsigned int> when the subnode is absent.
  table& get_recipient_table();
  table& get_attachment_table();
  // The cached handles: empty while the table is not open.
  boost::shared_ptr<table>& recipient_table_handle() { return recipient_table_; }
  boost::shared_ptr<table>& attachment_table_handle() { return attachment_table_; }

  // The attachment-table rows, up to the row count at the time of the call. The message must be
  // owned by a shared pointer (boost::bad_weak_ptr otherwise); a message without an attachment
  // table throws key_not_found<unsigned int>.
  attachment_iterator attachment_begin();
  attachment_iterator attachment_end();

  std::vector<pending_embedded_message>& pending_embedded_messages() { return pending_; }
  // Whether the message is counted as read in its folder's unread count.
  bool get_read_state() const { return read_state_; }
  void set_read_state(bool read) { read_state_ = read; }

 private:
  // The mirror of the message's contents-table row for a single-valued property of `tag`. The
  // row is looked up once and kept while it still holds the message's row id.
  row_mirror contents_row_mirror(prop_tag tag);

  property_bag bag_;
  boost::shared_ptr<table> attachment_table_;
  boost::shared_ptr<table> recipient_table_;
  boost::shared_ptr<folder> parent_;
  std::vector<pending_embedded_message> pending_;
  bool read_state_ = false;
  // The message's row of its folder's contents table, as last found; none at first.
  uint64_t contents_row_ = ~uint64_t{0};
};

// A new message over `n` with `parent` as its folder.
boost::shared_ptr<message> MakeMessageObject(const node& n, const boost::shared_ptr<folder>& parent);

// Whether CreatePSTMessage commits the message it makes (now), or leaves that to the caller, who
// fills it first and then commits it once (by_caller). A message left to the caller has no record
// in the node database until it is committed: the caller that gives it up instead takes it out
// with DeleteMessageNode.
enum class message_commit { now, by_caller };

// Creates a message of class `message_class` in `f`: a new node of type 4 whose parent is the
// folder, a row in the folder's contents table, a recipient table as CopyNewRecipientTableForWrite
// makes it (open in the message, recorded in its node when the message is committed), the class, the creation and
// last-modification times (now), PidTagMessageFlags 0 and a random 16-byte search key; the replication and
// temporary-flag cells of the row are zeroed and the folder's content and unread counts grow by one, and the message is
// committed as `commit` says. The folder, its contents table and its hierarchy row are not saved: the owner of the
// folder calls save_folder before it commits the database, so that every commit holds the rows
// and counts of all the messages it holds. Throws key_not_found when the store lacks node 0x692
// or the folder its counts.
boost::shared_ptr<message> CreatePSTMessage(const boost::shared_ptr<folder>& f, const std::wstring& message_class,
                                            message_commit commit = message_commit::now);
// As CreatePSTMessage with message_commit::by_caller, but the message is given no value: no class,
// times, flags or search key, for a caller that writes every value itself (a copy of a message,
// which has the values of its source and no others).
boost::shared_ptr<message> CreateUnstampedPSTMessage(const boost::shared_ptr<folder>& f);

// As CreateUnstampedPSTMessage, an associated message of `f`: a node of type 8 whose parent is the
// folder, with a row in the folder's associated contents table (whose replication and
// temporary-flag cells are zeroed); an associated message is none of the folder's items, and its
// counts do not change. Throws key_not_found<unsigned int> when the folder has no associated
// contents table, and as CreateUnstampedPSTMessage.
boost::shared_ptr<message> CreateUnstampedAssociatedMessage(const boost::shared_ptr<folder>& f);

// Takes a message's node out of the node database with every block of it: its data and all that
// was saved under it (attachments, tables, large values), whether or not the message was
// committed since. The node is saved first, so that its record names all of that, and then
// deleted. The folder's row and counts are the caller's business. Throws the errors of the save
// and the deletion.
void DeleteMessageNode(const message& m);

// Commits a message written in memory: refreshes the data object and size of every pending
// embedded message's attachment (in the attachment and in its row), records the attachment and
// recipient tables, when open, in the message's node, sets PidTagMessageSize to the node tree's
// size, saves the node once, and when MSGFLAG_READ differs from the counted read state of a
// message with a folder (not an associated one, which no count holds), moves the folder's unread
// count by one and records the new state.
void WriteEmbeddedMessageObjects(message& m);

// Writes PidTagAttachDataObject of an attachment holding `embedded`: its node id and the size of
// its node tree, 4 bytes each. Returns that size.
uint64_t WriteAttachDataObject(property_bag& attachment_bag, message& embedded);

// PT_LONG through write_prop, and the 4-byte read (key_not_found<unsigned short> when absent).
void WriteLongProperty(message& m, prop_tag tag, int32_t value);
int32_t ReadLongProperty(const const_property_object& object, prop_tag tag);

// Makes `destination` hold a copy of `source`'s data and subnodes, as new blocks, so that saving
// `destination` writes them; `source` is not changed. `destination` must be empty.
void CopyForWrite(const node& destination, const node& source);
// CopyForWrite from node `template_nid` of the destination's database. The template's bytes are
// read once per database and kept, and read again only when the template's record names other
// blocks. Throws key_not_found<unsigned int> when the database has no such node.
void CopyTemplateForWrite(const node& destination, node_id template_nid);
// The recipient table a new message starts with, written into `destination` as
// CopyTemplateForWrite writes the store's template (node 0x692), but with a PidTagSmtpAddress
// column, which every recipient row written for an Internet address has. The table is made once
// per template and kept. Throws key_not_found<unsigned int> when the database has no node 0x692.
void CopyNewRecipientTableForWrite(const node& destination);

// Sum over the bag's properties of: PT_LONG 4, PT_BOOLEAN 1, PT_SYSTIME 8, PT_STRING8 and
// PT_UNICODE the value's byte size; other types count nothing.
uint64_t EstimatePropertyBagSize(const property_bag& bag);
// The node's data size plus, recursively, that of every subnode.
uint64_t NodeTreeSize(const node& n);

// 16 bytes that no other call gives: a random (version 4) UUID.
std::vector<uint8_t> MakeUniqueKey();

}  // namespace pstcore
