// Messages written into a small store: creation, typed property writing with its contents-table
// row, the recipient table beside the properties, the commit and the read state.
#include "pst/messaging/message.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/property_writers.h"
#include "pst/messaging/subfolder.h"
#include "pst/messaging/testing/MessagingStore.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/BlockReferenceCheck.h"

namespace messaging_testing {
namespace {

using pstcore::message;
using pstcore::prop_value;

// The tests share one store and one Inbox object. The members are destroyed in reverse order, so
// the folder is released before the store it came from.
class MessageTest : public ::testing::Test {
 protected:
  // The Inbox, one object for the whole test as a folder's owner keeps it.
  const boost::shared_ptr<pstcore::folder>& Inbox() {
    // Looked up on first use and then kept, so row and count changes made through several messages
    // gather in one folder object. After Reopened clears it, the next call takes the folder from
    // the newly opened database.
    if (!inbox_) inbox_ = store_.Inbox();
    return inbox_;
  }

  boost::shared_ptr<message> NewMessage() { return pstcore::CreatePSTMessage(Inbox(), L"IPM.Note"); }

  // The message of `nid` as the file holds it, after the folder's owner has saved the folder and
  // committed, and the file was opened again.
  boost::shared_ptr<message> Reopened(node_id nid) {
    // The folder is saved before the commit because its new rows and counts wait in the folder
    // object until then. Committing first would leave them out of the file that is opened again.
    pstcore::save_folder(*Inbox());
    store_.Db()->commit(true);
    // The cached folder belongs to the database about to be replaced. Without this reset, the
    // Inbox() call below would return the old object, and tests would check memory instead of the
    // file.
    inbox_.reset();
    store_.Reopen();
    return pstcore::MakeMessageObject(store_.Db()->lookup_node(nid), Inbox());
  }

  // Declared before inbox_ so that it outlives it.
  MessagingStore store_;
  boost::shared_ptr<pstcore::folder> inbox_;
};

// An associated message (a folder's view, rule, form or setting) is listed in the folder's
// associated contents table, with its values mirrored there, and in none of its counts; read
// and unread alike.
TEST_F(MessageTest, AnAssociatedMessageIsListedApartAndCountedNowhere) {
  // The low five bits of a node id are its type, and 0x0F is an associated contents table: 0x802F
  // & 0x1F = 0x0F. The three columns listed are what the message's values can be mirrored into,
  // since a write adds no column.
  CreateTable(store_.Db(), 0x802F, {pstcore::tag_message_class, pstcore::tag_message_flags, kDisplayName});
  const auto view = pstcore::CreateUnstampedAssociatedMessage(Inbox());
  EXPECT_TRUE(pstcore::is_associated_message(view->get_id()));
  view->write_prop(pstcore::tag_message_class, std::wstring(L"IPM.Microsoft.FolderDesign.NamedView"));
  view->write_prop(pstcore::tag_message_flags,
                   static_cast<int32_t>(pstcore::msgflag_associated | pstcore::msgflag_read));
  pstcore::WriteEmbeddedMessageObjects(*view);
  // An ordinary message beside the associated one, so that the counts below can be 1 and show
  // which of the two was counted.
  const auto item = NewMessage();

  const auto m = Reopened(view->get_id());
  pstcore::property_bag& folder = Inbox()->get_property_bag();
  EXPECT_EQ(folder.get_value_4(pstcore::tag_content_count), 1u);
  // The one unread message is the ordinary item, whose flags are 0. The view is marked read, but
  // it would not be counted without that flag either.
  EXPECT_EQ(folder.get_value_4(pstcore::tag_content_unread_count), 1u);
  pstcore::table& associated = pstcore::AssociatedContentsTableLazy(*Inbox());
  ASSERT_EQ(associated->size(), 1u);
  EXPECT_EQ(associated->get_row_id(0), view->get_id());
  // The flags written above are associated 0x40 and read 0x01, together 0x41, found here in the
  // row as well as in the message.
  EXPECT_EQ(pstcore::const_table_row(0, associated.get_impl()).get_value_4(pstcore::tag_message_flags), 0x41u);
  // Addresses are compared, not contents: ContentsTableOf must return the very table object that
  // the folder uses, picked by the message's id. A second object over the same node would hold its
  // own unsaved changes.
  EXPECT_EQ(&pstcore::ContentsTableOf(*Inbox(), view->get_id()), &associated);
  EXPECT_EQ(&pstcore::ContentsTableOf(*Inbox(), item->get_id()), &pstcore::ContentsTableLazy(*Inbox()));
  EXPECT_EQ(pstcore::ContentsTableLazy(*Inbox())->size(), 1u);
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(m->get_property_bag(), pstcore::tag_message_class),
            L"IPM.Microsoft.FolderDesign.NamedView");
}

TEST_F(MessageTest, CreatedMessageHasItsFirstPropertiesItsRowAndIsCounted) {
  const auto first = NewMessage();
  const auto second = NewMessage();
  // The low five bits of a node id give the node's type; the rest is its index.
  EXPECT_EQ(first->get_id() & 0x1F, pstcore::nid_type_normal_message);

  const auto m = Reopened(first->get_id());
  pstcore::property_bag& bag = m->get_property_bag();
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(bag, pstcore::tag_message_class), L"IPM.Note");
  // Both times must come from one reading of the clock, or a new message could look modified after
  // its creation.
  EXPECT_EQ(bag.get_value_8(pstcore::tag_creation_time), bag.get_value_8(pstcore::tag_last_modification_time));
  EXPECT_EQ(bag.get_value_4(pstcore::tag_message_flags), 0u);
  // The size is checked against the node as read back, so the stored number has to count the node
  // with the size property already in it.
  EXPECT_EQ(bag.get_value_4(pstcore::tag_message_size), pstcore::NodeTreeSize(m->get_node()));
  EXPECT_EQ(bag.size(pstcore::tag_search_key), 16u);
  // Two messages with the same class and folder must still differ in search key. The second is
  // opened without a folder, which is enough for reading its properties.
  EXPECT_NE(bag.get_value_variable(pstcore::tag_search_key),
            pstcore::MakeMessageObject(store_.Db()->lookup_node(second->get_id()), {})
                ->get_property_bag()
                .get_value_variable(pstcore::tag_search_key));
  EXPECT_EQ(m->get_recipient_table()->size(), 0u);

