// The recipient and attachment tables of a message: opened lazily and once, iterated row by row,
// and refused when their subnodes or entries are malformed, without reading outside them.
#include "pst/messaging/recipients.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <string>
#include <vector>

#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/testing/MessagingStore.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/LibraryErrors.h"

namespace messaging_testing {
namespace {

using pstcore::message;

constexpr prop_tag kRecipientType = 0x0C150003;

class RecipientsTest : public ::testing::Test {
 protected:
  // A committed message with recipients of these names, opened again after a reopen of the file.
  boost::shared_ptr<message> MessageWithRecipients(const std::vector<std::wstring>& names) {
    const auto m = pstcore::CreatePSTMessage(store_.Inbox(), L"IPM.Note");
    pstcore::table& recipients = m->get_recipient_table();
    uint32_t id = 0;
    for (const std::wstring& name : names) {
      const uint64_t row = recipients->add_row(++id);
      recipients->write_cell(row, kDisplayName, Utf16(name));
      recipients->set_cell_value(row, kRecipientType, 1);
    }
    pstcore::WriteEmbeddedMessageObjects(*m);
    store_.Db()->commit(true);
    store_.Reopen();
    nid_ = m->get_id();
    return Fresh();
  }

  // A new message object over the committed message node.
  boost::shared_ptr<message> Fresh() { return pstcore::MakeMessageObject(store_.Db()->lookup_node(nid_), {}); }

  static std::vector<std::wstring> Names(message& m) {
    std::vector<std::wstring> names;
    for (auto it = pstcore::recipient_begin(m); !(it == pstcore::recipient_end(m)); ++it) {
      names.push_back(pstcore::const_property_object::read_prop_wstring(**it, kDisplayName));
    }
    return names;
  }

  // Replaces the message's recipient subnode with `bytes`, in memory.
  static void SetRecipientSubnode(message& m, const std::vector<uint8_t>& bytes) {
    const pstcore::node sub = m.get_node()->lookup_subnode(pstcore::nid_recipient_table);
    sub->resize(bytes.size());
    if (!bytes.empty()) sub->write(bytes, 0);
    m.get_node()->save_subnode(sub);
  }

  static std::vector<uint8_t> RecipientSubnode(message& m) {
    const pstcore::node sub = m.get_node()->lookup_subnode(pstcore::nid_recipient_table);
    std::vector<uint8_t> bytes(sub->size());
    sub->read(bytes, 0);
    return bytes;
  }

  MessagingStore store_;
  node_id nid_ = 0;
};

TEST_F(RecipientsTest, RecipientsWithoutAttachmentsAndTablesOpenedOnce) {
  const auto m = MessageWithRecipients({L"Ann", L"Bo", L"Cy"});
  EXPECT_FALSE(m->recipient_table_handle());
  EXPECT_EQ(Names(*m), (std::vector<std::wstring>{L"Ann", L"Bo", L"Cy"}));
  pstcore::table& first = m->get_recipient_table();
  EXPECT_EQ(&m->get_recipient_table(), &first);
  const auto row = *pstcore::recipient_begin(*m);
  EXPECT_EQ(row->get_table(), first.get_impl());
  EXPECT_EQ(row->get_value_4(kRecipientType), 1u);
  EXPECT_FALSE(m->attachment_table_handle());
  EXPECT_THROW(m->get_attachment_table(), pstcore::key_not_found<unsigned int>);
  EXPECT_THROW(m->attachment_end(), pstcore::key_not_found<unsigned int>);
  EXPECT_EQ(Names(*m).size(), 3u);
}

TEST_F(RecipientsTest, AnEmptyRecipientTableHasNoRows) {
  const auto m = MessageWithRecipients({});
  EXPECT_TRUE(pstcore::recipient_begin(*m) == pstcore::recipient_end(*m));
}

TEST_F(RecipientsTest, AMissingOrBrokenRecipientTableIsTriedAgain) {
  const auto m = MessageWithRecipients({L"Ann"});
  SetRecipientSubnode(*m, std::vector<uint8_t>(64, 0xEE));
  EXPECT_THROW(m->get_recipient_table(), pstcore::database_corrupt);
  EXPECT_FALSE(m->recipient_table_handle());
  EXPECT_THROW(pstcore::recipient_begin(*m), pstcore::database_corrupt);

  const auto other = Fresh();
  other->get_node()->delete_subnode(pstcore::nid_recipient_table);
  EXPECT_THROW(other->get_recipient_table(), pstcore::key_not_found<unsigned int>);
  EXPECT_THROW(other->get_recipient_table(), pstcore::key_not_found<unsigned int>);
}

// Every byte of the recipient table changed, and every length cut off: the table opens and reads,
// or refuses, but never reads outside its node (checked by the address sanitizer).
TEST_F(RecipientsTest, MalformedRecipientTablesAreRefusedWithinTheirBytes) {
  const auto original = RecipientSubnode(*MessageWithRecipients({L"Ann", L"Bo"}));
  std::vector<std::vector<uint8_t>> variants;
  for (size_t i = 0; i < original.size(); ++i) {
    for (const uint8_t value : {uint8_t{0x00}, uint8_t{0xFF}, static_cast<uint8_t>(original[i] ^ 0x80)}) {
      variants.push_back(original);
      variants.back()[i] = value;
    }
  }
  for (size_t size = 0; size < original.size(); size += 7)
    variants.emplace_back(original.begin(), original.begin() + size);
  size_t refused = 0;
  const auto m = Fresh();
  for (const auto& bytes : variants) {
    // The changed bytes stay in a node object of their own; nothing is saved into the database.
    const pstcore::node sub = m->get_node()->lookup_subnode(pstcore::nid_recipient_table);
    sub->resize(bytes.size());
    if (!bytes.empty()) sub->write(bytes, 0);
    m->recipient_table_handle().reset();
    refused += pst_testing::RefusedCleanly([&] {
      m->recipient_table_handle() = boost::make_shared<pstcore::table>(sub);
      for (auto it = pstcore::recipient_begin(*m); !(it == pstcore::recipient_end(*m)); ++it) {
        const auto r = *it;
        for (const prop_tag tag : r->get_prop_list()) {
          if (pstcore::get_fixed_value_size(pstcore::get_tag_type(tag)) != 0) {
            r->get_value_4(tag);
          } else {
            r->get_value_variable(tag);
          }
        }
      }
    });
  }
  EXPECT_GT(refused, 0u);
}

// A row of the attachment table whose id names no attachment of the message is refused when it is
// reached.
TEST_F(RecipientsTest, AnAttachmentRowWithoutItsSubnodeIsRefused) {
  const auto m = pstcore::CreatePSTMessage(store_.Inbox(), L"IPM.Note");
  pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note");
  pstcore::WriteEmbeddedMessageObjects(*m);
  m->get_attachment_table()->add_row(0x7FFE5);
  auto it = m->attachment_begin();
  EXPECT_NO_THROW(*it);
  ++it;
  ASSERT_FALSE(it == m->attachment_end());
  EXPECT_THROW(*it, pstcore::key_not_found<unsigned int>);
}

}  // namespace
}  // namespace messaging_testing
