#include "pst/messaging/message.h"

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/weak_ptr.hpp>
#include <ctime>
#include <map>
#include <stdexcept>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/SystemSeed.h"
#include "pst/ltp/string8.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/property_writers.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

// Contents-table cells of replication state and temporary flags that a new message starts with
// at zero: PidTagReplItemid, PidTagReplChangenum, PidTagReplVersionHistory, PidTagReplFlags,
// PidTagReplCopiedfromVersionhistory, PidTagReplCopiedfromItemid, PidTagItemTemporaryFlags.
constexpr prop_id zeroed_contents_cells[] = {0x0E30, 0x0E33, 0x0E34, 0x0E38, 0x0E3C, 0x0E3D, 0x1097};

template <class T>
const T& value_as(const prop_value& value) {
  if (const T* held = std::get_if<T>(&value)) return *held;
  throw std::invalid_argument("value does not match prop_tag");
}

std::vector<uint8_t> little_endian(uint64_t value, size_t width) {
  std::vector<uint8_t> bytes(width);
  for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

bool is_text_type(uint16_t type) { return type == prop_type_string || type == prop_type_wstring; }

std::vector<node_id> subnode_ids(const node& n) {
  std::vector<node_id> ids;
  const boost::shared_ptr<subnode_block> subnodes = n->subnode_block_slot();
  const auto end = make_subnode_iterator(subnodes, true);
  for (auto it = make_subnode_iterator(subnodes, false); !(it == end); ++it) ids.push_back(it.key());
  return ids;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

// A node's data and, recursively, its subnodes' ids and data, as bytes in memory. (A vector of the
// struct itself may hold an incomplete type; a vector of pairs holding it may not.)
struct node_image {
  node_id id = 0;
  std::vector<uint8_t> data;
  std::vector<node_image> subnodes;
};

node_image read_node_image(const node& source, node_id id = 0) {
  node_image image;
  image.id = id;
  image.data = source->read_all();
  for (const node_id subnode : subnode_ids(source))
    image.subnodes.push_back(read_node_image(source->lookup_subnode(subnode), subnode));
  return image;
}

void write_node_image(const node& destination, const node_image& image) {
  if (!image.data.empty()) {
    destination->resize(image.data.size());
    destination->write(image.data, 0);
  }
  for (const node_image& child_image : image.subnodes) {
    const node child = destination->create_subnode(child_image.id);
    write_node_image(child, child_image);
    destination->save_subnode(child);
  }
}

// The template nodes of each open database, read once: every message and attachment table
// starts as a copy of one, and reading it from the file for each copy costs a lookup and a read
// of each of its blocks. Beside a template's image, an image made from it may be kept (`made`):
// the table every new message starts with. An image is used only while the template's record
// still names the blocks it was read from, so a template that changes is read again.
class template_images {
 public:
  boost::shared_ptr<const node_image> get(const boost::shared_ptr<db_context>& db, node_id nid) {
    const NBTLEAFENTRY_INFO record = db->lookup_node_info(nid);
    if (auto kept = find(db, nid, false, record)) return kept;
    // Read outside the lock: the read takes the database's own lock.
    auto image = boost::make_shared<const node_image>(read_node_image(db->lookup_node(nid)));
    keep(db, nid, false, record, image);
    return image;
  }

  // The image made from template `nid`, kept by keep(); null when none is kept for the template
  // as `record` names it.
  boost::shared_ptr<const node_image> find(const boost::shared_ptr<db_context>& db, node_id nid, bool made,
                                           const NBTLEAFENTRY_INFO& record) {
    boost::mutex::scoped_lock lock(mutex_);
    const auto found = images_.find({db.get(), nid, made});
    if (found != images_.end() && found->second.db.lock() == db && found->second.data_bid == record.data_bid &&
        found->second.subnode_bid == record.subnode_bid) {
      return found->second.image;
    }
    return nullptr;
  }

  void keep(const boost::shared_ptr<db_context>& db, node_id nid, bool made, const NBTLEAFENTRY_INFO& record,
            const boost::shared_ptr<const node_image>& image) {
    boost::mutex::scoped_lock lock(mutex_);
    // Images of databases that are gone are dropped as new ones come.
    for (auto it = images_.begin(); it != images_.end();) it = it->second.db.expired() ? images_.erase(it) : ++it;
    images_[{db.get(), nid, made}] = {db, record.data_bid, record.subnode_bid, image};
  }

 private:
  struct entry {
    boost::weak_ptr<db_context> db;
    block_id data_bid;
    block_id subnode_bid;
    boost::shared_ptr<const node_image> image;
  };
  boost::mutex mutex_;
  std::map<std::tuple<const db_context*, node_id, bool>, entry> images_;
};

template_images& cached_templates() {
  static template_images* const images = new template_images;
  return *images;
}

}  // namespace

// ---- Row mirrors ----

const column_description* row_mirror::column_for(prop_tag tag) const {
  if (table_ == nullptr) return nullptr;
  const column_description* column = table_->find_column(tag);
  if (column == nullptr) return nullptr;
  const uint16_t column_type = get_tag_type(column->tag);
  const uint16_t type = get_tag_type(tag);
  return column_type == type || (is_text_type(column_type) && is_text_type(type)) ? column : nullptr;
}

void row_mirror::set_value(prop_tag tag, uint64_t value) const {
  if (const column_description* column = column_for(tag)) table_->set_cell_value(row_, *column, value);
}

void row_mirror::write_bytes(prop_tag tag, const std::vector<uint8_t>& bytes) const {
  if (const column_description* column = column_for(tag)) table_->write_cell(row_, *column, bytes);
}

void row_mirror::erase(prop_tag tag) const {
  if (column_for(tag) != nullptr) table_->delete_cell(row_, tag);
}

row_mirror find_row_mirror(table& t, uint32_t row_id) {
  try {
    return row_mirror(*t, t->lookup_row(row_id));
  } catch (const key_not_found<unsigned int>&) {
    return row_mirror();
  }
}

// ---- Attachments ----

boost::shared_ptr<message> attachment::open_as_message() {
  if (!bag_.prop_exists(tag_attach_method) || bag_.get_value_4(tag_attach_method) != attach_embedded_msg) {
    throw std::bad_cast();
  }
  const std::vector<uint8_t> object = bag_.get_value_variable(tag_attach_data_object);
  if (object.size() < 4) throw database_corrupt("attachment data object too short");
  const node_id nid = object[0] | (object[1] << 8) | (object[2] << 16) | (static_cast<node_id>(object[3]) << 24);
  return MakeMessageObject(bag_.get_node()->lookup_subnode(nid), {});
}

attachment attachment_iterator::operator*() const {
  table& attachments = owner_->get_attachment_table();
  return attachment(owner_->get_node()->lookup_subnode(attachments->get_row_id(row_)));
}

// ---- Messages ----

message::message(const node& n, const boost::shared_ptr<folder>& parent) : bag_(n), parent_(parent) {
  if (bag_.prop_exists(tag_message_flags)) read_state_ = (bag_.get_value_4(tag_message_flags) & msgflag_read) != 0;
}

boost::shared_ptr<message> MakeMessageObject(const node& n, const boost::shared_ptr<folder>& parent) {
  return boost::make_shared<message>(n, parent);
}

table& message::get_recipient_table() {
  if (!recipient_table_) recipient_table_ = boost::make_shared<table>(get_node()->lookup_subnode(nid_recipient_table));
  return *recipient_table_;
}

table& message::get_attachment_table() {
  if (!attachment_table_) {
    attachment_table_ = boost::make_shared<table>(get_node()->lookup_subnode(nid_attachment_table));
  }
  return *attachment_table_;
}

attachment_iterator message::attachment_begin() { return attachment_iterator(0, shared_from_this()); }

attachment_iterator message::attachment_end() {
  return attachment_iterator(get_attachment_table()->size(), shared_from_this());
}

namespace {

// How write_prop writes a value of one property type: into the bag, and into the contents row
// through `mirror` (empty when the row has no cell for the tag). value_as refuses a value whose
// alternative is not the type's.
struct prop_type_writer {
  uint16_t type;
  // Single values have cells in the contents table; multi-valued ones have none.
  bool has_cell;
  void (*write)(property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror& mirror);
};

// A multi-valued property of elements T, packed by `Pack`; an empty vector writes nothing.
template <class T, void (*Pack)(property_bag&, prop_tag, const std::vector<T>&)>
void write_elements(property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror&) {
  const std::vector<T>& v = value_as<std::vector<T>>(value);
  if (!v.empty()) Pack(bag, tag, v);
}

void write_utf16(property_bag& bag, prop_tag tag, const std::vector<uint8_t>& utf16, const row_mirror& mirror) {
  WriteUTF16Property(bag, tag, utf16);
  mirror.write_bytes(tag, utf16);
}

constexpr prop_type_writer prop_type_writers[] = {
    {prop_type_short, true,
     [](property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror& mirror) {
       const int16_t v = value_as<int16_t>(value);
       bag.write_inline_prop(tag, static_cast<uint16_t>(v));
       mirror.set_value(tag, static_cast<uint64_t>(int64_t{v}));
     }},
    {prop_type_long, true,
     [](property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror& mirror) {
       const int32_t v = value_as<int32_t>(value);
       bag.write_inline_prop(tag, static_cast<uint32_t>(v));
       mirror.set_value(tag, static_cast<uint64_t>(int64_t{v}));
     }},
    {prop_type_boolean, true,
     [](property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror& mirror) {
       const bool v = value_as<bool>(value);
       bag.write_inline_prop(tag, v ? 1 : 0);
       mirror.set_value(tag, v ? 1 : 0);
     }},
    {prop_type_longlong, true,
     [](property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror& mirror) {
       const uint64_t v = static_cast<uint64_t>(value_as<int64_t>(value));
       bag.write_prop(tag, little_endian(v, 8));
       mirror.set_value(tag, v);
     }},
    {prop_type_systime, true,
     [](property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror& mirror) {
       const uint64_t filetime = time_t_to_filetime(value_as<int64_t>(value));
       bag.write_prop(tag, little_endian(filetime, 8));
       mirror.set_value(tag, filetime);
     }},
    {prop_type_string, true,
     [](property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror& mirror) {
       const std::string& v = value_as<std::string>(value);
       if (v.empty()) return;
       const std::vector<uint8_t> bytes(v.begin(), v.end());
       bag.write_prop(tag, bytes);
       // Cells take text as UTF-16LE: the bytes are read in the character set they are stored in.
       const std::u16string utf16 = ZentrelStringUtilities::MultiBytesToUTF16LEBytes(
           bytes.data(), bytes.size(), string8_encoding(bag.get_string_converter()));
       const auto* first = reinterpret_cast<const uint8_t*>(utf16.data());
       mirror.write_bytes(tag, std::vector<uint8_t>(first, first + utf16.size() * 2));
     }},
    {prop_type_wstring, true,
     [](property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror& mirror) {
       const std::wstring& v = value_as<std::wstring>(value);
       if (v.empty()) return;
       // One conversion serves the property and the cell, which both take UTF-16LE.
       WithUTF16Bytes(v, [&](const std::vector<uint8_t>& utf16) { write_utf16(bag, tag, utf16, mirror); });
     }},
    {prop_type_binary, true,
     [](property_bag& bag, prop_tag tag, const prop_value& value, const row_mirror& mirror) {
       const std::vector<uint8_t>& v = value_as<std::vector<uint8_t>>(value);
       if (!v.empty()) bag.write_prop(tag, v);
       mirror.write_bytes(tag, v);
     }},
    {prop_type_mv_short, false, write_elements<int16_t, WriteVectorProperty<int16_t>>},
    {prop_type_mv_long, false, write_elements<int32_t, WriteVectorProperty<int32_t>>},
    {prop_type_mv_longlong, false, write_elements<int64_t, WriteVectorProperty<int64_t>>},
    {prop_type_mv_systime, false, write_elements<int64_t, FileTimeVectorProperty>},
    {prop_type_mv_wstring, false, write_elements<std::wstring, WriteMultiValuedStringProperty>},
};

const prop_type_writer* writer_of(uint16_t type) {
  for (const prop_type_writer& writer : prop_type_writers)
    if (writer.type == type) return &writer;
  return nullptr;
}

}  // namespace

row_mirror message::contents_row_mirror(prop_tag tag) {
  if (!parent_) return row_mirror();
  table& contents = ContentsTableOf(*parent_, get_id());
  // The row found before is checked rather than looked up again: a row deleted or moved since
  // holds another row id, or is gone, and then the row is looked up anew.
  if (contents_row_ < contents->size() && contents->get_row_id(contents_row_) == get_id()) {
    return row_mirror(*contents, contents_row_);
  }
  // Most properties have no column: the row is looked up only for those that have one.
  if (!contents->has_column(tag)) return row_mirror();
  const row_mirror mirror = find_row_mirror(contents, get_id());
  contents_row_ = mirror ? mirror.get_row() : ~uint64_t{0};
  return mirror;
}

void message::write_prop(prop_tag tag, const prop_value& value) {
  const prop_type_writer* writer = writer_of(get_tag_type(tag));
  if (writer == nullptr) throw not_implemented("message::write_prop: property type not supported");
  writer->write(bag_, tag, value, writer->has_cell ? contents_row_mirror(tag) : row_mirror());
}

void message::write_utf16_prop(prop_tag tag, const std::vector<uint8_t>& utf16) {
  if (get_tag_type(tag) != prop_type_wstring) throw std::invalid_argument("value does not match prop_tag");
  if (utf16.empty()) return;
  write_utf16(bag_, tag, utf16, contents_row_mirror(tag));
}

uint64_t WriteAttachDataObject(property_bag& attachment_bag, message& embedded) {
  const uint64_t tree_size = NodeTreeSize(embedded.get_node());
  std::vector<uint8_t> object = little_endian(embedded.get_id(), 4);
  const std::vector<uint8_t> size_bytes = little_endian(tree_size, 4);
  object.insert(object.end(), size_bytes.begin(), size_bytes.end());
  attachment_bag.write_prop(tag_attach_data_object, object);
  return tree_size;
}

void WriteLongProperty(message& m, prop_tag tag, int32_t value) { m.write_prop(tag, value); }

int32_t ReadLongProperty(const const_property_object& object, prop_tag tag) {
  return static_cast<int32_t>(object.get_value_4(tag));
}

// ---- Committing ----

void WriteEmbeddedMessageObjects(message& m) {
  for (const pending_embedded_message& pending : m.pending_embedded_messages()) {
    property_bag& attachment_bag = *pending.attachment_bag;
    const uint64_t tree_size = WriteAttachDataObject(attachment_bag, *pending.embedded);
    const auto attach_size = static_cast<uint32_t>(EstimatePropertyBagSize(attachment_bag) + tree_size);
    attachment_bag.write_inline_prop(tag_attach_size, attach_size);
    m.get_node()->save_subnode(attachment_bag.get_node());
    find_row_mirror(m.get_attachment_table(), pending.attachment_id).set_value(tag_attach_size, attach_size);
  }
  // The attachments and tables are recorded in the message's node only: that node is saved
  // once, below.
  if (m.attachment_table_handle()) (*m.attachment_table_handle())->save_into_parent();
  if (m.recipient_table_handle()) (*m.recipient_table_handle())->save_into_parent();
  // The entry goes in first, so that the size measured includes it; only the bag needs it, the
  // cell takes the measured size below.
  if (!m.get_property_bag().prop_exists(tag_message_size)) m.get_property_bag().write_inline_prop(tag_message_size, 0);
  m.write_prop(tag_message_size, static_cast<int32_t>(NodeTreeSize(m.get_node())));
  m.get_node()->save();

  property_bag& bag = m.get_property_bag();
  if (!bag.prop_exists(tag_message_flags)) return;
  const bool read = (bag.get_value_4(tag_message_flags) & msgflag_read) != 0;
  const boost::shared_ptr<folder>& parent = m.get_parent_folder();
  if (read == m.get_read_state() || !parent || is_associated_message(m.get_id())) return;
  const uint32_t unread = parent->get_property_bag().get_value_4(tag_content_unread_count);
  // A count already at zero stays there rather than wrapping.
  parent->set_unread_count(read ? (unread == 0 ? 0 : unread - 1) : unread + 1);
  m.set_read_state(read);
}

namespace {

// The message of CreatePSTMessage, CreateUnstampedPSTMessage and
// CreateUnstampedAssociatedMessage: with `message_class` null, the message is given none of the
// values every new message gets.
boost::shared_ptr<message> create_message(const boost::shared_ptr<folder>& f, const std::wstring* message_class,
                                          bool associated = false) {
  const boost::shared_ptr<db_context>& db = f->get_db();
  const node_id nid = db->alloc_nid(associated ? nid_type_associated_message : nid_type_normal_message);
  table& contents = associated ? AssociatedContentsTableLazy(*f) : ContentsTableLazy(*f);
  const uint64_t row = contents->add_row(nid);

  const node created = db->create_node(nid);
  created->set_parent_id(f->get_id());
  const boost::shared_ptr<message> m = MakeMessageObject(created, f);
  // The recipient table is opened as it is made and recorded in the message's node when the
  // message is committed: a message is mostly given its recipients first, and a save now would
  // place blocks that the commit replaces.
  const node recipients = m->get_node()->create_subnode(nid_recipient_table);
  CopyNewRecipientTableForWrite(recipients);
  m->recipient_table_handle() = boost::make_shared<table>(recipients);

  // The row of an item keeps a search key, the writer's or a copied one.
  if (!associated && !contents->has_column(tag_search_key)) contents->add_column(tag_search_key);
  if (message_class != nullptr) {
    const int64_t now = now_seconds();
    m->write_prop(tag_message_class, *message_class);
    m->write_prop(tag_last_modification_time, now);
    m->write_prop(tag_creation_time, now);
    m->write_prop(tag_message_flags, int32_t{0});
    m->write_prop(tag_search_key, MakeUniqueKey());
  }

  for (const prop_id id : zeroed_contents_cells) {
    // Only fixed-size cells: a variable-size cell holds a reference, and a zero reference marked
    // present would claim a value that is not stored. Each column is looked up once.
    const column_description* column = contents->find_column(make_prop_tag(id, prop_type_long));
    if (column != nullptr && get_fixed_value_size(get_tag_type(column->tag)) != 0) {
      contents->set_cell_value(row, *column, 0);
    }
  }

  if (associated) return m;
  property_bag& folder_bag = f->get_property_bag();
  f->set_content_count(folder_bag.get_value_4(tag_content_count) + 1);
  f->set_unread_count(folder_bag.get_value_4(tag_content_unread_count) + 1);
  // The folder's changes stay in memory: its owner saves them with save_folder before each
  // commit, once for all the messages written since the last one.
  return m;
}

}  // namespace

boost::shared_ptr<message> CreatePSTMessage(const boost::shared_ptr<folder>& f, const std::wstring& message_class,
                                            message_commit commit) {
  const boost::shared_ptr<message> m = create_message(f, &message_class);
  if (commit == message_commit::now) WriteEmbeddedMessageObjects(*m);
  return m;
}

boost::shared_ptr<message> CreateUnstampedPSTMessage(const boost::shared_ptr<folder>& f) {
  return create_message(f, nullptr);
}

boost::shared_ptr<message> CreateUnstampedAssociatedMessage(const boost::shared_ptr<folder>& f) {
  return create_message(f, nullptr, true);
}

void DeleteMessageNode(const message& m) {
  // Subnodes saved into the node since its last save (or since it was made) hold blocks that
  // only the node's record can give back.
  m.get_node()->save();
  m.get_db()->delete_node(m.get_id());
}

// ---- Nodes and sizes ----

void CopyForWrite(const node& destination, const node& source) {
  write_node_image(destination, read_node_image(source));
}

void CopyTemplateForWrite(const node& destination, node_id template_nid) {
  write_node_image(destination, *cached_templates().get(destination->get_db(), template_nid));
}

void CopyNewRecipientTableForWrite(const node& destination) {
  const boost::shared_ptr<db_context>& db = destination->get_db();
  const NBTLEAFENTRY_INFO record = db->lookup_node_info(nid_recipient_table);
  if (const auto kept = cached_templates().find(db, nid_recipient_table, true, record)) {
    write_node_image(destination, *kept);
    return;
  }
  // Made once on the first destination, then kept: giving each message's table the column costs
  // a rewrite of the table's layout.
  CopyTemplateForWrite(destination, nid_recipient_table);
  {
    const table made(destination);
    if (!made->has_column(tag_smtp_address)) made->add_column(tag_smtp_address);
  }
  cached_templates().keep(db, nid_recipient_table, true, record,
                          boost::make_shared<const node_image>(read_node_image(destination)));
}

uint64_t EstimatePropertyBagSize(const property_bag& bag) {
  uint64_t total = 0;
  for (const prop_tag tag : bag.get_prop_list()) {
    switch (get_tag_type(tag)) {
      case prop_type_long:
        total += 4;
        break;
      case prop_type_boolean:
        total += 1;
        break;
      case prop_type_systime:
        total += 8;
        break;
      case prop_type_string:
      case prop_type_wstring:
        total += bag.size(tag);
        break;
      default:
        break;
    }
  }
  return total;
}

namespace {

// The data sizes of every node of a subnode tree, read from the entries' blocks without making a
// node object for each.
uint64_t SubnodeTreeSize(const boost::shared_ptr<db_context>& db, const boost::shared_ptr<subnode_block>& subnodes) {
  uint64_t total = 0;
  const auto end = make_subnode_iterator(subnodes, true);
  for (auto it = make_subnode_iterator(subnodes, false); !(it == end); ++it) {
    const SLENTRY_INFO& entry = it.value();
    if (entry.data_bid != 0) total += db->read_data_block_by_id(db, entry.data_bid)->get_total_size();
    if (entry.subnode_bid != 0) total += SubnodeTreeSize(db, db->read_subnode_block_by_id(db, entry.subnode_bid));
  }
  return total;
}

}  // namespace

uint64_t NodeTreeSize(const node& n) { return n->size() + SubnodeTreeSize(n->get_db(), n->subnode_block_slot()); }

std::vector<uint8_t> MakeUniqueKey() {
  // Seeded once per thread from the system's entropy (in one read); a generator made per key
  // would ask the system for entropy each time.
  thread_local Utilities::SystemSeededUuidGenerator<boost::random::mt19937> source;
  const boost::uuids::uuid id = source.generate();
  return std::vector<uint8_t>(id.begin(), id.end());
}

}  // namespace pstcore