  const auto inbox = Inbox();
  EXPECT_EQ(inbox->get_property_bag().get_value_4(pstcore::tag_content_count), 2u);
  EXPECT_EQ(inbox->get_property_bag().get_value_4(pstcore::tag_content_unread_count), 2u);
  // The folder's count is kept twice, in its own properties and in its row of the parent's
  // hierarchy table, and both must agree after the save.
  pstcore::table& hierarchy = inbox->get_parent()->get_hierarchy_table();
  EXPECT_EQ(hierarchy->get_cell_value(hierarchy->lookup_row(kInbox), pstcore::tag_content_count), 2u);

  pstcore::table& contents = pstcore::ContentsTableLazy(*inbox);
  const uint64_t row = contents->lookup_row(first->get_id());
  EXPECT_EQ(contents->read_cell(row, pstcore::tag_message_class), Utf16(L"IPM.Note"));
  EXPECT_EQ(contents->read_cell(row, pstcore::tag_search_key).size(), 16u);
  // These cells belong to the row alone; the message was given no such values by the test. The low
  // half of a tag is its type, so this is a 32-bit integer, the next a 64-bit one that is present
  // as 0, and the last a binary.
  EXPECT_TRUE(contents->prop_exists(row, 0x0E300003));
  EXPECT_EQ(contents->get_cell_value(row, 0x0E330014), 0u);
  // A variable-size cell is not marked present without a value.
  EXPECT_FALSE(contents->prop_exists(row, 0x0E340102));
}

TEST_F(MessageTest, AnUnstampedMessageHasNoValueButItsRowAndIsCounted) {
  const auto made = pstcore::CreateUnstampedPSTMessage(Inbox());
  pstcore::WriteEmbeddedMessageObjects(*made);
  const auto m = Reopened(made->get_id());
  pstcore::property_bag& bag = m->get_property_bag();
  // The size is written by WriteEmbeddedMessageObjects, not at creation, so it is the only
  // property here. Class, times, flags and search key are left for whoever fills the message.
  EXPECT_EQ(bag.get_prop_list(), std::vector<prop_tag>{pstcore::tag_message_size});
  EXPECT_EQ(m->get_recipient_table()->size(), 0u);
  EXPECT_EQ(Inbox()->get_property_bag().get_value_4(pstcore::tag_content_count), 1u);
  // A message without any flags property counts as unread, just as one with flags 0 does.
  EXPECT_EQ(Inbox()->get_property_bag().get_value_4(pstcore::tag_content_unread_count), 1u);

  pstcore::table& contents = pstcore::ContentsTableLazy(*Inbox());
  const uint64_t row = contents->lookup_row(made->get_id());
  EXPECT_FALSE(contents->prop_exists(row, pstcore::tag_message_class));
  EXPECT_FALSE(contents->prop_exists(row, pstcore::tag_message_flags));
  // The row has room for the search key its copy writes.
  EXPECT_TRUE(contents->has_column(pstcore::tag_search_key));
  // A column in the table does not mean a value in the row: has_column asks about the table,
  // prop_exists about this row's cell.
  EXPECT_FALSE(contents->prop_exists(row, pstcore::tag_search_key));
  EXPECT_EQ(contents->get_cell_value(row, 0x0E330014), 0u);
}

