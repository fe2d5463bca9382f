/*
 * Writes attachments into a message, either as by-value data or as a nested message. Both routes
 * begin by making sure the message has an attachment table, then create an attachment subnode with
 * a property bag and a table row that repeats part of its properties. The by-value overloads feed
 * one shared routine, which receives the data through a callback and saves the finished subnode
 * into the message node. The nested route builds a message inside the attachment's own node and
 * leaves it on the parent's pending list. Both finish by setting the parent's attachment flags,
 * which requires its message flags to exist already.
 */
#include "pst/messaging/attachment_writer.h"

#include <boost/make_shared.hpp>
#include <ctime>
#include <functional>

#include "Common/CommonLib/StringConversion.h"
#include "pst/messaging/property_writers.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {
namespace {

// The size estimate of a by-value attachment counts this much besides its data and names.
constexpr uint64_t attachment_size_overhead = 12;
constexpr uint32_t no_rendering_position = 0xFFFFFFFF;

// One attachment under construction. Its values live in `bag`, and `mirror` repeats those that the
// attachment table's row also shows; `id` is both the subnode's id and the row's id.
struct new_attachment {
  node_id id = 0;
  boost::shared_ptr<property_bag> bag;
  row_mirror mirror;
};

// The start both writers share: the attachment table, a new attachment subnode with its bag, and
// its row.
new_attachment begin_attachment(message& m) {
  // Must come first: the row added below needs a table to go into.
  GetOrCreateAttachmentTable(m);
  new_attachment a;
  a.id = m.get_db()->alloc_nid(nid_type_attachment);
  a.bag = boost::make_shared<property_bag>(m.get_node()->create_subnode(a.id));
  table& attachments = m.get_attachment_table();
  a.mirror = row_mirror(*attachments, attachments->add_row(a.id));
  return a;
}

// Writes a value to the bag and the row together, so that the two do not disagree.
void write_inline(const new_attachment& a, prop_tag tag, uint32_t value) {
  a.bag->write_inline_prop(tag, value);
  a.mirror.set_value(tag, value);
}

// Writes a non-empty text and returns its UTF-16 byte length (0 for an empty one).
uint64_t write_text(const new_attachment& a, prop_tag tag, const std::wstring& text) {
  if (text.empty()) return 0;
  const std::vector<uint8_t> utf16 = ZentrelStringUtilities::WStringToUTF16LEBytes(text);
  WriteUTF16Property(*a.bag, tag, utf16);
  a.mirror.write_bytes(tag, utf16);
  return utf16.size();
}

// Writes the non-empty texts into the attachment only, and returns their UTF-16 byte length.
uint64_t write_more_texts(const new_attachment& a, const attachment_texts& texts) {
  // These texts still count towards the attachment's size, although the row does not show them.
  uint64_t size = 0;
  for (const auto& [tag, text] : texts) {
    if (text.empty()) continue;
    const std::vector<uint8_t> utf16 = ZentrelStringUtilities::WStringToUTF16LEBytes(text);
    WriteUTF16Property(*a.bag, tag, utf16);
    size += utf16.size();
  }
  return size;
}

// The entries of the message node's subnode tree, counting the recipient table of a message not
// yet committed, which is recorded there only at the commit.
size_t top_level_subnode_count(message& m) {
  subnode_block* subnodes = m.get_node()->ensure_subnode_block();
  // The `find` keeps a recorded recipient table from being counted twice. With 3 recorded entries
  // and an open, unrecorded recipient table the result is 4; once it is recorded, `count` covers
  // it alone.
  const bool unrecorded_recipients = m.recipient_table_handle() && subnodes->find(nid_recipient_table) == nullptr;
  return subnodes->count() + (unrecorded_recipients ? 1 : 0);
}

void mark_has_attachments(message& m) {
  m.write_prop(tag_has_attachments, true);
  // The old flags are read and OR-ed so that the other bits survive; a plain write would clear
  // them.
  const uint32_t flags = m.get_property_bag().get_value_4(tag_message_flags);
  m.write_prop(tag_message_flags, static_cast<int32_t>(flags | msgflag_hasattach));
}

// An attachment by value whose data, of `data_size` bytes, `write_data` writes into its bag.
void write_by_value(message& m, const std::wstring& file_name, const std::wstring& content_location,
                    const std::wstring& content_id, const std::wstring& long_file_name,
                    const std::wstring& display_name, const std::wstring& mime_tag, uint64_t data_size,
                    const std::function<void(property_bag&)>& write_data, const std::wstring& extension,
                    bool contact_photo, bool rendered_in_body, const attachment_texts& more_texts) {
  const new_attachment a = begin_attachment(m);
  // The size is summed while the properties are written. For 1000 data bytes and only the file
  // name "a.txt" (10 bytes in UTF-16) it comes to 1000 + 12 + 10 = 1022.
  uint64_t size = data_size + attachment_size_overhead;
  size += write_text(a, tag_attach_filename, file_name);
  size += write_text(a, tag_attach_content_id, content_id);
  size += write_text(a, tag_attach_content_location, content_location);
  size += write_text(a, tag_attach_long_filename, long_file_name);
  size += write_text(a, tag_display_name, display_name);
  size += write_text(a, tag_attach_mime_tag, mime_tag);
  size += write_text(a, tag_attach_extension, extension);
  size += write_more_texts(a, more_texts);
  if (contact_photo) {
    write_inline(a, tag_attachment_contact_photo, 1);
    size += 1;
  }
  if (rendered_in_body) {
    write_inline(a, tag_attachment_hidden, 1);
    write_inline(a, tag_attach_flags, att_rendered_in_body);
    // One byte for the hidden flag and four for the 32-bit attach flags.
    size += 5;
  }
  write_inline(a, tag_attach_method, attach_by_value);
  write_inline(a, tag_rendering_position,
               rendered_in_body ? no_rendering_position : static_cast<uint32_t>(top_level_subnode_count(m)));
  write_inline(a, tag_attach_size, static_cast<uint32_t>(size));
  // Written also when empty, in an empty subnode: readers drop an attachment without its data, and
  // readpst one whose data has HNID 0.
  if (data_size == 0) {
    a.bag->write_empty_prop_in_subnode(tag_attach_data_binary);
  } else {
    write_data(*a.bag);
  }

  // Saved after the last property, so that the subnode recorded in the message node has them all.
  m.get_node()->save_subnode(a.bag->get_node());
  mark_has_attachments(m);
}

}  // namespace

