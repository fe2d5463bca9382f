// Messages copied between two small stores, straight from the source and from the message read
// whole ahead: named properties re-mapped, excluded tags, every value form as it stands, recipients,
// attachments with their own properties and attached messages two deep, OLE objects, the writer's
// stamps taken off; what is not read ahead; the multi-valued readers on broken values.
#include "pst/messaging/message_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/property_writers.h"
#include "pst/messaging/testing/MessagingStore.h"
#include "pst/ndb/exceptions.h"
#include "pst/testing/PstChecker.h"

namespace messaging_testing {
namespace {

using pstcore::message;
using pstcore::NameIdMapWriter;

// Property set of the numeric name 0x8510. The id standing for that name depends on the store: in
// the first test it is 0x8003 in the source and 0x8000 in the destination.
constexpr pstcore::guid kCommon{
    {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// A second property set, used for numeric names that merely take up ids in the source and for the
// string names "Keyword" and "Role".
constexpr pstcore::guid kOther{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};

// Reads text as a user of the library sees it, so a subject's prefix marker does not show: the
// stored text \x01\x04RE: x comes back as "RE: x". Tests that must prove the stored bytes read
// them with get_value_variable or read_cell instead.
std::wstring Text(pstcore::const_property_object& object, prop_tag tag) {
  return pstcore::const_property_object::read_prop_wstring(object, tag);
}

// The 8-byte little-endian form in which write_prop takes times, doubles and 64-bit integers here.
// Le64(5) gives 05 followed by seven zero bytes, whatever the byte order of the machine running
// the test.
std::vector<uint8_t> Le64(uint64_t v) {
  std::vector<uint8_t> bytes(8);
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return bytes;
}

// Adds to `m`, whose attachment table is made, an OLE object: an attachment whose PT_OBJECT value
// names its storage, subnode 0x2001F of the attachment holding `data` and, when `inner` is not
// empty, a subnode 0x2101F of its own holding `inner`.
void AddOLEObject(MessagingStore& store, message& m, const std::vector<uint8_t>& data,
                  const std::vector<uint8_t>& inner) {
  // The rest of this helper works from the inside out. The attachment's node, its storage and the
  // optional node below are created downwards, then saved upwards, since a parent's subnode tree
  // records where a child's data and own subnodes stand at the time of the save.
  pstcore::table& table = m.get_attachment_table();
  const pstcore::node_id ole = store.Db()->alloc_nid(pstcore::nid_type_attachment);
  pstcore::property_bag ole_bag(m.get_node()->create_subnode(ole));
  // The row id is the attachment's subnode id, which is how the table leads to the attachment.
  // Both must come from the same allocated id.
  table->add_row(ole);
  ole_bag.write_inline_prop(pstcore::tag_attach_method, 6);
  // The id can be fixed because subnode ids need to be distinct only within their parent. It must
  // agree with the first four bytes of the PT_OBJECT value built below.
  const pstcore::node storage = ole_bag.get_node()->create_subnode(0x2001F);
  storage->resize(data.size());
  storage->write(data, 0);
  if (!inner.empty()) {
    const pstcore::node below = storage->create_subnode(0x2101F);
    below->resize(inner.size());
    below->write(inner, 0);
    // Comes before the storage itself is saved into the attachment; in the other order the
    // attachment would record a storage without this subnode.
    storage->save_subnode(below);
  }
  ole_bag.get_node()->save_subnode(storage);
  // The subnode id 0x0002001F in little-endian order, the first half of the 8-byte PT_OBJECT
  // value.
  std::vector<uint8_t> value = {0x1F, 0x00, 0x02, 0x00};
  const std::vector<uint8_t> size = Le64(data.size());
  // Appends the low four bytes of the size, giving the 8 bytes that CopyPropertyValue demands of
  // an object. For 5000 bytes (0x1388) they are 88 13 00 00.
  value.insert(value.end(), size.begin(), size.begin() + 4);
  ole_bag.write_prop(pstcore::tag_attach_data_object, value);
  // Last, once the bag has its method, its object value and its storage, so that the message
  // records the finished attachment.
  m.get_node()->save_subnode(ole_bag.get_node());
}

// Whether the copy is made from the message read ahead (ReadPSTMessage) where it can be.
class MessageCopyTest : public ::testing::TestWithParam<bool> {
 protected:
  // Both are made once per test. CopyAndReopen opens the destination store again but does not make
  // to_pst_ again, so a later look at its name map goes through the object made here.
  void SetUp() override {
    from_pst_ = std::make_unique<pstcore::pst>(from_.Db());
    to_pst_ = std::make_unique<pstcore::pst>(to_.Db());
  }

  // Copies `source` into a new message of the destination's Inbox and commits it there.
  boost::shared_ptr<message> Copy(const boost::shared_ptr<message>& source) {
    // The class given here is a placeholder for the source's: the copy overwrites it, as the check
    // for IPM.Note.Custom shows.
    const auto copy = pstcore::CreatePSTMessage(to_.Inbox(), L"IPM.Note");
    pstcore::copied_message read;
    // With the parameter false nothing is read ahead. With it true, a message that ReadPSTMessage
    // declines falls through to the copy from its store, so a copy is made either way and
    // read_ahead_ tells a test which path made it. An error while reading passes out of here
    // instead of choosing the other path.
    read_ahead_ = GetParam() && pstcore::ReadPSTMessage(*source, *from_pst_, read, 4 * 1024 * 1024);
    if (read_ahead_) {
      pstcore::CopyPSTMessage(read, *copy, *to_pst_);
    } else {
      pstcore::CopyPSTMessage(*source, *from_pst_, *copy, *to_pst_);
    }
    // CopyPSTMessage commits nothing. The message's pending objects are written first, so that the
    // commit takes them to the file too.
    pstcore::WriteEmbeddedMessageObjects(*copy);
    to_.Db()->commit(true);
    return copy;
  }

  // Copy, with the destination opened again from its file: the copy as read from there.
  boost::shared_ptr<message> CopyAndReopen(const boost::shared_ptr<message>& source) {
    // The id is what is carried across the reopening. The message object itself is a temporary
    // that Copy's result releases at the end of this statement, before the store it belongs to is
    // opened again.
    const pstcore::node_id copied = Copy(source)->get_id();
    to_.Reopen();
    // Made without a parent folder, so tests that check the copy's row in its folder use Copy and
    // look before they reopen.
    return pstcore::MakeMessageObject(to_.Db()->lookup_node(copied), {});
  }

  // The stores are declared before the pst objects made over their databases. Members are
  // destroyed in reverse order, so the pst objects go first.
  MessagingStore from_;
  MessagingStore to_;
  std::unique_ptr<pstcore::pst> from_pst_;
  std::unique_ptr<pstcore::pst> to_pst_;
  // Whether the last Copy was made from the message read ahead.
  bool read_ahead_ = false;
};

// Runs each TEST_P of the fixture twice, with false and with true. The suite of parts is written
// with TEST_F and has no parameter, so its tests must not call Copy or CopyAndReopen, which ask
// for one.
INSTANTIATE_TEST_SUITE_P(FromSourceAndReadAhead, MessageCopyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ReadAhead" : "FromSource");
                         });

// The parts of the copy on their own.
class MessageCopyParts : public MessageCopyTest {};

TEST_P(MessageCopyTest, PropertiesArriveUnderTheDestinationsIdsAndForms) {
  // Three names take the ids 0x8000 to 0x8002, so that 0x8510 lands on 0x8003 here but on 0x8000
  // in the destination. If both stores gave it the same id, a copy that forgot to re-map would
  // pass.
  for (uint32_t lid : {1u, 2u, 3u}) NameIdMapWriter::Add(from_pst_->get_name_map(), {kOther, false, lid, {}});
  const auto source = pstcore::CreatePSTMessage(from_.Inbox(), L"IPM.Note.Custom");
  pstcore::SetNamedLongProperty(*source, *from_pst_, 0x8510, kCommon, 77);
  const pstcore::prop_id named =
      pstcore::GetOrCreateNamedPropByName(from_pst_->get_name_map(), kOther, L"Keyword", true);
  // An assertion rather than an expectation: the later checks prove a re-mapping only if the
  // source's id differs from the destination's.
  ASSERT_EQ(from_pst_->get_name_map().lookup(kCommon, 0x8510), 0x8003);
  source->write_prop(pstcore::make_prop_tag(named, pstcore::prop_type_wstring), std::wstring(L"kw"));
  pstcore::property_bag& bag = source->get_property_bag();
  // Raw 8-bit text with a character above 0x7F. It must arrive under 0x0037001F as UTF-16, which a
  // plain copy of the bytes would not give.
  bag.write_prop(0x0037001E, {'c', 'a', 'f', 0xE9});                               // PT_STRING8 subject
  // FILETIME counts units of 100 ns, so 9000000 is 0.9 s. A copy that passed the time through
  // whole seconds would lose it.
  bag.write_prop(0x0E060040, Le64(pstcore::time_t_to_filetime(43200) + 9000000));  // 12:00:00.9
  bag.write_inline_prop(0x66000004, 0x3FC00000);                                   // PT_FLOAT 1.5
  bag.write_prop(0x66010005, Le64(0x3FF8000000000000));                            // PT_DOUBLE 1.5
  bag.write_inline_prop(0x66020002, 0xFFFE);
  // Fixed-size items stand one after the other with no count before them: these 4 bytes are a
  // single item of value 1, not a count of 1.
  bag.write_prop(0x66031003, {1, 0, 0, 0});  // PT_MV_LONG
  pstcore::WriteMultiValuedStringProperty(bag, 0x6604101F, {L"a", L"bc"});
  pstcore::FileTimeVectorProperty(bag, 0x66051040, {0, 86400});
  bag.write_prop(0x66061014, Le64(5));
  // The two flags and the two 64-bit values that follow are the store-internal tags that a copy
  // leaves out. They have to be present in the source for their absence from the copy to prove
  // anything.
  bag.write_inline_prop(0x6704000B, 1);
  bag.write_inline_prop(0x6742000B, 1);
  bag.write_prop(0x67430014, Le64(1));
  bag.write_prop(0x67F40014, Le64(1));
  pstcore::WriteEmbeddedMessageObjects(*source);

  const auto copy = Copy(source);
  // Guards the test itself: should reading ahead decline this message, the ReadAhead run would
  // quietly test the copy from the source a second time.
  EXPECT_EQ(read_ahead_, GetParam());
  pstcore::property_bag& got = copy->get_property_bag();
  EXPECT_EQ(to_pst_->get_name_map().lookup(kCommon, 0x8510), 0x8000);
  // The tag is the destination's id 0x8000 in the upper half and the type 0x0003 in the lower. In
  // the source the same value stood under 0x80030003.
  EXPECT_EQ(got.get_value_4(0x80000003), 77u);
  const pstcore::prop_id copied_named = to_pst_->get_name_map().lookup(kOther, L"Keyword");
  EXPECT_EQ(Text(got, pstcore::make_prop_tag(copied_named, pstcore::prop_type_wstring)), L"kw");
  EXPECT_EQ(Text(got, pstcore::tag_message_class), L"IPM.Note.Custom");
  // The tag's type half is zero because a property is found by its id alone; the answer is the
  // type under which the value is stored, which is no longer 8-bit text.
  EXPECT_EQ(got.get_prop_type(0x00370000), pstcore::prop_type_wstring);
  EXPECT_EQ(Text(got, 0x0037001F), L"caf\u00e9");
  EXPECT_EQ(got.get_value_8(0x0E060040), pstcore::time_t_to_filetime(43200) + 9000000);
  EXPECT_EQ(got.get_value_4(0x66000004), 0x3FC00000u);
  EXPECT_EQ(got.get_value_8(0x66010005), 0x3FF8000000000000u);
  EXPECT_EQ(got.get_value_2(0x66020002), 0xFFFE);
  EXPECT_EQ(got.get_value_variable(0x66031003), (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(pstcore::ReadMultiValuedStringProperty(got, 0x6604101F), (std::vector<std::wstring>{L"a", L"bc"}));
  EXPECT_EQ(pstcore::ReadMultiValuedTimeProperty(got, 0x66051040), (std::vector<int64_t>{0, 86400}));
  EXPECT_EQ(got.get_value_variable(0x66061014), Le64(5));
  for (const prop_tag internal : {0x6704000Bu, 0x6742000Bu, 0x67430014u, 0x67F40014u}) {
    EXPECT_FALSE(got.prop_exists(internal)) << std::hex << internal;
  }
  // The size is left out of the copied properties, so it must be that of the copy's own node tree
  // and not the source's.
  EXPECT_EQ(got.get_value_4(pstcore::tag_message_size), pstcore::NodeTreeSize(copy->get_node()));
  // The copy's row in its folder carries the copied subject.
  pstcore::table& contents = pstcore::ContentsTableLazy(*copy->get_parent_folder());
  EXPECT_EQ(contents->read_cell(contents->lookup_row(copy->get_id()), 0x0037001F), Utf16(L"caf\u00e9"));
}

TEST_P(MessageCopyTest, EveryValueIsCopiedAsItStands) {
  const auto source = pstcore::CreatePSTMessage(from_.Inbox(), L"IPM.DistList");
  pstcore::property_bag& bag = source->get_property_bag();
  struct Value {
    prop_tag tag;     // as written in the source
    prop_tag copied;  // as read in the copy
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> expected;  // empty: the bytes themselves
  };
  const std::vector<uint8_t> guid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // A distribution list's members: a multi-valued binary of two entries.
  const std::vector<uint8_t> members = {2, 0, 0, 0, 12, 0, 0, 0, 15, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
  // The offsets count from the start of the value. In the members, two items need a header of 4 +
  // 2 * 4 = 12 bytes; the first runs from 12 to 15 (abc), the second from 15 to the end at 17
  // (de). When the 8-bit categories are widened, the header keeps its size but the second offset
  // moves from 13 to 14, since "A" now takes two bytes.
  const std::vector<Value> values = {
      {0x66001102, 0x66001102, members, {}},                                         // PT_MV_BINARY
      {0x66011003, 0x66011003, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {}},            // PT_MV_LONG
      {0x66021048, 0x66021048, guid, {}},                                            // PT_MV_CLSID
      {0x66030048, 0x66030048, guid, {}},                                            // PT_CLSID
      {0x66040006, 0x66040006, Le64(123456789), {}},                                 // PT_CURRENCY
      {0x66050007, 0x66050007, Le64(0x40E5000000000000), {}},                        // PT_APPTIME
      {0x66061040, 0x66061040, Le64(pstcore::time_t_to_filetime(0) + 1234567), {}},  // PT_MV_SYSTIME, 0.12 s
      {0x66070099, 0x66070099, {9, 8, 7}, {}},                                       // a type nobody defined
      // PT_MV_STRING8 (categories of an ANSI file) becomes PT_MV_UNICODE.
      {0x6608101E,
       0x6608101F,
       {2, 0, 0, 0, 12, 0, 0, 0, 13, 0, 0, 0, 'A', 0xE9},
       {2, 0, 0, 0, 12, 0, 0, 0, 14, 0, 0, 0, 'A', 0, 0xE9, 0}},
      // A subject with its prefix marker, and an empty text.
      {0x0037001F, 0x0037001F, Utf16(L"\x01\x04RE: x"), {}},
      {0x0070001F, 0x0070001F, {}, {}},
      {0x0E1D001E, 0x0E1D001F, {}, {}},
  };
  for (const Value& v : values) bag.write_prop(v.tag, v.bytes);
  // Kept out of the table above because it is a 4-byte value held inline: it is written and read
  // back by other calls than the values kept as bytes.
  bag.write_inline_prop(0x6609000A, 0x80004005);  // PT_ERROR
  // Creation time with fractions of a second; no last-modification time and no search key.
  bag.write_prop(pstcore::tag_creation_time, Le64(pstcore::time_t_to_filetime(1700000000) + 4321));
  // The writer stamps a new message with this time and a search key. Both are removed so that the
  // source lacks them, and the stamps that the writer gives the copy have to be dealt with by the
  // copying code.
  bag.remove_prop(pstcore::tag_last_modification_time);
  bag.remove_prop(pstcore::tag_search_key);
  pstcore::WriteEmbeddedMessageObjects(*source);

  const auto copied = Copy(source);
  EXPECT_EQ(read_ahead_, GetParam());
  // A message must have a time of modification: the copy's is its creation time, in its row too.
  const uint64_t created = pstcore::time_t_to_filetime(1700000000) + 4321;
  // Read before the store is reopened, while the copy still knows its parent folder.
  pstcore::table& contents = pstcore::ContentsTableLazy(*copied->get_parent_folder());
  EXPECT_EQ(contents->get_cell_value(contents->lookup_row(copied->get_id()), pstcore::tag_last_modification_time),
            created);
  to_.Reopen();
  const auto copy = pstcore::MakeMessageObject(to_.Db()->lookup_node(copied->get_id()), {});
  pstcore::property_bag& got = copy->get_property_bag();
  for (const Value& v : values) {
    ASSERT_TRUE(got.prop_exists(v.copied)) << std::hex << v.tag;
    EXPECT_EQ(got.get_prop_type(v.copied), pstcore::get_tag_type(v.copied)) << std::hex << v.tag;
    // The two empty texts have empty bytes and an empty expectation, so the fallback to the
    // source's bytes expects an empty value for them as well. The existence check above is what
    // tells an empty value from a lost one.
    EXPECT_EQ(got.get_value_variable(v.copied), v.expected.empty() ? v.bytes : v.expected) << std::hex << v.tag;
  }
  EXPECT_EQ(got.get_value_4(0x6609000A), 0x80004005u);
  // The loop has just shown that the marker's bytes are stored unchanged; the text reader leaves
  // them off.
  EXPECT_EQ(Text(got, 0x0037001F), L"RE: x");
  EXPECT_EQ(got.get_value_8(pstcore::tag_creation_time), created);
  // The source has a creation time but no modification time, so the copy takes the first for the
  // second, down to the 4321 units of 100 ns.
  EXPECT_EQ(got.get_value_8(pstcore::tag_last_modification_time), created);
  // Unlike the modification time, a missing search key gets no substitute: the writer's stamp is
  // simply taken out.
  EXPECT_FALSE(got.prop_exists(pstcore::tag_search_key));
}

// A recipient table that cannot be read fails the copy, from the source and from the message read
// ahead alike: a copy without its recipients would look whole.
TEST_P(MessageCopyTest, ARecipientTableThatCannotBeReadFailsTheCopy) {
  const auto written = pstcore::CreatePSTMessage(from_.Inbox(), L"IPM.Note");
  written->write_prop(0x0037001F, std::wstring(L"Damaged"));
  pstcore::WriteEmbeddedMessageObjects(*written);
  // A second object for the same message, whose recipient table this test has not opened. The
  // damage below is done to the table's node, and an object that had already read the table might
  // not notice it.
  const auto source = pstcore::MakeMessageObject(from_.Db()->lookup_node(written->get_id()), from_.Inbox());
  const pstcore::node recipients = source->get_node()->lookup_subnode(pstcore::nid_recipient_table);
  recipients->resize(64);
  // The same byte 64 times over cannot be the heap header with which a table's node begins, so
  // opening the table fails.
  recipients->write(std::vector<uint8_t>(64, 0xEE), 0);
  source->get_node()->save_subnode(recipients);
  // The error comes out of ReadPSTMessage in one run and out of CopyPSTMessage in the other.
  // ReadPSTMessage must throw here and not answer false, which is kept for messages it declines.
  EXPECT_THROW(Copy(source), pstcore::database_corrupt);
}

TEST_P(MessageCopyTest, RecipientsAttachmentsAndTwoLevelsOfAttachedMessagesAreCopied) {
  const auto source = pstcore::CreatePSTMessage(from_.Inbox(), L"IPM.Note");
  source->write_prop(pstcore::tag_subject, std::wstring(L"top"));
  pstcore::table& recipients = source->get_recipient_table();
  const uint64_t row = recipients->add_row(1);
  recipients->write_cell(row, kDisplayName, Utf16(L"Ann"));
  recipients->set_cell_value(row, 0x0C150003, 2);
  // An 8-bit column that the destination has to gain under another type: it is looked for below as
  // 0x5FF6001F.
  recipients->add_column(0x5FF6001E);
  recipients->write_cell(row, 0x5FF6001E, Utf16(L"Ann 8"));
  // More than a heap item can hold (3580 bytes), so the value gets a subnode of its own. The
  // pattern repeats every 251 bytes, which does not divide a block's size, so a misplaced block
  // would show.
  std::vector<uint8_t> data(9000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  pstcore::WritePSTAttachment(*source, L"data.bin", L"", L"", L"", L"", L"", data, L"", false);
  const auto level1 = pstcore::CreateEmbeddedMessageAttachment(*source, L"IPM.Note");
  level1->write_prop(pstcore::tag_subject, std::wstring(L"level 1"));
  const auto level2 = pstcore::CreateEmbeddedMessageAttachment(*level1, L"IPM.Note");
  level2->write_prop(pstcore::tag_subject, std::wstring(L"level 2"));
  // The innermost message is written first. Each call writes the attached messages pending in the
  // message it is given, so level 2 must be complete before level 1, and level 1 before the top
  // message.
  pstcore::WriteEmbeddedMessageObjects(*level2);
  pstcore::WriteEmbeddedMessageObjects(*level1);
  pstcore::WriteEmbeddedMessageObjects(*source);

  const auto copy = CopyAndReopen(source);
  // Holds in both runs: an attached message makes ReadPSTMessage decline, even when the caller
  // asks for reading ahead.
  EXPECT_FALSE(read_ahead_) << "copied from the source";
  pstcore::table& got_recipients = copy->get_recipient_table();
  ASSERT_EQ(got_recipients->size(), 1u);
  EXPECT_EQ(got_recipients->get_row_id(0), 1u);
  EXPECT_EQ(got_recipients->read_cell(0, kDisplayName), Utf16(L"Ann"));
  EXPECT_EQ(got_recipients->get_cell_value(0, 0x0C150003), 2u);
  EXPECT_EQ(got_recipients->get_column_type(0x5FF6001F), pstcore::prop_type_wstring);
  EXPECT_EQ(got_recipients->read_cell(0, 0x5FF6001F), Utf16(L"Ann 8"));

  std::vector<pstcore::attachment> attachments;
  for (auto it = copy->attachment_begin(); !(it == copy->attachment_end()); ++it) attachments.push_back(*it);
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].get_property_bag().get_value_variable(pstcore::tag_attach_data_binary), data);
  EXPECT_EQ(Text(attachments[0].get_property_bag(), pstcore::tag_attach_filename), L"data.bin");
  // The name stands twice, in the attachment's own properties and in its row of the attachment
  // table. A copy that filled in just one would look right to some readers.
  EXPECT_EQ(copy->get_attachment_table()->read_cell(0, pstcore::tag_attach_filename), Utf16(L"data.bin"));
  const auto got1 = attachments[1].open_as_message();
  EXPECT_EQ(Text(got1->get_property_bag(), pstcore::tag_subject), L"level 1");
  const auto got2 = (*got1->attachment_begin()).open_as_message();
  EXPECT_EQ(Text(got2->get_property_bag(), pstcore::tag_subject), L"level 2");
}

TEST_P(MessageCopyTest, AttachmentsRecipientsAndOLEObjectsKeepTheirOwnProperties) {
  const auto source = pstcore::CreatePSTMessage(from_.Inbox(), L"IPM.Note");
  pstcore::table& recipients = source->get_recipient_table();
  // Columns that the destination's table may lack, so that the copy has to add them before it can
  // write the cells.
  for (const prop_tag tag : {0x39000003u, 0x5FFD0003u, 0x3A00001Fu}) recipients->add_column(tag);
  const uint64_t row = recipients->add_row(7);
  recipients->write_cell(row, kDisplayName, Utf16(L"Ann"));
  recipients->set_cell_value(row, 0x0C150003, 1);
  recipients->set_cell_value(row, 0x39000003, 6);      // PidTagDisplayType: a remote mail user
  recipients->set_cell_value(row, 0x5FFD0003, 0x201);  // PidTagRecipientFlags
  // Zero in a column of variable size makes a cell that is present but holds nothing. The copy
  // must keep it apart from an absent cell, which is why presence and emptiness are both checked
  // below.
  recipients->set_cell_value(row, 0x3A00001F, 0);      // PidTagAccount: empty
  // An attached message whose attachment has names, flags and times of its own.
  const auto attached = pstcore::CreateEmbeddedMessageAttachment(*source, L"IPM.Note");
  attached->write_prop(pstcore::tag_subject, std::wstring(L"inner"));
  pstcore::WriteEmbeddedMessageObjects(*attached);
  {
    // Until the attached message is written into its parent, its attachment's properties are
    // reached through the pending entry. They are set before WriteEmbeddedMessageObjects runs on
    // the source, and the braces keep the reference from outliving that call.
    pstcore::property_bag& a = *source->pending_embedded_messages().back().attachment_bag;
    a.write_prop(0x3001001F, Utf16(L"Forwarded message"));
    a.write_prop(0x3707001F, Utf16(L"inner.msg"));
    a.write_inline_prop(0x37140003, 0x4);  // PidTagAttachFlags
    a.write_inline_prop(0x370B0003, 12);   // PidTagRenderingPosition
    a.write_prop(0x30070040, Le64(pstcore::time_t_to_filetime(1600000000) + 7));
  }
  // An OLE object: its data in a subnode of the attachment, named by the PT_OBJECT value.
  AddOLEObject(from_, *source, std::vector<uint8_t>(5000, 0x4F), {1, 2, 3});
  pstcore::WriteEmbeddedMessageObjects(*source);

  const auto copy = CopyAndReopen(source);
  EXPECT_FALSE(read_ahead_) << "copied from the source";
  pstcore::table& got_recipients = copy->get_recipient_table();
  ASSERT_EQ(got_recipients->size(), 1u);
  EXPECT_EQ(got_recipients->get_cell_value(0, 0x39000003), 6u);
  EXPECT_EQ(got_recipients->get_cell_value(0, 0x5FFD0003), 0x201u);
  EXPECT_TRUE(got_recipients->prop_exists(0, 0x3A00001F));
  EXPECT_TRUE(got_recipients->read_cell(0, 0x3A00001F).empty());

  std::vector<pstcore::attachment> attachments;
  for (auto it = copy->attachment_begin(); !(it == copy->attachment_end()); ++it) attachments.push_back(*it);
  ASSERT_EQ(attachments.size(), 2u);
  pstcore::property_bag& a = attachments[0].get_property_bag();
  EXPECT_EQ(Text(a, 0x3001001F), L"Forwarded message");
  EXPECT_EQ(Text(a, 0x3707001F), L"inner.msg");
  EXPECT_EQ(a.get_value_4(0x37140003), 0x4u);
  EXPECT_EQ(a.get_value_4(0x370B0003), 12u);
  EXPECT_EQ(a.get_value_8(0x30070040), pstcore::time_t_to_filetime(1600000000) + 7);
  EXPECT_EQ(Text(attachments[0].open_as_message()->get_property_bag(), pstcore::tag_subject), L"inner");
  // The rendering position belongs in the table row too, not just in the attachment's properties.
  EXPECT_EQ(copy->get_attachment_table()->get_cell_value(0, 0x370B0003), 12u);

  pstcore::property_bag& o = attachments[1].get_property_bag();
  EXPECT_EQ(o.get_value_4(pstcore::tag_attach_method), 6u);
  const std::vector<uint8_t> object = o.get_value_variable(pstcore::tag_attach_data_object);
  ASSERT_EQ(object.size(), 8u);
  // The second half of the object's value is its size, 0x1388, which is 5000.
  EXPECT_EQ(std::vector<uint8_t>(object.begin() + 4, object.end()), (std::vector<uint8_t>{0x88, 0x13, 0, 0}));
  // The copy is free to give the storage another subnode id than 0x2001F, so the test follows the
  // id in the copied value. The top byte is widened to unsigned first, because shifting it by 24
  // as an int could reach the sign bit.
  const uint32_t nid = object[0] | (object[1] << 8) | (object[2] << 16) | (uint32_t{object[3]} << 24);
  const pstcore::node copied_storage = o.get_node()->lookup_subnode(nid);
  EXPECT_EQ(copied_storage->read_all(), std::vector<uint8_t>(5000, 0x4F));
  ASSERT_TRUE(copied_storage->subnode_block_slot());
  std::vector<pstcore::node_id> below;
  // The last argument picks the end position when true and the first entry when false.
  const auto end = pstcore::make_subnode_iterator(copied_storage->subnode_block_slot(), true);
  for (auto it = pstcore::make_subnode_iterator(copied_storage->subnode_block_slot(), false); !(it == end); ++it) {
    below.push_back(it.key());
  }
  ASSERT_EQ(below.size(), 1u);
  // The nested node is found by walking the tree, not by the id 0x2101F, so the test fixes what is
  // copied and not the id it gets.
  EXPECT_EQ(copied_storage->lookup_subnode(below[0])->read_all(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_P(MessageCopyTest, ALargeAttachmentIsCopiedInPiecesWholeAndExact) {
  const auto source = pstcore::CreatePSTMessage(from_.Inbox(), L"IPM.Note");
  // Past the size from which the copy goes in pieces, and not a whole number of them.
  std::vector<uint8_t> data(1024 * 1024 + 70001);
  // The pattern repeats every 253 bytes, which does not divide a power of two. Pieces of such a
  // size that were swapped, repeated or dropped would change the data compared below.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 % 253);
  pstcore::WritePSTAttachment(*source, L"big.bin", L"", L"", L"", L"", L"", data, L"", false);
  pstcore::WriteEmbeddedMessageObjects(*source);

  const auto copy = CopyAndReopen(source);
  // The value is over 1 MB, so ReadPSTMessage declines the message although the whole would fit in
  // the 4 MB that Copy allows.
  EXPECT_FALSE(read_ahead_) << "copied from the source";
  ASSERT_FALSE(copy->attachment_begin() == copy->attachment_end());
  pstcore::attachment attachment = *copy->attachment_begin();
  EXPECT_EQ(attachment.get_property_bag().get_value_variable(pstcore::tag_attach_data_binary), data);
  EXPECT_EQ(Text(attachment.get_property_bag(), pstcore::tag_attach_filename), L"big.bin");
}

TEST_F(MessageCopyParts, SourceKeysOfIds) {
  // The map's one entry gets the id 0x8000, so 0x8001 is the first id that names nothing.
  NameIdMapWriter::Add(from_pst_->get_name_map(), {kCommon, false, 0x8510, {}});
  const pstcore::name_id_map& map = from_pst_->get_name_map();
  // Below 0x8000 the key is formed from the id itself, without an entry in the map.
  EXPECT_EQ(pstcore::SourceNamedProp(map, 0x0037), (pstcore::named_prop{pstcore::ps_mapi, false, 0x37, {}}));
  EXPECT_EQ(pstcore::SourceNamedProp(map, 0x8000), (pstcore::named_prop{kCommon, false, 0x8510, {}}));
  // The id just past the last entry names no entry, as every id after it: the copy fails the item
  // for a missing key carrying the id, not for a damaged map.
  for (const pstcore::prop_id past : {0x8001, 0x8002}) {
    try {
      pstcore::SourceNamedProp(map, past);
      // Records the failure and lets the loop go on to the next id. An exception of another type
      // is not caught and fails the test as well.
      ADD_FAILURE() << std::hex << past << " gave a key";
    } catch (const pstcore::key_not_found<unsigned short>& e) {
      EXPECT_EQ(e.which(), past);
    }
  }
  EXPECT_EQ(pstcore::RemapNamedPropId(0x0037001F, *from_pst_, *to_pst_), 0x0037001Fu);
}

TEST_P(MessageCopyTest, RecipientsAndAttachmentsOfAMessageReadAheadAreCopied) {
  // Named in the source alone: the recipient column made from it has to be re-mapped just as a
  // message property is, and the destination's map gains the key during the copy.
  const pstcore::prop_id named = pstcore::GetOrCreateNamedPropByName(from_pst_->get_name_map(), kOther, L"Role", true);
  const prop_tag role = pstcore::make_prop_tag(named, pstcore::prop_type_wstring);
  const auto source = pstcore::CreatePSTMessage(from_.Inbox(), L"IPM.Note");
  source->write_prop(pstcore::tag_subject, std::wstring(L"top"));
  pstcore::table& recipients = source->get_recipient_table();
  for (const prop_tag tag : {0x5FF6001Eu, 0x3A00001Fu, 0x3A16101Eu, role}) recipients->add_column(tag);
  // Row ids with a gap, and not starting at 0 or 1, so that rows numbered afresh in the copy would
  // be noticed.
  for (uint32_t id : {4u, 9u}) {
    const uint64_t row = recipients->add_row(id);
    recipients->write_cell(row, kDisplayName, Utf16(id == 4 ? L"Ann" : L"Bob"));
    recipients->set_cell_value(row, 0x0C150003, id == 4 ? 1 : 2);
    recipients->write_cell(row, 0x5FF6001E, Utf16(L"Ann 8"));                      // PT_STRING8 column
    recipients->set_cell_value(row, 0x3A00001F, 0);                                // empty
    // A count of 1, an offset of 8 and two 8-bit characters. Widened, the value grows from 10 to
    // 12 bytes while the offset stays at 8.
    recipients->write_cell(row, 0x3A16101E, {1, 0, 0, 0, 8, 0, 0, 0, 'x', 0xE9});  // PT_MV_STRING8
    recipients->write_cell(row, role, Utf16(L"chair"));
  }
  std::vector<uint8_t> data(9000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  pstcore::WritePSTAttachment(*source, L"data.bin", L"", L"", L"", L"", L"", data, L"", false);
  // An attachment without data: the copy must write an empty value for it and not leave the value
  // out.
  pstcore::WritePSTAttachment(*source, L"empty.txt", L"", L"", L"", L"", L"", {}, L"", false);
  pstcore::WriteEmbeddedMessageObjects(*source);

  const auto copy = CopyAndReopen(source);
  EXPECT_EQ(read_ahead_, GetParam());
  EXPECT_EQ(Text(copy->get_property_bag(), pstcore::tag_subject), L"top");
  pstcore::table& got = copy->get_recipient_table();
  ASSERT_EQ(got->size(), 2u);
  const prop_tag copied_role =
      pstcore::make_prop_tag(to_pst_->get_name_map().lookup(kOther, L"Role"), pstcore::prop_type_wstring);
  for (uint64_t row = 0; row < 2; ++row) {
    EXPECT_EQ(got->get_row_id(row), row == 0 ? 4u : 9u);
    EXPECT_EQ(got->read_cell(row, kDisplayName), Utf16(row == 0 ? L"Ann" : L"Bob"));
    EXPECT_EQ(got->get_cell_value(row, 0x0C150003), row == 0 ? 1u : 2u);
    EXPECT_EQ(got->read_cell(row, 0x5FF6001F), Utf16(L"Ann 8"));
    EXPECT_TRUE(got->prop_exists(row, 0x3A00001F));
    EXPECT_TRUE(got->read_cell(row, 0x3A00001F).empty());
    EXPECT_EQ(got->read_cell(row, 0x3A16101F), (std::vector<uint8_t>{1, 0, 0, 0, 8, 0, 0, 0, 'x', 0, 0xE9, 0}));
    EXPECT_EQ(got->read_cell(row, copied_role), Utf16(L"chair"));
  }
  std::vector<pstcore::attachment> attachments;
  for (auto it = copy->attachment_begin(); !(it == copy->attachment_end()); ++it) attachments.push_back(*it);
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].get_property_bag().get_value_variable(pstcore::tag_attach_data_binary), data);
  EXPECT_EQ(copy->get_attachment_table()->read_cell(1, pstcore::tag_attach_filename), Utf16(L"empty.txt"));
  pstcore::property_bag& empty = attachments[1].get_property_bag();
  EXPECT_TRUE(empty.get_value_variable(pstcore::tag_attach_data_binary).empty());
  EXPECT_NE(empty.get_node()->get_subnode_id(), 0u) << "empty data keeps its node of its own";
}

TEST_F(MessageCopyParts, AMessageOfMoreBytesThanTheLimitIsNotReadAhead) {
  const auto source = pstcore::CreatePSTMessage(from_.Inbox(), L"IPM.Note");
  pstcore::WritePSTAttachment(*source, L"data.bin", L"", L"", L"", L"", L"", std::vector<uint8_t>(20000, 7), L"",
                              false);
  pstcore::WriteEmbeddedMessageObjects(*source);
  pstcore::copied_message read;
  // The 20000 bytes of data alone pass the limit, so the answer is false. The same object is then
  // used for the second call, which relies on a refused read leaving nothing behind.
  EXPECT_FALSE(pstcore::ReadPSTMessage(*source, *from_pst_, read, 19000));
  EXPECT_TRUE(read.properties.empty() && read.attachments.empty()) << "left as it was";
  ASSERT_TRUE(pstcore::ReadPSTMessage(*source, *from_pst_, read, 40000));
  // The count covers at least the attachment's data; the properties held beside it add to it, and
  // the next check keeps the total within the limit given.
  EXPECT_GE(read.bytes, 20000u);
  EXPECT_LE(read.bytes, 40000u);
}

// Where a source message holds its large data.
enum class LargeData { kAttachment, kMessageValue, kAttachedMessage, kOLEObject, kRecipients };

// A message of the source holding `data` where `where` says.
boost::shared_ptr<message> LargeSource(MessagingStore& store, LargeData where, const std::vector<uint8_t>& data) {
  const auto source = pstcore::CreatePSTMessage(store.Inbox(), L"IPM.Note");
  source->write_prop(pstcore::tag_subject, std::wstring(L"large"));
  switch (where) {
    case LargeData::kAttachment:
      pstcore::WritePSTAttachment(*source, L"big.bin", L"", L"", L"", L"", L"", data, L"", false);
      break;
    case LargeData::kMessageValue:
      source->get_property_bag().write_prop(0x10090102, data);  // PidTagRtfCompressed
      break;
    case LargeData::kAttachedMessage: {
      // Puts the data one level deeper, in an attachment of the attached message. That message is
      // written here, before the source that holds it is written at the end.
      const auto attached = pstcore::CreateEmbeddedMessageAttachment(*source, L"IPM.Note");
      pstcore::WritePSTAttachment(*attached, L"big.bin", L"", L"", L"", L"", L"", data, L"", false);
      pstcore::WriteEmbeddedMessageObjects(*attached);
      break;
    }
    case LargeData::kOLEObject:
      // AddOLEObject adds its row to an existing table, and nothing has made one for this message
      // yet.
      pstcore::GetOrCreateAttachmentTable(*source);
      AddOLEObject(store, *source, data, {});
      break;
    case LargeData::kRecipients: {
      // Thousands of recipients of a small value each: the table is large, no value of it is.
      constexpr size_t kPerRecipient = 2000;
      constexpr pstcore::prop_tag kEntryId = 0x0FFF0102;
      pstcore::table& recipients = source->get_recipient_table();
      if (!recipients->has_column(kEntryId)) recipients->add_column(kEntryId);
      // For the 6291579 bytes of the stop test this gives 3146 rows with ids from 1 on, the last
      // holding the remaining 1579 bytes.
      for (size_t at = 0, id = 1; at < data.size(); at += kPerRecipient, ++id) {
        const uint64_t row = recipients->add_row(id);
        const auto end = data.begin() + static_cast<ptrdiff_t>(std::min(data.size(), at + kPerRecipient));
        recipients->write_cell(row, kEntryId, std::vector<uint8_t>(data.begin() + static_cast<ptrdiff_t>(at), end));
      }
      break;
    }
  }
  pstcore::WriteEmbeddedMessageObjects(*source);
  return source;
}

// A copy told to stop stops within its data, wherever the message holds it, at the look that
// finds the stop asked: a few MB into a value of more, or into the rows of a table of more. What it wrote is given up
// with the save it was made in, as after any failure of the copy, and the file committed then follows the format: the
// space of the data written before the stop is free again.
TEST_F(MessageCopyParts, ACopyToldToStopStopsWithinItsLargeData) {
  // Six looks' worth of data, so that a stop at the third falls well inside it wherever the data
  // is held.
  std::vector<uint8_t> data(6 * pstcore::copy_stop::bytes_per_look + 123);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 % 251);
  const struct {
    const char* name;
    LargeData where;
  } cases[] = {{"an attachment", LargeData::kAttachment},
               {"a value of the message", LargeData::kMessageValue},
               {"an attached message", LargeData::kAttachedMessage},
               {"an OLE object", LargeData::kOLEObject},
               {"a recipient table", LargeData::kRecipients}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = LargeSource(from_, c.where, data);
    // Puts the source on file before the copy, so that the data is read from a committed store.
    from_.Db()->commit(true);
    const auto copy = pstcore::CreatePSTMessage(to_.Inbox(), L"IPM.Note");
    int looks = 0;
    // True at the third look and at no other. A copy that carried on past it would be told false
    // from then on, and the count checked below would go beyond 3.
    pstcore::copy_stop stop([&looks] { return ++looks == 3; });
    {
      // The scope must end before the commit below, so that what was saved within it is given up
      // first. EXPECT_THROW catches copy_stopped, so the scope is left at the closing brace and
      // not by the exception. The new message was created outside it.
      pstcore::save_scope scope(*to_.Db());
      EXPECT_THROW(pstcore::CopyPSTMessage(*source, *from_pst_, *copy, *to_pst_, &stop), pstcore::copy_stopped);
    }
    EXPECT_EQ(3, looks) << "stopped at the look that found the stop asked";
    to_.Db()->commit(true);
    // A node database of a test: its maps, trees and blocks checked, not the nodes of a store.
    EXPECT_THAT(pst_testing::InspectPstFile(to_.Path(), {.read_every_block = true, .complete_store = false}).faults,
                testing::IsEmpty());
  }
}

// A copy whose stop is never asked is the whole copy, and looks about once per MB.
TEST_F(MessageCopyParts, ACopyWithAStopNeverAskedIsWhole) {
  // Just over three times the interval, which makes three looks. The 5 bytes beyond it and the
  // message's small properties are far from enough for a fourth.
  std::vector<uint8_t> data(3 * pstcore::copy_stop::bytes_per_look + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 % 251);
  const auto source = LargeSource(from_, LargeData::kAttachment, data);
  const auto copy = pstcore::CreatePSTMessage(to_.Inbox(), L"IPM.Note");
  int looks = 0;
  pstcore::copy_stop stop([&looks] {
    ++looks;
    return false;
  });
  // Called directly, since Copy passes no stop and needs a test parameter.
  pstcore::CopyPSTMessage(*source, *from_pst_, *copy, *to_pst_, &stop);
  pstcore::WriteEmbeddedMessageObjects(*copy);
  EXPECT_EQ(3, looks);
  ASSERT_FALSE(copy->attachment_begin() == copy->attachment_end());
  EXPECT_EQ((*copy->attachment_begin()).get_property_bag().get_value_variable(pstcore::tag_attach_data_binary), data);
}

// A stored value and the exact text of the error that reading it must give.
struct BrokenValue {
  std::vector<uint8_t> bytes;
  const char* error;
};

TEST_F(MessageCopyParts, MultiValuedReadersRefuseBrokenValues) {
  const auto m = pstcore::CreatePSTMessage(from_.Inbox(), L"IPM.Note");
  pstcore::property_bag& bag = m->get_property_bag();
  // Two values are too short: 3 bytes cannot hold the count, and 8 bytes cannot hold a count of 2
  // with its two offsets (12 bytes). In the third, the first item would run from 16 back to 12. In
  // the fourth it would run from 12 to 40 in a value of 14 bytes. The last has one item, which
  // ends where the value does, at 10, but starts at 40; so it counts as ending before its start,
  // not as running past the end.
  const std::vector<BrokenValue> cases = {
      {{1, 0, 0}, "mv prop too short"},
      {{2, 0, 0, 0, 12, 0, 0, 0}, "mv prop too short"},
      {{2, 0, 0, 0, 16, 0, 0, 0, 12, 0, 0, 0, 'a', 0, 'b', 0}, "inconsistent mv prop toc"},
      {{2, 0, 0, 0, 12, 0, 0, 0, 40, 0, 0, 0, 'a', 0}, "mv prop offset past the end"},
      {{1, 0, 0, 0, 40, 0, 0, 0, 'a', 0}, "inconsistent mv prop toc"},
  };
  for (const BrokenValue& c : cases) {
    // Each case replaces the value of the one before under the same tag.
    bag.write_prop(0x6600101F, c.bytes);
    try {
      pstcore::ReadMultiValuedProperty(bag, 0x6600101F);
      ADD_FAILURE() << c.error;
    } catch (const pstcore::database_corrupt& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // Both offsets are 12, so the first item is empty. The second has 6 bytes beginning 01 00 01 00;
  // those four are dropped, which leaves "x".
  bag.write_prop(0x6600101F, {2, 0, 0, 0, 12, 0, 0, 0, 12, 0, 0, 0, 1, 0, 1, 0, 'x', 0});
  EXPECT_EQ(pstcore::ReadMultiValuedStringProperty(bag, 0x6600101F), (std::vector<std::wstring>{L"", L"x"}));
  // One item from offset 8 to the end at 9: a single 8-bit character, decoded through the store's
  // character set.
  bag.write_prop(0x6601101E, {1, 0, 0, 0, 8, 0, 0, 0, 0xE9});
  EXPECT_EQ(pstcore::ReadMultiValuedStringProperty(bag, 0x6601101E), (std::vector<std::wstring>{L"\u00e9"}));
}

}  // namespace
}  // namespace messaging_testing