TEST_F(MessageTest, OneFolderSaveRecordsTheRowsAndCountsOfEveryMessageSinceTheLast) {
  std::vector<node_id> ids;
  for (int i = 0; i < 150; ++i) {
    const auto m = NewMessage();
    m->write_prop(0x0037001F, std::wstring(L"Subject ") + std::to_wstring(i));
    // Read messages are i = 0, 3, ..., 147, which makes 50 of the 150 and leaves the 100 unread
    // ones expected below. Creation counted them as unread first, so the count has to come down
    // again for these.
    if (i % 3 == 0) m->write_prop(pstcore::tag_message_flags, int32_t{pstcore::msgflag_read});
    pstcore::WriteEmbeddedMessageObjects(*m);
    ids.push_back(m->get_id());
  }
  // Called for its save, commit and reopening; the returned message is not needed.
  Reopened(ids.front());

  const auto inbox = Inbox();
  EXPECT_EQ(inbox->get_property_bag().get_value_4(pstcore::tag_content_count), 150u);
  EXPECT_EQ(inbox->get_property_bag().get_value_4(pstcore::tag_content_unread_count), 100u);
  pstcore::table& hierarchy = inbox->get_parent()->get_hierarchy_table();
  const uint64_t inbox_row = hierarchy->lookup_row(kInbox);
  EXPECT_EQ(hierarchy->get_cell_value(inbox_row, pstcore::tag_content_count), 150u);
  EXPECT_EQ(hierarchy->get_cell_value(inbox_row, pstcore::tag_content_unread_count), 100u);
  pstcore::table& contents = pstcore::ContentsTableLazy(*inbox);
  ASSERT_EQ(contents->size(), 150u);
  for (size_t i = 0; i < ids.size(); ++i) {
    const uint64_t row = contents->lookup_row(ids[i]);
    // Rows stand in the order in which the messages were created, so the position equals the loop
    // index.
    EXPECT_EQ(row, i);
    EXPECT_EQ(contents->read_cell(row, 0x0037001F), Utf16(L"Subject " + std::to_wstring(i)));
    EXPECT_EQ(contents->get_cell_value(row, pstcore::tag_message_flags), i % 3 == 0 ? pstcore::msgflag_read : 0u);
  }
}

// One value handed to write_prop and the bytes expected in the property bag. The upper 16 bits of
// the tag are the property id and the lower 16 its type, which selects the stored form.
struct StoredCase {
  const char* name;
  prop_tag tag;
  prop_value value;
  std::vector<uint8_t> stored;  // empty: the bag holds no such property
};

TEST_F(MessageTest, EachTypeIsStoredInItsOnDiskForm) {
  // Numbers are little-endian. Times go in as seconds since 1970 and are stored as 100-nanosecond
  // steps since 1601: 0 becomes 0x019DB1DED53E8000, and -1 is 10,000,000 steps less, ending in
  // 0xD4A5E980. A multi-string starts with its count and one offset per string: 4 + 3 * 4 = 16 for
  // "a", 18 for the empty string after its two bytes, and 18 again for "bc".
  const std::vector<StoredCase> cases = {
      {"short", 0x10000002, int16_t{-2}, {0xFE, 0xFF}},
      {"long", 0x10010003, int32_t{-5}, {0xFB, 0xFF, 0xFF, 0xFF}},
      {"boolean", 0x1002000B, true, {1}},
      {"i8", 0x10030014, int64_t{0x0102030405060708}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"systime 1970", 0x10040040, int64_t{0}, {0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01}},
      {"systime before 1970", 0x10050040, int64_t{-1}, {0x80, 0xE9, 0xA5, 0xD4, 0xDE, 0xB1, 0x9D, 0x01}},
      {"string8 bytes", 0x1006001E, std::string("ab\xE9"), {'a', 'b', 0xE9}},
      {"unicode", 0x1007001F, std::wstring(L"h\u00e9"), {'h', 0, 0xE9, 0}},
      {"binary", 0x10080102, std::vector<uint8_t>{1, 2, 3}, {1, 2, 3}},
      {"mv short", 0x10091002, std::vector<int16_t>{1, -1}, {1, 0, 0xFF, 0xFF}},
      {"mv long", 0x100A1003, std::vector<int32_t>{2}, {2, 0, 0, 0}},
      {"mv i8", 0x100B1014, std::vector<int64_t>{3}, {3, 0, 0, 0, 0, 0, 0, 0}},
      {"mv systime", 0x100C1040, std::vector<int64_t>{0}, {0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01}},
      {"mv unicode 1,0,2 chars", 0x100D101F, std::vector<std::wstring>{L"a", L"", L"bc"}, {3,   0, 0,   0, 16,  0, 0, 0,
                                                                                           18,  0, 0,   0, 18,  0, 0, 0,
                                                                                           'a', 0, 'b', 0, 'c', 0}},
      {"empty unicode", 0x100E001F, std::wstring(), {}},
      {"empty binary", 0x100F0102, std::vector<uint8_t>(), {}},
      {"empty string8", 0x1010001E, std::string(), {}},
      {"empty mv long", 0x10111003, std::vector<int32_t>(), {}},
  };
  const auto m = NewMessage();
  // The cases go into one message, so their ids must stay distinct; a repeated id would replace
  // the earlier value.
  for (const StoredCase& c : cases) m->write_prop(c.tag, c.value);
  pstcore::WriteEmbeddedMessageObjects(*m);
  const auto read = Reopened(m->get_id());
  for (const StoredCase& c : cases) {
    SCOPED_TRACE(c.name);
    pstcore::property_bag& bag = read->get_property_bag();
    // An empty value leaves no property behind, rather than one of length zero.
    if (c.stored.empty()) {
      EXPECT_FALSE(bag.prop_exists(c.tag));
      continue;
    }
    ASSERT_TRUE(bag.prop_exists(c.tag));
    // The bag reports the type it stored, which must be the lower half of the tag that was
    // written.
    EXPECT_EQ(bag.get_prop_type(c.tag), c.tag & 0xFFFF);
    EXPECT_EQ(bag.get_value_variable(c.tag), c.stored);
  }
}

