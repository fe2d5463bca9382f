// Attachments written into a small store: by value, small and in a subnode, and attached messages
// nested two deep, read back after a commit and a reopen.
#include "pst/messaging/attachment_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <typeinfo>
#include <vector>

#include "pst/messaging/testing/MessagingStore.h"
#include "pst/ndb/exceptions.h"

namespace messaging_testing {
namespace {

using pstcore::attachment;
using pstcore::message;

// The i / 251 term moves the pattern on by one every 251 bytes, so it does not repeat every 256 as
// i * 7 alone would: byte 0 is 0, while byte 256 is 1792 + 1, stored as 1. A block read back in
// the wrong place therefore shows up as a difference.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

std::wstring Text(pstcore::const_property_object& object, prop_tag tag) {
  return pstcore::const_property_object::read_prop_wstring(object, tag);
}

class AttachmentWriterTest : public ::testing::Test {
 protected:
  boost::shared_ptr<message> NewMessage() { return pstcore::CreatePSTMessage(store_.Inbox(), L"IPM.Note"); }

  // The node is looked up through Db() only after the reopen, so what a test reads comes from the
  // store and not from the objects it wrote with. Only the node id is carried across.
  boost::shared_ptr<message> Reopened(node_id nid) {
    store_.Db()->commit(true);
    store_.Reopen();
    return pstcore::MakeMessageObject(store_.Db()->lookup_node(nid), {});
  }

  static std::vector<attachment> Attachments(const boost::shared_ptr<message>& m) {
    std::vector<attachment> all;
    for (auto it = m->attachment_begin(); !(it == m->attachment_end()); ++it) all.push_back(*it);
    return all;
  }