void GetOrCreateAttachmentTable(message& m) {
  // Asked first rather than caught: most messages written have no attachment table yet.
  if (m.attachment_table_handle() || m.get_node()->has_subnode(nid_attachment_table)) {
    // Called for its effect of opening the existing table; the result is not needed here.
    m.get_attachment_table();
    return;
  }
  const node created = m.get_node()->create_subnode(nid_attachment_table);
  // The template has to be copied in before the table object is opened over the node.
  CopyTemplateForWrite(created, nid_attachment_table);
  m.attachment_table_handle() = boost::make_shared<table>(created);
}

void WritePSTAttachment(message& m, const std::wstring& file_name, const std::wstring& content_location,
                        const std::wstring& content_id, const std::wstring& long_file_name,
                        const std::wstring& display_name, const std::wstring& mime_tag,
                        const std::vector<uint8_t>& data, const std::wstring& extension, bool contact_photo,
                        bool rendered_in_body, const attachment_texts& more_texts) {
  // Capturing `data` by reference holds because the callback runs before `write_by_value` returns.
  write_by_value(
      m, file_name, content_location, content_id, long_file_name, display_name, mime_tag, data.size(),
      [&data](property_bag& bag) { bag.write_prop(tag_attach_data_binary, data); }, extension, contact_photo,
      rendered_in_body, more_texts);
}

void WritePSTAttachment(message& m, const std::wstring& file_name, const std::wstring& content_location,
                        const std::wstring& content_id, const std::wstring& long_file_name,
                        const std::wstring& display_name, const std::wstring& mime_tag, data_tree_writer& data,
                        const std::wstring& extension, bool contact_photo, bool rendered_in_body,
                        const attachment_texts& more_texts) {
  // For size 0 `write_by_value` never runs the callback, so an empty writer is finished here.
  if (data.size() == 0) data.finish();
  // The size is passed as a value taken before the callback runs, because writing the data leaves
  // `data` empty again.
  write_by_value(
      m, file_name, content_location, content_id, long_file_name, display_name, mime_tag, data.size(),
      [&data](property_bag& bag) { bag.write_prop(tag_attach_data_binary, data); }, extension, contact_photo,
      rendered_in_body, more_texts);
}

boost::shared_ptr<message> CreateEmbeddedMessageAttachment(message& m, const std::wstring& message_class,
                                                           const embedded_attachment_names& names) {
  const new_attachment a = begin_attachment(m);
  write_text(a, tag_attach_filename, names.file_name);
  write_text(a, tag_attach_long_filename, names.file_name);
  write_text(a, tag_display_name, names.display_name);
  write_text(a, tag_attach_mime_tag, names.mime_tag);
  write_more_texts(a, names.more_texts);
  write_inline(a, tag_attach_method, attach_embedded_msg);
  write_inline(a, tag_rendering_position, no_rendering_position);

  const boost::shared_ptr<db_context>& db = m.get_db();
  // The nested message is a subnode of the attachment's node, not of the parent message's node.
  const node embedded_node = a.bag->get_node()->create_subnode(db->alloc_nid(nid_type_normal_message));
  const node recipients = embedded_node->create_subnode(nid_recipient_table);
  CopyNewRecipientTableForWrite(recipients);
  embedded_node->save_subnode(recipients);

  const boost::shared_ptr<message> embedded = MakeMessageObject(embedded_node, {});
  // Keeps the message and its bag reachable from the parent, whose commit refreshes the
  // attachment's data object and size.
  m.pending_embedded_messages().push_back({a.id, embedded, a.bag});
  const auto now = static_cast<int64_t>(std::time(nullptr));
  embedded->write_prop(tag_message_class, message_class);
  embedded->write_prop(tag_last_modification_time, now);
  embedded->write_prop(tag_creation_time, now);
  // Needed even as zero: adding an attachment to this nested message reads its flags before
  // setting the attachment bit.
  embedded->write_prop(tag_message_flags, int32_t{0});
  embedded->write_prop(tag_search_key, MakeUniqueKey());
  embedded->write_prop(tag_message_size, int32_t{0});

  const uint64_t tree_size = WriteAttachDataObject(*a.bag, *embedded);
  a.bag->get_node()->save_subnode(embedded->get_node());

  mark_has_attachments(m);
  // A placeholder, so that the size property is already in the bag when the estimate below is
  // taken. The row gets only the final value.
  a.bag->write_inline_prop(tag_attach_size, 0);
  write_inline(a, tag_attach_size, static_cast<uint32_t>(EstimatePropertyBagSize(*a.bag) + tree_size));

  // Commits the still empty message once, before the attachment's node is saved; the caller
  // commits again after filling it.
  WriteEmbeddedMessageObjects(*embedded);
  a.bag->get_node()->save();
  return embedded;
}

}  // namespace pstcore