// A type that write_prop has no writer for is refused, whatever the value, and nothing is written.
TEST_F(MessageTest, AnUnsupportedTypeIsRefusedAndWritesNothing) {
  const auto m = NewMessage();
  // The values are of kinds that write_prop accepts under other tags, such as int32_t for a long,
  // so it is the tag's type that causes the refusal.
  const std::pair<prop_tag, prop_value> refused[] = {
      {0x1012101E, std::vector<std::wstring>{L"x"}},  // PT_MV_STRING8
      {0x10130005, int64_t{1}},                       // PT_DOUBLE
      {0x10140048, std::vector<uint8_t>(16, 1)},      // PT_CLSID
      {0x10150004, int32_t{1}},                       // PT_FLOAT
      {0x1016000D, std::vector<uint8_t>(8, 1)},       // PT_OBJECT
  };
  // A new message already has properties, so the list is compared with its earlier state and not
  // with an empty one.
  const std::vector<prop_tag> before = m->get_property_bag().get_prop_list();
  for (const auto& [tag, value] : refused) {
    SCOPED_TRACE(testing::Message() << std::hex << tag);
    EXPECT_THROW(m->write_prop(tag, value), pstcore::not_implemented);
  }
  EXPECT_EQ(m->get_property_bag().get_prop_list(), before);
}

TEST_F(MessageTest, AValueOfTheWrongKindIsRefusedAndASecondWriteReplacesTheFirst) {
  const auto m = NewMessage();
  EXPECT_THROW(m->write_prop(0x10000003, std::wstring(L"x")), std::invalid_argument);
  // A time takes int64_t seconds; an int32_t is refused instead of being widened, so callers must
  // pass the exact kind.
  EXPECT_THROW(m->write_prop(0x10000040, int32_t{1}), std::invalid_argument);
  m->write_prop(0x10010003, int32_t{5});
  m->write_prop(0x10010003, int32_t{7});
  const std::vector<prop_tag> tags = m->get_property_bag().get_prop_list();
  // The list is searched for duplicates because reading the value back as 7 would not reveal an
  // old entry left beside the new one.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), 0x10010003u), 1);
  EXPECT_EQ(pstcore::ReadLongProperty(m->get_property_bag(), 0x10010003), 7);
  // The exception's key type is 16 bits wide because the bag looks properties up by id alone, here
  // 0x1002, without the type.
  EXPECT_THROW(pstcore::ReadLongProperty(m->get_property_bag(), 0x10020003), pstcore::key_not_found<unsigned short>);
}

TEST_F(MessageTest, SingleValuesReachTheContentsRowAndEmptyOnesLeaveItsCells) {
  const auto m = NewMessage();
  m->write_prop(0x0037001F, std::wstring(L"Subject one"));
  // The empty string does not clear the cell: the row still shows "Subject one" below.
  m->write_prop(0x0037001F, std::wstring());
  m->write_prop(0x00170003, int32_t{-1});
  m->write_prop(0x0E060040, int64_t{1000});
  m->write_prop(0x0E1B000B, true);
  m->write_prop(0x0FFF0102, std::vector<uint8_t>{9, 8});
  // No column: nothing to mirror, and no column is added.
  m->write_prop(0x10000003, int32_t{3});
  // A column of another type than the tag's takes nothing.
  m->write_prop(0x0E340003, int32_t{3});
  pstcore::WriteEmbeddedMessageObjects(*m);
  // The row changes wait in the folder's table, which the folder's owner saves.
  pstcore::table& contents = pstcore::ContentsTableLazy(*m->get_parent_folder());
  // Read from the same folder object without Reopened, so these are the table's pending changes
  // and not what the file holds.
  const uint64_t row = contents->lookup_row(m->get_id());
  EXPECT_EQ(contents->read_cell(row, 0x0037001F), Utf16(L"Subject one"));
  // The cell is read as an unsigned 32-bit number, so -1 comes back as 0xFFFFFFFF.
  EXPECT_EQ(contents->get_cell_value(row, 0x00170003), 0xFFFFFFFFu);
  // The row stores the converted time, not the 1000 seconds that were passed in.
  EXPECT_EQ(contents->get_cell_value(row, 0x0E060040), pstcore::time_t_to_filetime(1000));
  EXPECT_EQ(contents->get_cell_value(row, 0x0E1B000B), 1u);
  EXPECT_EQ(contents->read_cell(row, 0x0FFF0102), (std::vector<uint8_t>{9, 8}));
  EXPECT_FALSE(contents->has_column(0x10000003));
  // The row's column with id 0x0E34 is binary, type 0x0102. The integer written under the same id
  // must not be put into it.
  EXPECT_FALSE(contents->prop_exists(row, 0x0E340102));
  // The size is worked out when the message is committed and has to reach both places with the
  // same value.
  EXPECT_EQ(contents->get_cell_value(row, pstcore::tag_message_size),
            m->get_property_bag().get_value_4(pstcore::tag_message_size));
}

