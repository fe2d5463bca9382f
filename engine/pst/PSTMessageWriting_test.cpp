// Messages written into a copy of the empty-store template, committed, and read back by this
// project's reader and, when they are installed, by two independent PST readers run as black
// boxes (readpst and pffexport).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/db_context.h"
#include "pst/testing/PstChecker.h"

namespace {

using ZentrelMIMEEngineCommon::PSTAssetStore;

using pstcore::message;
using pstcore::node_id;
using pstcore::prop_tag;

// The high half of a tag is the property id and the low half its type, so 0x1000001F is id 0x1000
// as type 0x001F, UTF-16 text. Types 0x0040 and 0x0003 are a time and a 32-bit integer. The writer
// and the reader are given the same tag, so a change of type here changes both sides.
constexpr prop_tag kBody = 0x1000001F;
constexpr prop_tag kSenderName = 0x0C1A001F;
constexpr prop_tag kSenderEmail = 0x0C1F001F;
constexpr prop_tag kSenderAddrType = 0x0C1E001F;
constexpr prop_tag kDisplayTo = 0x0E04001F;
constexpr prop_tag kDeliveryTime = 0x0E060040;
constexpr prop_tag kSubmitTime = 0x00390040;
constexpr prop_tag kRecipientType = 0x0C150003;
constexpr prop_tag kAddressType = 0x3002001F;
constexpr prop_tag kEmailAddress = 0x3003001F;
constexpr prop_tag kDisplayName = 0x3001001F;
constexpr prop_tag kImportance = 0x00170003;
constexpr prop_tag kInternetCodepage = 0x3FDE0003;

// PSETID_Common {00062008-0000-0000-C000-000000000046} and PS_INTERNET_HEADERS.
constexpr pstcore::guid kCommon{
    {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The bytes stand in stored order, with the first three groups of a GUID little-endian: in kCommon
// above, 00062008 becomes 08 20 06 00.
constexpr pstcore::guid kInternetHeaders{
    {0x86, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Sums are cut to eight bits: Pattern(100, 3) starts 3, 16, 29, and byte 97 is 3 + 1261 + 1 =
// 1265, kept as 241. The i / 97 term keeps the data from repeating every 256 bytes, since bytes
// 256 apart differ by 2 or 3, so a shifted or misplaced piece shows up. Different seeds tell the
// attachments apart.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13 + i / 97);
  return bytes;
}

// The stream is read through its buffer, so whitespace and zero bytes are kept. A file that cannot
// be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::filesystem::path& path) {
  const std::vector<uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Takes the base interface of property bags and table rows, so one call serves both.
std::wstring Text(pstcore::const_property_object& object, prop_tag tag) {
  return pstcore::const_property_object::read_prop_wstring(object, tag);
}

using external_tool::OnPath;

// Every regular file under `root`.
std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  // Throws if `root` does not exist, which fails the test when a tool has written no output
  // folder. The order of the result is unspecified, so callers only count the files or search all
  // of them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// Searches raw bytes, so it finds a text only where the tool wrote it in the same encoding and
// unbroken.
bool AnyFileHolds(const std::vector<std::filesystem::path>& files, const std::string& text) {
  for (const auto& f : files) {
    if (ReadFileText(f).find(text) != std::string::npos) return true;
  }
  return false;
}

// Ignores file names, because the exporting tool chooses them. The size comparison comes first so
// that only files of the right length are read.
bool AnyFileIs(const std::vector<std::filesystem::path>& files, const std::vector<uint8_t>& bytes) {
  for (const auto& f : files) {
    if (std::filesystem::file_size(f) == bytes.size() && ReadFileBytes(f) == bytes) return true;
  }
  return false;
}

struct Recipient {
  std::wstring name;
  std::wstring address;
  // MAPI recipient type: 1 is To, 2 is Cc.
  int32_t type;
};

void AddRecipients(message& m, const std::vector<Recipient>& recipients) {
  pstcore::table& table = m.get_recipient_table();
  for (const Recipient& r : recipients) {
    // The row id is one more than the rows present, so an empty table gets 1, then 2. The id is
    // worked out before the row is added; `row` is the position that the cell writes below need.
    const uint64_t row = table->add_row(static_cast<uint32_t>(table->size() + 1));
    table->write_cell(row, kDisplayName, ZentrelStringUtilities::WStringToUTF16LEBytes(r.name));
    table->set_cell_value(row, kRecipientType, static_cast<uint32_t>(r.type));
    table->write_cell(row, kEmailAddress, ZentrelStringUtilities::WStringToUTF16LEBytes(r.address));
    table->write_cell(row, kAddressType, ZentrelStringUtilities::WStringToUTF16LEBytes(L"SMTP"));
  }
}

class PSTMessageWritingTest : public ::testing::Test {
 protected:
  // Each test starts from a fresh copy of the template in its own folder, so node ids and named
  // properties from one test do not reach another.
  void SetUp() override {
    path_ = folder_.File("out.pst");
    PSTAssetStore::CreateFromTemplate(path_);
    Open();
  }

  void Open() {
    // The old store is let go first. Without this line the assignment below would open the file
    // again while the old store still held it, because the new object is built before the old one
    // is destroyed. Callers must drop their folders and messages beforehand, which is why the
    // tests write inside an inner block.
    store_.reset();
    store_ = std::make_unique<pstcore::pst>(pstcore::open_database(std::wstring(path_.begin(), path_.end()), false));
  }

  // "Deleted Items", under the top of the personal folders.
  boost::shared_ptr<pstcore::folder> MailFolder() {
    const auto root = pstcore::open_root_folder(*store_);
    // Looks two levels down by display name and throws if either name is absent, so a changed
    // template fails loudly instead of handing a null folder to the caller.
    for (const auto top : pstcore::get_subfolders(root)) {
      if (Text(top->get_property_bag(), kDisplayName) != L"Top of Personal Folders") continue;
      for (const auto child : pstcore::get_subfolders(top)) {
        if (Text(child->get_property_bag(), kDisplayName) == L"Deleted Items") return child;
      }
    }
    throw std::runtime_error("no Deleted Items");
  }

  // What the owner of a folder does at the end of a run: saves its tables and node, then commits.
  void Finish(pstcore::folder& f) {
    // The order matters: the table is saved into the folder's node, then the node, and only then
    // does the commit put them in the file. It may be called again after more messages, as the
    // test of many messages does.
    pstcore::ContentsTableLazy(f)->save();
    f.get_property_bag().get_node()->save();
    store_->get_db()->commit(true);
  }

  // A message with a property of every type the writer takes, recipients, a small and a large
  // attachment by value and an attached message holding an attachment of its own.
  boost::shared_ptr<message> WriteFullMessage(const boost::shared_ptr<pstcore::folder>& f,
                                              const std::wstring& subject) {
    const auto m = pstcore::CreatePSTMessage(f, L"IPM.Note");
    m->write_prop(pstcore::tag_subject, subject);
    m->write_prop(kBody, std::wstring(L"Body of ") + subject + L"\r\nsecond line");
    m->write_prop(kSenderName, std::wstring(L"Sam Sender"));
    m->write_prop(kSenderEmail, std::wstring(L"sam@example.com"));
    m->write_prop(kSenderAddrType, std::wstring(L"SMTP"));
    m->write_prop(kDisplayTo, std::wstring(L"Ann Able; Bob Baker"));
    // Times are passed as seconds since 1970, and read_prop_time_t gives the same number back.
    m->write_prop(kDeliveryTime, int64_t{1700000000});
    m->write_prop(kSubmitTime, int64_t{1699999000});
    m->write_prop(kImportance, int32_t{2});
    m->write_prop(kInternetCodepage, int32_t{65001});
    // Ids 0x6600 to 0x6609 each take a different type, so a fault can be traced to one type. In
    // the low half, 0x1000 marks a multi-valued property: 0x0003 is one 32-bit integer, 0x1003 a
    // list of them.
    m->write_prop(0x66000002, int16_t{-3});
    m->write_prop(0x6601000B, true);
    // Needs more than 32 bits and is negative, so losing the upper half or the sign would change
    // it.
    m->write_prop(0x66020014, int64_t{-1234567890123});
    m->write_prop(0x6603001E, std::string("eight bit"));
    m->write_prop(0x66040102, Pattern(40, 1));
    m->write_prop(0x66051002, std::vector<int16_t>{1, 2, 3});
    m->write_prop(0x66061003, std::vector<int32_t>{-1, 7});
    m->write_prop(0x66071014, std::vector<int64_t>{1LL << 40});
    m->write_prop(0x66081040, std::vector<int64_t>{0, 1700000000});
    // The empty string in the middle checks that element boundaries survive when two elements
    // start at the same offset.
    m->write_prop(0x6609101F, std::vector<std::wstring>{L"one", L"", L"three"});
    // 0x8510 is the property's number within its set, not the id in its tag. The store's name map
    // assigns that id, so readers must look it up.
    pstcore::SetNamedLongProperty(*m, *store_, 0x8510, kCommon, 369);
    const pstcore::prop_id named =
        pstcore::GetOrCreateNamedPropByName(store_->get_name_map(), kInternetHeaders, L"x-mailer", true);
    m->write_prop(pstcore::make_prop_tag(named, pstcore::prop_type_wstring), std::wstring(L"test mailer"));
    AddRecipients(*m, {{L"Ann Able", L"ann@example.com", 1}, {L"Bob Baker", L"bob@example.com", 2}});

    // The order of attachments is relied on when reading back: index 0 is small, 1 large, 2 the
    // attached message. The large one exceeds the 8192 bytes of a PST block, so its data has to be
    // spread over several.
    pstcore::WritePSTAttachment(*m, L"small.txt", L"", L"", L"small.txt", L"small.txt", L"text/plain", Pattern(100, 3),
                                L".txt", false);
    pstcore::WritePSTAttachment(*m, L"large.bin", L"", L"", L"large.bin", L"large.bin", L"application/octet-stream",
                                Pattern(70000, 5), L".bin", false);
    const auto inner = pstcore::CreateEmbeddedMessageAttachment(*m, L"IPM.Note");
    inner->write_prop(pstcore::tag_subject, std::wstring(L"Inner of ") + subject);
    inner->write_prop(kBody, std::wstring(L"Inner body"));
    AddRecipients(*inner, {{L"Cy Cole", L"cy@example.com", 1}});
    pstcore::WritePSTAttachment(*inner, L"inner.dat", L"", L"", L"inner.dat", L"inner.dat", L"", Pattern(5000, 9),
                                L".dat", false);
    // Runs from the inside out, after the inner message has its properties, recipient and
    // attachment, so the outer call comes when everything beneath it is complete.
    pstcore::WriteEmbeddedMessageObjects(*inner);
    pstcore::WriteEmbeddedMessageObjects(*m);
    return m;
  }

  // Members are destroyed in reverse order, so the store goes before the folder object that holds
  // its file.
  TempFolder folder_;
  std::string path_;
  std::unique_ptr<pstcore::pst> store_;
};

// Writes two messages, reopens the file and compares against literal values, so the reader is
// checked against known data and not against the writer's memory. Two messages show that the
// second leaves the first intact.
TEST_F(PSTMessageWritingTest, WrittenMessagesReadBackWhole) {
  {
    const auto f = MailFolder();
    WriteFullMessage(f, L"First subject");
    WriteFullMessage(f, L"Second subject");
    Finish(*f);
  }
  Open();
  const auto f = MailFolder();
  // The folder's stored count and the rows of its contents table are kept separately, so both are
  // checked.
  EXPECT_EQ(f->get_property_bag().get_value_4(pstcore::tag_content_count), 2u);
  pstcore::table& contents = pstcore::ContentsTableLazy(*f);
  ASSERT_EQ(contents->size(), 2u);
  const std::wstring subjects[] = {L"First subject", L"Second subject"};
  for (uint64_t row = 0; row < 2; ++row) {
    SCOPED_TRACE(row);
    // The contents table carries its own subject cell beside the message's property, which is
    // checked further down. Rows are expected in the order the messages were written.
    EXPECT_EQ(ZentrelStringUtilities::UTF16LEBytesToWString(contents->read_cell(row, pstcore::tag_subject).data(),
                                                            contents->read_cell(row, pstcore::tag_subject).size()),
              subjects[row]);
    // The id of a contents row is the node id of its message, which is how a row leads to the full
    // message.
    const auto m = pstcore::MakeMessageObject(store_->get_db()->lookup_node(contents->get_row_id(row)), f);
    pstcore::property_bag& bag = m->get_property_bag();
    EXPECT_EQ(Text(bag, pstcore::tag_subject), subjects[row]);
    EXPECT_EQ(Text(bag, kBody), L"Body of " + subjects[row] + L"\r\nsecond line");
    // The 16-bit value comes back unsigned, so -3 reads as 0x10000 - 3 = 0xFFFD.
    EXPECT_EQ(bag.get_value_2(0x66000002), 0xFFFD);
    EXPECT_EQ(bag.get_value_8(0x66020014), static_cast<uint64_t>(-1234567890123LL));
    EXPECT_EQ(Text(bag, 0x6603001E), L"eight bit");
    EXPECT_EQ(bag.get_value_variable(0x66040102), Pattern(40, 1));
    EXPECT_EQ(pstcore::const_property_object::read_prop_time_t(bag, kDeliveryTime), 1700000000);
    // A count of 4 bytes, three 4-byte offsets and the UTF-16 text without terminators: 6 bytes
    // for "one", 0 for the empty string and 10 for "three", 32 in all.
    EXPECT_EQ(bag.size(0x6609101F), 4u + 12 + 16);
    EXPECT_EQ(bag.get_value_4(pstcore::make_prop_tag(store_->lookup_prop_id(kCommon, 0x8510), 3)), 369u);
    // The lookup uses the reopened store, so it also proves that the name map itself was saved.
    const pstcore::prop_id named = store_->get_name_map().lookup(kInternetHeaders, L"x-mailer");
    EXPECT_EQ(Text(bag, pstcore::make_prop_tag(named, pstcore::prop_type_wstring)), L"test mailer");
    EXPECT_EQ(m->get_recipient_table()->size(), 2u);

    std::vector<pstcore::attachment> attachments;
    for (auto it = m->attachment_begin(); !(it == m->attachment_end()); ++it) attachments.push_back(*it);
    // Stops the test here if the count is off, since the fixed indexes below would run past the
    // end.
    ASSERT_EQ(attachments.size(), 3u);
    EXPECT_EQ(attachments[0].get_property_bag().get_value_variable(pstcore::tag_attach_data_binary), Pattern(100, 3));
    EXPECT_EQ(attachments[1].get_property_bag().get_value_variable(pstcore::tag_attach_data_binary), Pattern(70000, 5));
    const auto inner = attachments[2].open_as_message();
    EXPECT_EQ(Text(inner->get_property_bag(), pstcore::tag_subject), L"Inner of " + subjects[row]);
    EXPECT_EQ(inner->get_recipient_table()->size(), 1u);
    auto inner_attachment = *inner->attachment_begin();
    EXPECT_EQ(inner_attachment.get_property_bag().get_value_variable(pstcore::tag_attach_data_binary),
              Pattern(5000, 9));
  }
}

// The copy carries every type over; an object's value names a node of its own file, and what that
// node holds is compared where it is read (an attached message).
bool IsCopiedType(uint16_t type) { return type != pstcore::prop_type_object; }

// Every copied property of `a` (store `pa`) is in `b` (store `pb`) under b's id for its key, with
// the same value; 8-bit text compares as text.
void ExpectSameProperties(pstcore::const_property_object& a, pstcore::pst& pa, pstcore::const_property_object& b,
                          pstcore::pst& pb, const std::vector<prop_tag>& skipped) {
  // Walks the properties of `a` only, so a property found just in `b` is not reported.
  for (const prop_tag tag : a.get_prop_list()) {
    if (!IsCopiedType(tag & 0xFFFF) || std::find(skipped.begin(), skipped.end(), tag) != skipped.end()) continue;
    SCOPED_TRACE(testing::Message() << std::hex << tag);
    prop_tag other = tag;
    // Ids from 0x8000 up are handed out by each store, so the same property may have different ids
    // in the two files. A tag 0x8005001F is turned into its key through `pa`, and `pb` might give
    // 0x8012 for that key, making 0x8012001F; the type half stays.
    if ((tag >> 16) >= 0x8000) {
      const pstcore::named_prop key = pstcore::SourceNamedProp(pa.get_name_map(), static_cast<uint16_t>(tag >> 16));
      other = pstcore::make_prop_tag(pb.get_name_map().lookup(key), tag & 0xFFFF);
    }
    // A failed ASSERT leaves only this function: the remaining properties of this object go
    // unchecked, while the caller carries on with recipients and attachments.
    ASSERT_TRUE(b.prop_exists(other));
    if ((tag & 0xFFFF) == pstcore::prop_type_string || (tag & 0xFFFF) == pstcore::prop_type_wstring) {
      EXPECT_EQ(Text(a, tag), Text(b, other));
    } else if ((tag & 0xFFFF) == pstcore::prop_type_mv_string) {
      EXPECT_EQ(pstcore::ReadMultiValuedStringProperty(a, tag), pstcore::ReadMultiValuedStringProperty(b, other));
    } else if (pstcore::get_fixed_value_size(tag & 0xFFFF) == 8) {
      EXPECT_EQ(a.get_value_8(tag), b.get_value_8(other));
    } else if (pstcore::is_inline_prop_type(tag & 0xFFFF)) {
      EXPECT_EQ(a.get_value_4(tag), b.get_value_4(other));
    } else {
      EXPECT_EQ(a.get_value_variable(tag), b.get_value_variable(other));
    }
  }
}

// Compares properties, then recipients by row, then attachments by position, and calls itself for
// attached messages to any depth. The stored message size is left out at every level.
void ExpectSameMessage(message& a, pstcore::pst& pa, message& b, pstcore::pst& pb) {
  ExpectSameProperties(a.get_property_bag(), pa, b.get_property_bag(), pb, {pstcore::tag_message_size});
  pstcore::table& ra = a.get_recipient_table();
  pstcore::table& rb = b.get_recipient_table();
  ASSERT_EQ(ra->size(), rb->size());
  for (uint64_t row = 0; row < ra->size(); ++row) {
    // Wrapping a row as a property object lets the comparison used for messages serve for table
    // rows too.
    pstcore::const_table_row x(row, ra.get_impl());
    pstcore::const_table_row y(row, rb.get_impl());
    ExpectSameProperties(x, pa, y, pb, {});
  }
  std::vector<pstcore::attachment> xs;
  std::vector<pstcore::attachment> ys;
  for (auto it = a.attachment_begin(); !(it == a.attachment_end()); ++it) xs.push_back(*it);
  for (auto it = b.attachment_begin(); !(it == b.attachment_end()); ++it) ys.push_back(*it);
  ASSERT_EQ(xs.size(), ys.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    pstcore::property_bag& x = xs[i].get_property_bag();
    // For the message from WriteFullMessage this is true for the third attachment; the call below
    // then compares the inner message, whose inner.dat takes the other branch.
    if (x.get_value_4(pstcore::tag_attach_method) == pstcore::attach_embedded_msg) {
      ExpectSameMessage(*xs[i].open_as_message(), pa, *ys[i].open_as_message(), pb);
    } else {
      ExpectSameProperties(x, pa, ys[i].get_property_bag(), pb, {});
    }
  }
}

TEST_F(PSTMessageWritingTest, AMessageCopiedToAnotherFileReadsBackIdentical) {
  node_id written = 0;
  {
    const auto f = MailFolder();
    // The node id is all that is kept, because the message object must not outlive the store it
    // came from.
    written = WriteFullMessage(f, L"Copied subject")->get_id();
    Finish(*f);
  }
  const std::string other_path = folder_.File("copy.pst");
  ZentrelMIMEEngineCommon::PSTAssetStore::CreateFromTemplate(other_path);
  node_id copied = 0;
  {
    pstcore::pst other(pstcore::open_database(std::wstring(other_path.begin(), other_path.end()), false));
    auto root = pstcore::open_root_folder(other);
    boost::shared_ptr<pstcore::folder> target;
    for (const auto top : pstcore::get_subfolders(root)) {
      // Ends with the last subfolder visited. Which one it is does not matter, since the copy is
      // found again by its node id.
      for (const auto child : pstcore::get_subfolders(top)) target = child;
    }
    ASSERT_TRUE(target);
    const auto source = pstcore::MakeMessageObject(store_->get_db()->lookup_node(written), {});
    const auto copy = pstcore::CreatePSTMessage(target, L"IPM.Note");
    // Both stores are passed because named property ids differ between files. The copy begins as
    // an empty message and is filled here.
    pstcore::CopyPSTMessage(*source, *store_, *copy, other);
    pstcore::WriteEmbeddedMessageObjects(*copy);
    copied = copy->get_id();
    // The same steps as Finish, which commits store_ and so cannot serve the second file.
    pstcore::ContentsTableLazy(*target)->save();
    target->get_property_bag().get_node()->save();
    other.get_db()->commit(true);
  }
  Open();
  pstcore::pst other(pstcore::open_database(std::wstring(other_path.begin(), other_path.end()), false));
  const auto a = pstcore::MakeMessageObject(store_->get_db()->lookup_node(written), {});
  const auto b = pstcore::MakeMessageObject(other.get_db()->lookup_node(copied), {});
  ExpectSameMessage(*a, *store_, *b, other);
  // The comparison above only shows that source and copy agree. This fixes the stored form itself:
  // -1 as FF FF FF FF, then 7 as 07 00 00 00, little-endian with no count in front.
  EXPECT_EQ(b->get_property_bag().get_value_variable(0x66061003),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 7, 0, 0, 0}));
}

// Messages written and committed as an export writes them: the block ids a message takes run up,
// but a block enters the block B-tree when its node is saved, and the blocks of the folder's
// tables, which change with every message, only when the folder is saved before a commit. The
// pages of both trees stay full all the same, and the trees are no deeper than their entries
// need; the independent readers read the file.
TEST_F(PSTMessageWritingTest, ManyMessagesLeaveBothTreesFullAndNoDeeperThanTheyNeed) {
  constexpr int kMessages = 3000;
  constexpr int kPerCommit = 500;
  {
    const auto f = MailFolder();
    for (int i = 0; i < kMessages; ++i) {
      const auto m = pstcore::CreatePSTMessage(f, L"IPM.Note");
      m->write_prop(pstcore::tag_subject, L"Message " + std::to_wstring(i));
      // Lengths run from 300 to 1500 characters in steps of 200, so the messages do not all take
      // blocks of one size.
      m->write_prop(kBody, std::wstring(300 + (i % 7) * 200, L'x'));
      // True at i = 499, 999 and so on to 2999, six commits in all. The Finish after the loop then
      // commits with no new message.
      if (i % kPerCommit == kPerCommit - 1) Finish(*f);
    }
    Finish(*f);
  }
  // Closes the store so that the checker and the tools read the finished file with nothing held
  // open.
  store_.reset();
  const pst_testing::PstCheckResult result = pst_testing::InspectPstFile(path_);
  EXPECT_EQ(result.faults, std::vector<std::string>{});
  for (const pst_testing::BTreeShape* tree : {&result.nbt, &result.bbt}) {
    EXPECT_EQ(tree->Depth(), tree->LeastDepth()) << tree->entries << " entries";
    EXPECT_GE(tree->Fill(0), 0.95) << "leaves";
    // Above the leaves, every level has the fewest pages its entries fit in (a fill bar would
    // not do: 23 entries need two pages, 57.5 % full).
    for (size_t level = 1; level < tree->Depth(); ++level) {
      const pst_testing::BTreeLevel& at = tree->levels[level];
      // Division rounded up: with a capacity of 20, 23 entries give (23 + 19) / 20 = 2 pages.
      EXPECT_EQ(at.pages, (at.entries + tree->nonleaf_capacity - 1) / tree->nonleaf_capacity)
          << "level " << level << " of a tree of " << tree->entries << " entries";
    }
  }
  EXPECT_GT(result.bbt.entries, uint64_t{3 * kMessages});

  std::string log;
  if (OnPath("readpst")) {
    const std::filesystem::path out = folder_.Path() / "readpst";
    // readpst needs its output directory to exist already.
    std::filesystem::create_directories(out);
    // -D includes deleted items, without which the messages in this folder would be left out; -e
    // writes each message to a file of its own, so the file count is the message count. -j 0 turns
    // off parallel jobs.
    ASSERT_EQ(external_tool::Run("readpst", {"-j", "0", "-q", "-D", "-e", "-o", out.string(), path_}, log), 0) << log;
    EXPECT_EQ(FilesUnder(out).size(), size_t{kMessages});
  }
  if (OnPath("pffexport")) {
    const std::string target = folder_.File("pff");
    // "-m items" leaves out recovered items, which would upset the count. The tool adds ".export"
    // to the target name.
    ASSERT_EQ(external_tool::Run("pffexport", {"-q", "-m", "items", "-f", "text", "-t", target, path_}, log), 0) << log;
    // pffexport gives each message a folder of its own, MessageNNNNN, whatever it holds.
    size_t messages = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target + ".export"))
      if (entry.is_directory() && entry.path().filename().string().rfind("Message", 0) == 0) ++messages;
    EXPECT_EQ(messages, size_t{kMessages});
  }
  // Placed last so that the tree checks and whichever tool is present have run by now; an earlier
  // failure still counts as a failure.
  if (!OnPath("readpst") || !OnPath("pffexport")) GTEST_SKIP() << "readpst or pffexport is not installed";
}