  MessagingStore store_;
};

TEST_F(AttachmentWriterTest, ByValueAttachmentsCarryTheirNamesDataAndSize) {
  const auto m = NewMessage();
  // A message starts without an attachment table, and asking for it throws. The first attachment
  // written makes the table, which is why the same call succeeds further down.
  EXPECT_THROW(m->get_attachment_table(), pstcore::key_not_found<unsigned int>);
  pstcore::WritePSTAttachment(*m, L"a.txt", L"", L"", L"", L"", L"", Pattern(100), L"", false);
  pstcore::WritePSTAttachment(*m, L"big.bin", L"http://x/big", L"<cid@x>", L"big file.bin", L"Big", L"application/x",
                              Pattern(100000), L".bin", true);
  // An empty vector with a file name: the attachment must still get its own row and its data
  // property, as checked at the end of the test.
  pstcore::WritePSTAttachment(*m, L"empty", L"", L"", L"", L"", L"", {}, L"", false);
  EXPECT_EQ(m->get_attachment_table()->size(), 3u);
  pstcore::WriteEmbeddedMessageObjects(*m);

  const auto read = Reopened(m->get_id());
  pstcore::property_bag& bag = read->get_property_bag();
  EXPECT_EQ(bag.get_value_1(pstcore::tag_has_attachments), 1);
  // The flags are masked because the message may carry others; only the attachment bit matters
  // here.
  EXPECT_EQ(bag.get_value_4(pstcore::tag_message_flags) & pstcore::msgflag_hasattach, pstcore::msgflag_hasattach);
  std::vector<attachment> all = Attachments(read);
  ASSERT_EQ(all.size(), 3u);

  pstcore::property_bag& small = all[0].get_property_bag();
  EXPECT_EQ(Text(small, pstcore::tag_attach_filename), L"a.txt");
  // 100 bytes of data, 10 for the five UTF-16 characters of "a.txt", and 12 that each by-value
  // attachment here has on top: 122.
  EXPECT_EQ(small.get_value_4(pstcore::tag_attach_size), 100u + 10 + 12);
  // The MIME type was passed as an empty string, which leaves the property out instead of storing
  // an empty one.
  EXPECT_FALSE(small.prop_exists(pstcore::tag_attach_mime_tag));
  EXPECT_EQ(small.get_value_4(pstcore::tag_attach_method), pstcore::attach_by_value);
  EXPECT_EQ(small.get_value_variable(pstcore::tag_attach_data_binary), Pattern(100));

  pstcore::property_bag& big = all[1].get_property_bag();
  EXPECT_EQ(big.get_value_variable(pstcore::tag_attach_data_binary), Pattern(100000));
  EXPECT_EQ(Text(big, pstcore::tag_attach_long_filename), L"big file.bin");
  EXPECT_EQ(Text(big, pstcore::tag_attach_content_id), L"<cid@x>");
  EXPECT_EQ(Text(big, pstcore::tag_attach_content_location), L"http://x/big");
  EXPECT_EQ(Text(big, pstcore::tag_attach_mime_tag), L"application/x");
  EXPECT_EQ(Text(big, pstcore::tag_attach_extension), L".bin");
  EXPECT_EQ(Text(big, pstcore::tag_display_name), L"Big");
  EXPECT_EQ(big.get_value_1(pstcore::tag_attachment_contact_photo), 1);
  // The seven lengths are those of the strings in the order they were passed, at two bytes a
  // character: 2 * 58 = 116. With one byte for the contact photo flag and the fixed 12, the size
  // is 100129.
  EXPECT_EQ(big.get_value_4(pstcore::tag_attach_size), 100000u + 2 * (7 + 12 + 7 + 12 + 3 + 13 + 4) + 1 + 12);

  pstcore::property_bag& empty = all[2].get_property_bag();
  // An attachment of no bytes keeps its data property: readers drop an attachment without one.
  ASSERT_TRUE(empty.prop_exists(pstcore::tag_attach_data_binary));
  EXPECT_TRUE(empty.get_value_variable(pstcore::tag_attach_data_binary).empty());
  EXPECT_EQ(empty.get_value_4(pstcore::tag_attach_method), pstcore::attach_by_value);
  // Opening as a message is refused by the attachment's method, before any question of what its
  // data holds.
  EXPECT_THROW(all[2].open_as_message(), std::bad_cast);

  // The table repeats some of each attachment's properties in its row, and rows follow the order
  // of writing. The size in row 0 must be the same 122 as in the attachment's own properties.
  pstcore::table& rows = read->get_attachment_table();
  EXPECT_EQ(rows->read_cell(1, pstcore::tag_attach_filename), Utf16(L"big.bin"));
  EXPECT_EQ(rows->get_cell_value(0, pstcore::tag_attach_size), 122u);
  EXPECT_EQ(rows->get_cell_value(2, pstcore::tag_attach_method), pstcore::attach_by_value);
}

// Data handed over as it was written (a data tree writer) gives the attachment the bytes and size
// that the same data handed over whole gives: in the heap when it fits, else in a subnode.
TEST_F(AttachmentWriterTest, DataWrittenAheadInPiecesEndsAsTheSameAttachment) {
  const auto m = NewMessage();
  // No data at all, a small value, two sizes one byte apart, and one far too large for a single
  // block.
  const std::vector<size_t> sizes = {0, 100, 3579, 3580, 100000};
  for (const size_t size : sizes) {
    pstcore::data_tree_writer data(m->get_db());
    const std::vector<uint8_t> bytes = Pattern(size);
    // The last piece is cut to what remains: 3580 bytes go in as four pieces of 777 and one of
    // 472. For size 0 the loop does not run, so a writer that was never appended to is handed
    // over.
    for (size_t at = 0; at < size; at += 777) data.append(bytes.data() + at, std::min<size_t>(777, size - at));
    pstcore::WritePSTAttachment(*m, L"a.bin", L"", L"", L"", L"", L"", data, L"", false);
    // Handing the data over empties the writer; the attachment has taken its content.
    EXPECT_EQ(data.size(), 0u);
  }
  pstcore::WriteEmbeddedMessageObjects(*m);
  // The reopened message is only a temporary here, so the attachments copied out of it must stay
  // readable after this pointer to it is gone.
  std::vector<attachment> all = Attachments(Reopened(m->get_id()));
  ASSERT_EQ(all.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    pstcore::property_bag& bag = all[i].get_property_bag();
    ASSERT_TRUE(bag.prop_exists(pstcore::tag_attach_data_binary)) << sizes[i];
    EXPECT_EQ(bag.get_value_variable(pstcore::tag_attach_data_binary), Pattern(sizes[i])) << sizes[i];
    // The same sum as for data handed over whole: the data, two bytes for each of the five
    // characters of "a.bin", and the fixed 12. For 3580 bytes that is 3602.
    EXPECT_EQ(bag.get_value_4(pstcore::tag_attach_size), sizes[i] + 2 * 5 + 12) << sizes[i];
  }
}

TEST_F(AttachmentWriterTest, RenderingPositionsCountTheRecipientTableWhetherCommittedOrNot) {
  // Each pass ends with a reopen, so the second message is created in the reopened store.
  for (const auto commit : {pstcore::message_commit::now, pstcore::message_commit::by_caller}) {
    const auto m = pstcore::CreatePSTMessage(store_.Inbox(), L"IPM.Note", commit);
    for (int i = 0; i < 3; ++i) pstcore::WritePSTAttachment(*m, L"a", L"", L"", L"", L"", L"", Pattern(10), L"", false);
    pstcore::WriteEmbeddedMessageObjects(*m);
    std::vector<uint32_t> positions;
    for (attachment& a : Attachments(Reopened(m->get_id()))) {
      positions.push_back(a.get_property_bag().get_value_4(pstcore::tag_rendering_position));
    }
    // The first attachment gets 1 and not 0, since the recipient table is counted ahead of it.
    // That must hold as well when the caller commits and the table is still unsaved while
    // attachments are added.
    EXPECT_EQ(positions, (std::vector<uint32_t>{1, 2, 3})) << static_cast<int>(commit);
  }
}

// Builds m holding outer and sibling, with outer holding a file and inner. Sibling stays empty, to
// show that what is written to outer does not reach it.
TEST_F(AttachmentWriterTest, AttachedMessagesNestAndTheirSizesAreFinalAfterTheCommits) {
  const auto m = NewMessage();
  const auto outer = pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note");
  const auto sibling = pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note");
  // Committed once already, empty.
  EXPECT_EQ(outer->get_property_bag().get_value_4(pstcore::tag_message_size), pstcore::NodeTreeSize(outer->get_node()));
  // Two messages created alike in the same parent must still get search keys of their own.
  EXPECT_NE(outer->get_property_bag().get_value_variable(pstcore::tag_search_key),
            sibling->get_property_bag().get_value_variable(pstcore::tag_search_key));
  EXPECT_FALSE(outer->get_parent_folder());

  outer->write_prop(pstcore::tag_subject, std::wstring(L"outer"));
  pstcore::WritePSTAttachment(*outer, L"in.txt", L"", L"", L"", L"", L"", Pattern(5000), L"", false);
  const auto inner = pstcore::CreateEmbeddedMessageAttachment(*outer, L"IPM.Note");
  inner->write_prop(pstcore::tag_subject, std::wstring(L"inner"));
  pstcore::table& recipients = inner->get_recipient_table();
  recipients->write_cell(recipients->add_row(1), kDisplayName, Utf16(L"Bo"));
  // Finished from the innermost outwards: the size recorded for an attached message covers its
  // whole node tree, so everything below it has to be final before its own parent is finished.
  pstcore::WriteEmbeddedMessageObjects(*inner);
  pstcore::WriteEmbeddedMessageObjects(*outer);
  pstcore::WriteEmbeddedMessageObjects(*m);

  const auto read = Reopened(m->get_id());
  std::vector<attachment> all = Attachments(read);
  ASSERT_EQ(all.size(), 2u);
  pstcore::property_bag& holder = all[0].get_property_bag();
  EXPECT_EQ(holder.get_value_4(pstcore::tag_attach_method), pstcore::attach_embedded_msg);
  // An attached message takes no counted position as by-value attachments do; it gets all bits set
  // instead.
  EXPECT_EQ(holder.get_value_4(pstcore::tag_rendering_position), 0xFFFFFFFFu);

  const auto read_outer = all[0].open_as_message();
  EXPECT_EQ(Text(read_outer->get_property_bag(), pstcore::tag_subject), L"outer");
  const std::vector<uint8_t> object = holder.get_value_variable(pstcore::tag_attach_data_object);
  // An assertion that ends the test, because the lines below index bytes 4 to 7.
  ASSERT_EQ(object.size(), 8u);
  // The last four bytes hold the size of the message's node tree, little-endian: 10 27 00 00 would
  // be 10000. The top byte is widened to unsigned first, so that shifting it by 24 cannot reach
  // the sign bit of an int.
  const uint32_t tree = object[4] | (object[5] << 8) | (object[6] << 16) | (uint32_t{object[7]} << 24);
  EXPECT_EQ(tree, pstcore::NodeTreeSize(read_outer->get_node()));
  // The 5000 bytes attached to outer after it was created must be in the tree, so a size left over
  // from its first, empty commit fails here.
  EXPECT_GT(tree, 5000u);
  // The holder's size is its own properties plus the tree of the message inside. The same number
  // must stand in the parent's table row.
  EXPECT_EQ(holder.get_value_4(pstcore::tag_attach_size), pstcore::EstimatePropertyBagSize(holder) + tree);
  EXPECT_EQ(read->get_attachment_table()->get_cell_value(0, pstcore::tag_attach_size),
            holder.get_value_4(pstcore::tag_attach_size));
  EXPECT_EQ(read_outer->get_property_bag().get_value_4(pstcore::tag_message_size), tree);

  std::vector<attachment> outer_attachments = Attachments(read_outer);
  ASSERT_EQ(outer_attachments.size(), 2u);
  EXPECT_EQ(outer_attachments[0].get_property_bag().get_value_variable(pstcore::tag_attach_data_binary), Pattern(5000));
  // Index 1, as in.txt was attached to outer before inner was.
  const auto read_inner = outer_attachments[1].open_as_message();
  EXPECT_EQ(Text(read_inner->get_property_bag(), pstcore::tag_subject), L"inner");
  EXPECT_EQ(read_inner->get_recipient_table()->read_cell(0, kDisplayName), Utf16(L"Bo"));
  EXPECT_THROW(all[1].open_as_message()->get_attachment_table(), pstcore::key_not_found<unsigned int>);
}

// An attached message is listed by its names (its file name also in its row of the table); one
// without names writes none.
TEST_F(AttachmentWriterTest, AnAttachedMessageCarriesItsNames) {
  const auto m = NewMessage();
  pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note", {L"fwd.eml", L"fwd.eml", L"message/rfc822"});
  pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note", {L"", L"The subject", L"message/rfc822"});
  pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note");
  pstcore::WriteEmbeddedMessageObjects(*m);
  const auto read = Reopened(m->get_id());
  std::vector<attachment> all = Attachments(read);
  ASSERT_EQ(all.size(), 3u);
  // A null pointer means that the property must be absent, not that it is empty.
  const struct {
    const wchar_t* fileName;
    const wchar_t* displayName;
    const wchar_t* mimeTag;
  } expected[] = {{L"fwd.eml", L"fwd.eml", L"message/rfc822"},
                  {nullptr, L"The subject", L"message/rfc822"},
                  {nullptr, nullptr, nullptr}};
  pstcore::table& table = read->get_attachment_table();
  for (size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    pstcore::property_bag& bag = all[i].get_property_bag();
    EXPECT_EQ(bag.get_value_4(pstcore::tag_attach_method), pstcore::attach_embedded_msg);
    // The assertion leaves only this lambda, so the checks of the other tags still run after one
    // fails.
    const auto check = [&](prop_tag tag, const wchar_t* text) {
      ASSERT_EQ(bag.prop_exists(tag), text != nullptr) << std::hex << tag;
      if (text == nullptr) return;
      EXPECT_EQ(Text(bag, tag), text);
    };
    check(pstcore::tag_attach_filename, expected[i].fileName);
    // The one file name given is written to both the short and the long name property.
    check(pstcore::tag_attach_long_filename, expected[i].fileName);
    check(pstcore::tag_display_name, expected[i].displayName);
    check(pstcore::tag_attach_mime_tag, expected[i].mimeTag);
    if (expected[i].fileName != nullptr) {
      EXPECT_EQ(table->read_cell(i, pstcore::tag_attach_filename), Utf16(expected[i].fileName));
    }
    EXPECT_EQ(bag.get_value_4(pstcore::tag_attach_size),
              pstcore::EstimatePropertyBagSize(bag) + pstcore::NodeTreeSize(all[i].open_as_message()->get_node()));
  }
}

TEST_F(AttachmentWriterTest, ABrokenDataObjectOpensNoMessage) {
  const auto m = NewMessage();
  pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note");
  pstcore::WriteEmbeddedMessageObjects(*m);
  attachment holder = *m->attachment_begin();
  pstcore::property_bag& bag = holder.get_property_bag();
  // Three bytes are too few for the 8-byte data object, so it is reported as damage.
  bag.write_prop(pstcore::tag_attach_data_object, {1, 2, 3});
  EXPECT_THROW(holder.open_as_message(), pstcore::database_corrupt);
  // A data object naming no subnode of the attachment.
  bag.write_prop(pstcore::tag_attach_data_object, {0x24, 0x7F, 0, 0, 0, 0, 0, 0});
  // The first four bytes are the node id, little-endian, here 0x7F24. The object has the right
  // length, so the failure comes from the subnode lookup.
  EXPECT_THROW(holder.open_as_message(), pstcore::key_not_found<unsigned int>);
  // The data object still names no subnode, yet the error is now bad_cast: the method is checked
  // before the data object is read.
  bag.write_inline_prop(pstcore::tag_attach_method, 6);
  EXPECT_THROW(holder.open_as_message(), std::bad_cast);
}

}  // namespace
}  // namespace messaging_testing