// A message finds its row once and checks it at each write: a row deleted between two writes
// moves the later rows up, and neither the message whose row went nor the one whose row moved
// writes into another message's row.
TEST_F(MessageTest, ARowDeletedBetweenWritesTakesNoOtherMessagesCells) {
  const auto first = NewMessage();
  const auto second = NewMessage();
  const auto third = NewMessage();
  first->write_prop(0x0037001F, std::wstring(L"First"));
  second->write_prop(0x0037001F, std::wstring(L"Second"));
  // These first writes let the three messages find their rows, at positions 0, 1 and 2, before one
  // of them goes.
  third->write_prop(0x0037001F, std::wstring(L"Third"));
  pstcore::table& contents = pstcore::ContentsTableLazy(*Inbox());
  // Deleted through the table, so the message objects are not told. The third message moves from
  // position 2 to 1, exactly where the second one found its row.
  contents->delete_row(contents->lookup_row(second->get_id()));
  // A write to remembered position 1 would now change the third message's subject. The subject is
  // what reveals this, since the third message sets its own importance again afterwards.
  second->write_prop(0x0037001F, std::wstring(L"Second again"));
  second->write_prop(0x00170003, int32_t{2});
  third->write_prop(0x00170003, int32_t{3});
  first->write_prop(0x00170003, int32_t{1});

  ASSERT_EQ(contents->size(), 2u);
  const struct {
    const boost::shared_ptr<message>& m;
    std::wstring subject;
    uint32_t importance;
  } expected[] = {{first, L"First", 1}, {third, L"Third", 3}};
  for (const auto& e : expected) {
    const uint64_t row = contents->lookup_row(e.m->get_id());
    EXPECT_EQ(contents->read_cell(row, 0x0037001F), Utf16(e.subject));
    EXPECT_EQ(contents->get_cell_value(row, 0x00170003), e.importance);
  }
}

TEST_F(MessageTest, AMessageWithoutFolderIsNotMirrored) {
  const auto created = NewMessage();
  // A second object over the same node, given no parent folder. The row exists in the Inbox, but
  // this object has no table to reach it through.
  const auto m = pstcore::MakeMessageObject(created->get_node(), {});
  m->write_prop(0x0037001F, std::wstring(L"Not in the row"));
  const auto inbox = Inbox();
  pstcore::table& contents = pstcore::ContentsTableLazy(*inbox);
  EXPECT_FALSE(contents->prop_exists(contents->lookup_row(created->get_id()), 0x0037001F));
}

// Recipient rows and properties are kept under one message node, so saving either must not put
// back an older state of the other. The writes and saves are interleaved to show it.
TEST_F(MessageTest, TableAndPropertySavesKeepEachOthersChanges) {
  const auto m = NewMessage();
  pstcore::table& recipients = m->get_recipient_table();
  const uint64_t row = recipients->add_row(1);
  recipients->write_cell(row, kDisplayName, Utf16(L"Ann"));
  m->write_prop(0x0037001F, std::wstring(L"before the table save"));
  // Saves the table alone, while the subject written just before is still waiting for the
  // message's own commit.
  recipients->save();
  m->write_prop(0x1001001F, std::wstring(L"after the table save"));
  // Added after the table's save, so this row depends on WriteEmbeddedMessageObjects saving the
  // table again.
  const uint64_t second = recipients->add_row(2);
  recipients->set_cell_value(second, 0x0C150003, 2);
  // A large value lives in a subnode of the message node, beside the table.
  m->write_prop(0x10000102, std::vector<uint8_t>(5000, 0x5A));
  pstcore::WriteEmbeddedMessageObjects(*m);

  const auto read = Reopened(m->get_id());
  pstcore::property_bag& bag = read->get_property_bag();
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(bag, 0x0037001F), L"before the table save");
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(bag, 0x1001001F), L"after the table save");
  EXPECT_EQ(bag.get_value_variable(0x10000102), std::vector<uint8_t>(5000, 0x5A));
  pstcore::table& read_recipients = read->get_recipient_table();
  ASSERT_EQ(read_recipients->size(), 2u);
  EXPECT_EQ(read_recipients->read_cell(0, kDisplayName), Utf16(L"Ann"));
  EXPECT_EQ(read_recipients->get_cell_value(1, 0x0C150003), 2u);
  EXPECT_EQ(bag.get_value_4(pstcore::tag_message_size), pstcore::NodeTreeSize(read->get_node()));
  // The size covers the subnodes too; the 5000-byte value alone accounts for more than the node's
  // own data would.
  EXPECT_GT(bag.get_value_4(pstcore::tag_message_size), 5000u);
}