TEST_F(PSTMessageWritingTest, ReadpstExportsTheSubjectsBodiesAndAttachments) {
  if (!OnPath("readpst")) GTEST_SKIP() << "readpst is not installed";
  {
    const auto f = MailFolder();
    WriteFullMessage(f, L"Readpst subject");
    Finish(*f);
  }
  const std::filesystem::path out = folder_.Path() / "readpst";
  std::filesystem::create_directories(out);
  std::string log;
  // Unlike -e, -S saves attachments as separate files, which the byte-for-byte checks below depend
  // on.
  ASSERT_EQ(external_tool::Run("readpst", {"-j", "0", "-q", "-S", "-D", "-o", out.string(), path_}, log), 0) << log;
  const auto files = FilesUnder(out);
  // Looks for the mail header line, so the subject must have arrived as a subject and not merely
  // somewhere in the output.
  EXPECT_TRUE(AnyFileHolds(files, "Subject: Readpst subject")) << log;
  EXPECT_TRUE(AnyFileHolds(files, "Body of Readpst subject"));
  EXPECT_TRUE(AnyFileHolds(files, "Inner of Readpst subject"));
  EXPECT_TRUE(AnyFileIs(files, Pattern(100, 3)));
  EXPECT_TRUE(AnyFileIs(files, Pattern(70000, 5)));
}

TEST_F(PSTMessageWritingTest, PffexportExportsTheSubjectsBodiesAndAttachments) {
  if (!OnPath("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  {
    const auto f = MailFolder();
    WriteFullMessage(f, L"Pffexport subject");
    Finish(*f);
  }
  const std::string target = folder_.File("pff");
  std::string log;
  ASSERT_EQ(external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target, path_}, log), 0) << log;
  const auto files = FilesUnder(target + ".export");
  // Asks only for the subject text, without a header form, as this tool lays out its files
  // differently from readpst.
  EXPECT_TRUE(AnyFileHolds(files, "Pffexport subject")) << log;
  EXPECT_TRUE(AnyFileHolds(files, "Body of Pffexport subject"));
  EXPECT_TRUE(AnyFileHolds(files, "Inner of Pffexport subject"));
  EXPECT_TRUE(AnyFileIs(files, Pattern(100, 3)));
  EXPECT_TRUE(AnyFileIs(files, Pattern(70000, 5)));
  // Goes one level deeper than the readpst test: the attachment of the attached message must come
  // out whole too.
  EXPECT_TRUE(AnyFileIs(files, Pattern(5000, 9)));
}

}  // namespace