TEST_F(MessageTest, ARecipientTableGrownIntoASubnodeIsKeptAcrossCommits) {
  const auto m = NewMessage();
  pstcore::table& recipients = m->get_recipient_table();
  // Enough rows to move the row matrix out of the heap into a subnode of the table's node,
  // then more after the first commit, so that the second changes blocks the first placed.
  for (uint32_t r = 0; r < 300; ++r) {
    // At this point rows 0 to 199 are in place; the remaining 100 are added to a table that has
    // already been saved once.
    if (r == 200) pstcore::WriteEmbeddedMessageObjects(*m);
    // Row ids run from 1 while positions run from 0, so position r holds id r + 1 when read back.
    const uint64_t row = recipients->add_row(r + 1);
    recipients->set_cell_value(row, 0x0C150003, r);
  }
  pstcore::WriteEmbeddedMessageObjects(*m);

  const auto read = Reopened(m->get_id());
  pstcore::table& read_recipients = read->get_recipient_table();
  ASSERT_EQ(read_recipients->size(), 300u);
  for (uint32_t r = 0; r < 300; ++r) {
    ASSERT_EQ(read_recipients->get_row_id(r), r + 1);
    ASSERT_EQ(read_recipients->get_cell_value(r, 0x0C150003), r);
  }
  pstcore::property_bag& bag = read->get_property_bag();
  EXPECT_EQ(bag.get_value_4(pstcore::tag_message_size), pstcore::NodeTreeSize(read->get_node()));
}

TEST_F(MessageTest, TheUnreadCountFollowsTheReadFlagAtEachCommit) {
  const auto m = NewMessage();
  // Reads the count afresh from the message's own parent folder at each call, without reopening
  // the file.
  const auto unread = [&] {
    return m->get_parent_folder()->get_property_bag().get_value_4(pstcore::tag_content_unread_count);
  };
  EXPECT_EQ(unread(), 1u);
  m->write_prop(pstcore::tag_message_flags, int32_t{pstcore::msgflag_read});
  pstcore::WriteEmbeddedMessageObjects(*m);
  EXPECT_EQ(unread(), 0u);
  // A commit without a change of the read flag must not lower the count a second time. The count
  // moves by the difference between the flag last counted and the flag now.
  pstcore::WriteEmbeddedMessageObjects(*m);
  EXPECT_EQ(unread(), 0u);
  m->write_prop(pstcore::tag_message_flags, int32_t{0});
  pstcore::WriteEmbeddedMessageObjects(*m);
  EXPECT_EQ(unread(), 1u);
}

TEST_F(MessageTest, WideStringsKeepAStoredString8TypeInTheStoresCharacterSet) {
  const auto m = NewMessage();
  pstcore::property_bag& bag = m->get_property_bag();
  m->write_prop(0x1000001E, std::string("old"));
  // The tag asks for Unicode, but the property is already stored as string8 and keeps that type.
  // The text is converted instead: é becomes 0xE9 and the euro sign 0x80, as in Windows-1252, one
  // byte per character.
  pstcore::WriteWideStringProperty(bag, 0x1000001F, L"caf\u00e9 \u20ac");
  EXPECT_EQ(bag.get_prop_type(0x10000000), pstcore::prop_type_string);
  EXPECT_EQ(bag.get_value_variable(0x1000001E), (std::vector<uint8_t>{'c', 'a', 'f', 0xE9, ' ', 0x80}));
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(bag, 0x1000001E), L"caf\u00e9 \u20ac");
}

TEST_F(MessageTest, CopyForWriteGivesAnIndependentCopyWithItsSubnodes) {
  const auto m = NewMessage();
  m->write_prop(0x10000102, std::vector<uint8_t>(4000, 7));
  pstcore::WriteEmbeddedMessageObjects(*m);
  // The copy is a bare node with an id of its own. It gets no contents row and is not counted, so
  // it is found again by its id only.
  const pstcore::node copy = store_.Db()->create_node(store_.Db()->alloc_nid(pstcore::nid_type_normal_message));
  pstcore::CopyForWrite(copy, m->get_node());
  copy->save();
  // Equal sizes over the whole tree show that the subnodes came along, not just the node's own
  // data.
  EXPECT_EQ(pstcore::NodeTreeSize(copy), pstcore::NodeTreeSize(m->get_node()));
  const auto read = Reopened(copy->get_id());
  EXPECT_EQ(read->get_property_bag().get_value_variable(0x10000102), std::vector<uint8_t>(4000, 7));
  EXPECT_EQ(read->get_recipient_table()->size(), 0u);
  const pstcore::node plain = store_.Db()->lookup_node(0x61);
  // When nothing hangs below a node, its tree size is simply the size of its own data.
  EXPECT_EQ(pstcore::NodeTreeSize(plain), plain->size());
}

// A node's data and, in id order, each subnode's id and data, one level down.
std::vector<std::vector<uint8_t>> NodeBytes(const pstcore::node& n) {
  std::vector<std::vector<uint8_t>> bytes(1, std::vector<uint8_t>(n->size()));
  // An empty node has nothing to read; its entry stays an empty vector, so the first element is
  // present in any case.
  if (!bytes[0].empty()) n->read(bytes[0], 0);
  const auto subnodes = n->subnode_block_slot();
  const auto end = pstcore::make_subnode_iterator(subnodes, true);
  for (auto it = pstcore::make_subnode_iterator(subnodes, false); !(it == end); ++it) {
    const pstcore::node child = n->lookup_subnode(it.key());
    // The id goes in as two bytes, low byte first, so 0x0692 would give 0x92, 0x06. It precedes
    // the child's data, so equal data under different ids does not compare equal.
    bytes.push_back({static_cast<uint8_t>(it.key()), static_cast<uint8_t>(it.key() >> 8)});
    bytes.emplace_back(child->size());
    child->read(bytes.back(), 0);
  }
  return bytes;
}

TEST_F(MessageTest, AMessageLeftToItsCallerIsRecordedOnlyWhenCommitted) {
  const auto later = pstcore::CreatePSTMessage(Inbox(), L"IPM.Note", pstcore::message_commit::by_caller);
  // The message object can be used before its node is recorded in the database; its id is already
  // assigned.
  EXPECT_FALSE(store_.Db()->node_exists(later->get_id()));
  later->write_prop(pstcore::tag_subject, std::wstring(L"once"));
  pstcore::WriteEmbeddedMessageObjects(*later);
  ASSERT_TRUE(store_.Db()->node_exists(later->get_id()));

  const auto m = Reopened(later->get_id());
  pstcore::property_bag& bag = m->get_property_bag();
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(bag, pstcore::tag_subject), L"once");
  EXPECT_EQ(bag.get_value_4(pstcore::tag_message_size), pstcore::NodeTreeSize(m->get_node()));
  EXPECT_EQ(bag.size(pstcore::tag_search_key), 16u);
  EXPECT_EQ(m->get_recipient_table()->size(), 0u);
  // Creation and the later commit together count the message once.
  EXPECT_EQ(Inbox()->get_property_bag().get_value_4(pstcore::tag_content_count), 1u);
}

TEST_F(MessageTest, DeletingAMessageNodeGivesBackEverythingSavedUnderIt) {
  // Attachments and a large value saved under the node: never committed, and added after the
  // last commit.
  const auto fill = [](message& m) {
    pstcore::WritePSTAttachment(m, L"a.bin", L"", L"", L"", L"", L"", std::vector<uint8_t>(9000, 1), L"", false);
    m.write_prop(0x10000102, std::vector<uint8_t>(5000, 2));
  };
  const auto never = pstcore::CreatePSTMessage(Inbox(), L"IPM.Note", pstcore::message_commit::by_caller);
  fill(*never);
  const auto committed = NewMessage();
  fill(*committed);
  // Has the same contents as the two deleted messages, and must come through their deletion
  // unchanged.
  const auto kept = NewMessage();
  fill(*kept);
  pstcore::WriteEmbeddedMessageObjects(*kept);

  pstcore::DeleteMessageNode(*never);
  pstcore::DeleteMessageNode(*committed);
  // DeleteMessageNode is given the node's message only; the contents rows are removed here
  // separately, so that none is left pointing to a missing node.
  pstcore::ContentsTableLazy(*Inbox())->delete_row(pstcore::ContentsTableLazy(*Inbox())->lookup_row(never->get_id()));
  pstcore::ContentsTableLazy(*Inbox())->delete_row(
      pstcore::ContentsTableLazy(*Inbox())->lookup_row(committed->get_id()));
  const node_id kept_id = kept->get_id();
  const auto read = Reopened(kept_id);
  EXPECT_FALSE(store_.Db()->node_exists(never->get_id()));
  EXPECT_FALSE(store_.Db()->node_exists(committed->get_id()));
  EXPECT_EQ(read->get_property_bag().get_value_variable(0x10000102), std::vector<uint8_t>(5000, 2));
  // The block check runs on the reopened database, so it sees what was committed, including the
  // blocks that the two deleted messages had taken up.
  const pst_testing::BlockReferences blocks = pst_testing::CollectBlockReferences(*store_.Db());
  EXPECT_EQ(blocks.Orphans(), std::vector<pstcore::block_id>{});
  EXPECT_EQ(blocks.Dangling(), std::vector<pstcore::block_id>{});
}

TEST_F(MessageTest, TemplateCopiesFollowTheTemplateAsRecorded) {
  // Makes a fresh node for each call and returns its bytes. The node is not saved, so the copies
  // do not stay in the store.
  const auto copy_of_template = [&] {
    const auto& db = store_.Db();
    const pstcore::node copy = db->create_node(db->alloc_nid(pstcore::nid_type_normal_message));
    pstcore::CopyTemplateForWrite(copy, pstcore::nid_recipient_table);
    return NodeBytes(copy);
  };
  const auto template_bytes = [&] { return NodeBytes(store_.Db()->lookup_node(pstcore::nid_recipient_table)); };
  const auto original = template_bytes();
  EXPECT_EQ(copy_of_template(), original);
  // The second copy must match as well, in case it is served from something kept by the first.
  EXPECT_EQ(copy_of_template(), original);

  // Enough rows that the row matrix moves into a subnode of the template.
  {
    pstcore::table changed(store_.Db()->lookup_node(pstcore::nid_recipient_table));
    for (uint32_t id = 1; id <= 200; ++id) changed->add_row(id);
    changed->save();
  }
  const auto grown = template_bytes();
  // NodeBytes gives one entry for the node itself and two per subnode, so more than one entry
  // proves that the rows did move into a subnode.
  ASSERT_GT(grown.size(), 1u);
  // The template changed after it had been copied twice; the next copy must follow the saved
  // change and bring the new subnode with it.
  EXPECT_EQ(copy_of_template(), grown);

  // Another database object over the file, with the template as committed.
  store_.Db()->commit(true);
  inbox_.reset();
  store_.Reopen();
  EXPECT_EQ(copy_of_template(), grown);
  // Creating the destination under the same id does not make a template of it: it was not saved,
  // so the lookup still fails.
  EXPECT_THROW(pstcore::CopyTemplateForWrite(store_.Db()->create_node(0x7FFE4), 0x7FFE4),
               pstcore::key_not_found<unsigned int>);
}

// A new message's recipient table has the template's columns and a PidTagSmtpAddress column, and
// no rows; the table made once from the template follows the template as recorded.
TEST_F(MessageTest, ANewRecipientTableHasTheTemplatesColumnsAndAnSmtpAddress) {
  // Columns are collected in a set because their order in the table does not matter here.
  const auto columns_of = [](pstcore::table& t) {
    std::set<prop_tag> tags;
    for (const prop_tag tag : t->get_prop_list()) tags.insert(tag);
    return tags;
  };
  std::set<prop_tag> expected = [&] {
    pstcore::table recipient_template(store_.Db()->lookup_node(pstcore::nid_recipient_table));
    return columns_of(recipient_template);
  }();
  // Makes sure that the template itself lacks the column; otherwise the insertion below would add
  // nothing and the test would not show where the column comes from.
  ASSERT_EQ(expected.count(pstcore::tag_smtp_address), 0u);
  expected.insert(pstcore::tag_smtp_address);
  const auto first = NewMessage();
  const auto second = NewMessage();
  // Two messages are checked because the second takes its table from what was prepared for the
  // first.
  for (const auto& m : {first, second}) {
    EXPECT_EQ(columns_of(m->get_recipient_table()), expected);
    EXPECT_EQ(m->get_recipient_table()->size(), 0u);
  }

  {
    pstcore::table changed(store_.Db()->lookup_node(pstcore::nid_recipient_table));
    changed->add_column(0x3A20001F);
    changed->save();
  }
  std::set<prop_tag> changed_expected = expected;
  changed_expected.insert(0x3A20001F);
  // Created after the template was saved with one more column, so the table prepared earlier must
  // not be used again for it.
  const auto third = NewMessage();
  EXPECT_EQ(columns_of(third->get_recipient_table()), changed_expected);

  const auto read = Reopened(first->get_id());
  // The first message keeps the columns it was created with; a later change of the template does
  // not reach existing messages.
  EXPECT_EQ(columns_of(read->get_recipient_table()), expected);
  EXPECT_EQ(read->get_recipient_table()->size(), 0u);
}

TEST_F(MessageTest, UniqueKeysDiffer) {
  std::set<std::string> keys;
  for (int i = 0; i < 100; ++i) {
    const std::vector<uint8_t> key = pstcore::MakeUniqueKey();
    // The set drops duplicates, so 100 entries at the end mean that no two keys were equal.
    keys.emplace(key.begin(), key.end());
  }
  EXPECT_EQ(keys.size(), 100u);
  EXPECT_EQ(keys.begin()->size(), 16u);
}

}  // namespace
}  // namespace messaging_testing
