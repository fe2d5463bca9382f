/*
 * Checks property_bag by writing values of chosen types and sizes and comparing what the bag
 * returns with the entries of its raw property tree and the layout of its heap. Writes stay in the
 * bag's memory until get_node() or get_heap() hands out the node or the heap, so the fixture's
 * helpers go through those two calls and see the changes made so far. Tests of persistence save
 * the node, open the database again and read through a new bag over the node found there. Sizes
 * cluster around 3579 bytes, the largest value that a heap item takes, because one byte more moves
 * a value into a subnode.
 */
#include "pst/ltp/property_bag.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/CommonLib/TextEncodingInfo.h"
#include "pst/ltp/testing/HeapLayout.h"
#include "pst/ltp/testing/LtpTestSupport.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/FaultyFile.h"

namespace {

using pst_testing::HeapLayout;
using pstcore::prop_tag;
using pstcore::property_bag;
using Bytes = std::vector<uint8_t>;

// Gives repeatable test bytes: byte i is seed + 31 * i, cut to 8 bits, so Pattern(3, 1) is 1, 32,
// 63. Two seeds that differ in their low 8 bits differ at every position, which makes a stale or
// misplaced value show at once. With one seed, a shorter pattern is the start of a longer one, so
// rewrites that must be told apart need different seeds.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 31);
  return bytes;
}

// Fixture instantiated once for each type in WritableVariants. As its base depends on T, tests
// reach the inherited members and these helpers through this->.
template <class T>
class PropertyBagTest : public pst_testing::LtpTest<T> {
 protected:
  // The HNID in the entry of `tag`, read from the raw property tree.
  static uint32_t Hnid(const property_bag& bag, prop_tag tag) {
    // get_heap() puts the tree's pending entries into the heap first, so a lookup from the root id
    // finds what was just written. The id field is returned as it stands: for a type that stands
    // in its entry it is the value itself, not an HNID.
    return pstcore::open_prop_bth(bag.get_heap(), bag.get_heap()->get_root_id())->lookup(pstcore::get_tag_id(tag)).id;
  }

  // The layout describes the node's data at the time of the call. A test that writes again has to
  // ask for a new one.
  HeapLayout Layout(const property_bag& bag) { return HeapLayout(this->Data(bag.get_node()), this->kPageSize); }
};
TYPED_TEST_SUITE(PropertyBagTest, pst_testing::WritableVariants);

TYPED_TEST(PropertyBagTest, ABagOverANewNodeHoldsAnEmptyPropertyTree) {
  property_bag bag(this->NewNode());
  // The offsets follow from the sizes: the header takes 12 bytes, so the first item runs from 12
  // (0x0C) to 20 (0x14), and the page map begins there, which is also what the header's first
  // field says. The map counts one item and no freed ones. 0x20 names that item, the tree's
  // header, whose root of 0 shows that an empty tree has no leaf.
  const Bytes expected = {0x14, 0x00, 0xEC, 0xBC, 0x20, 0,    0,    0,   0, 0, 0, 0,  // HNHDR
                          0xB5, 0x02, 0x06, 0x00, 0,    0,    0,    0,                // BTHHEADER
                          0x01, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x14, 0x00};            // page map
  EXPECT_EQ(this->Data(bag.get_node()), expected);
  EXPECT_TRUE(bag.get_prop_list().empty());
  EXPECT_FALSE(bag.prop_exists(0x0037001F));
  EXPECT_THROW(bag.get_prop_type(0x0037001F), pstcore::key_not_found<unsigned short>);
}

TYPED_TEST(PropertyBagTest, APropertyListComesInIdOrder) {
  property_bag bag(this->NewNode());
  // The ids are written out of order (0x3001, 0x0037, 0x0E07), so a list in order of writing would
  // fail the comparison below.
  bag.write_prop(0x3001001F, {'a', 0});
  bag.write_prop(0x0037001E, {'b'});
  bag.write_inline_prop(0x0E070003, 5);
  EXPECT_EQ(bag.get_prop_list(), (std::vector<prop_tag>{0x0037001E, 0x0E070003, 0x3001001F}));
  EXPECT_TRUE(bag.prop_exists(0x00370000));  // the type half is not looked at
  EXPECT_EQ(bag.get_prop_type(0x00370000), 0x001E);
}

TYPED_TEST(PropertyBagTest, ValuesUpTo3579BytesStandInTheHeapLargerOnesInASubnode) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x10000102, Pattern(3579, 1));
  bag.write_prop(0x10010102, Pattern(3580, 2));
  const uint32_t in_heap = this->Hnid(bag, 0x10000102), in_subnode = this->Hnid(bag, 0x10010102);
  // The low five bits of an HNID tell the two places apart: 0 for a heap item, 0x1F for the node
  // type given to value subnodes.
  EXPECT_EQ(in_heap & 0x1F, 0u);
  EXPECT_EQ(in_subnode & 0x1F, 0x1Fu);
  EXPECT_EQ(bag.size(0x10000102), 3579u);
  EXPECT_EQ(bag.size(0x10010102), 3580u);
  EXPECT_EQ(bag.get_value_variable(0x10000102), Pattern(3579, 1));
  EXPECT_EQ(bag.get_value_variable(0x10010102), Pattern(3580, 2));
  EXPECT_EQ(bag.get_node()->lookup_subnode(in_subnode)->size(), 3580u);
}

TYPED_TEST(PropertyBagTest, AValueInASubnodeStaysThereAndKeepsItsStoredType) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x10000102, Pattern(5000, 1));
  const uint32_t nid = this->Hnid(bag, 0x10000102);
  // Ten bytes would fit a heap item, and the tag names another type, yet neither matters: the
  // value shrinks inside its subnode, so the HNID stays the same and the entry still says 0x0102.
  bag.write_prop(0x1000001E, Pattern(10, 2));
  EXPECT_EQ(this->Hnid(bag, 0x10000102), nid);
  EXPECT_EQ(bag.get_prop_type(0x10000000), 0x0102);
  EXPECT_EQ(bag.get_value_variable(0x10000102), Pattern(10, 2));
  EXPECT_EQ(bag.get_node()->lookup_subnode(nid)->size(), 10u);
}

TYPED_TEST(PropertyBagTest, ALongerHeapValueIsReAllocated) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x10010102, Pattern(3579, 1));
  bag.write_prop(0x10020102, Pattern(3579, 2));
  bag.write_prop(0x10000102, Pattern(500, 3));
  // Page 0 has fewer than 512 bytes free: the value cannot grow by 300 bytes in place.
  const uint32_t before = this->Hnid(bag, 0x10000102);
  bag.write_prop(0x10000102, Pattern(800, 4));
  EXPECT_NE(this->Hnid(bag, 0x10000102), before);
  EXPECT_EQ(bag.get_value_variable(0x10000102), Pattern(800, 4));
  // The neighbours are read back because a value that grew over its own end, instead of moving,
  // would damage them first.
  EXPECT_EQ(bag.get_value_variable(0x10010102), Pattern(3579, 1));
  EXPECT_EQ(bag.get_value_variable(0x10020102), Pattern(3579, 2));
  EXPECT_EQ(this->Layout(bag).Check(), "");
}

TYPED_TEST(PropertyBagTest, AValueRewrittenAThousandTimesLeavesTheHeapAsAfterTheFirstWrite) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x3001001F, Pattern(40, 9));
  bag.write_prop(0x10000102, Pattern(1000, 0));
  const Bytes first = this->Data(bag.get_node());
  // No size here exceeds 3579, so the value never leaves the heap for a subnode, where it would
  // then stay. The zeros make the value give up its item and take a new one on the next write.
  const size_t sizes[] = {0, 3579, 7, 2000, 0, 1, 1000};
  for (int i = 0; i < 1000; ++i) {
    const size_t size = sizes[i % 7];
    bag.write_prop(0x10000102, Pattern(size, static_cast<uint8_t>(i)));
    ASSERT_EQ(bag.get_value_variable(0x10000102), Pattern(size, static_cast<uint8_t>(i)));
  }
  // The loop ends with size 1 (999 % 7 is 5), so the first value has to be put back before the
  // sizes can be compared. The loop writes about 940,000 bytes in all; an equal data size shows
  // that freed space is used again. Only the size is compared, since the item may now stand at
  // another place in the page.
  bag.write_prop(0x10000102, Pattern(1000, 0));
  EXPECT_EQ(this->Data(bag.get_node()).size(), first.size());
  EXPECT_EQ(this->Layout(bag).Check(), "");
  EXPECT_EQ(bag.get_value_variable(0x3001001F), Pattern(40, 9));
}

TYPED_TEST(PropertyBagTest, AValueThatMovesToASubnodeOrInlineFreesItsHeapItem) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x10000102, Pattern(2000, 1));
  bag.write_prop(0x10010014, Pattern(8, 2));
  // The item's id is noted before the overwrite, because afterwards the entry names the subnode
  // and the old id can no longer be found from it.
  const uint32_t item = this->Hnid(bag, 0x10000102);
  bag.write_prop(0x10000102, Pattern(4000, 3));
  EXPECT_EQ(this->Layout(bag).Items().count(item), 0u);
  EXPECT_EQ(bag.get_value_variable(0x10000102), Pattern(4000, 3));

  const uint32_t eight = this->Hnid(bag, 0x10010014);
  // The tag has another type but the same id, 0x1001, so this replaces the 8-byte value's entry
  // instead of adding a second one.
  bag.write_inline_prop(0x10010003, 77);
  EXPECT_EQ(this->Layout(bag).Items().count(eight), 0u);
  EXPECT_EQ(bag.get_value_4(0x10010003), 77u);
  EXPECT_EQ(this->Layout(bag).Check(), "");
}

TYPED_TEST(PropertyBagTest, AnInlineValueIsNeverTakenForAHeapId) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x10010102, Pattern(30, 1));
  // 0x20 would name the first item of the heap if it were taken as an HNID.
  bag.write_inline_prop(0x10000003, 0x20);
  // This replaces an inline 0x20. The first heap item is the property tree's own header, so
  // freeing or re-allocating "the old item" by that number would destroy the tree. The write must
  // look at the stored type before it treats the entry as an HNID.
  bag.write_prop(0x10000102, Pattern(12, 2));
  EXPECT_EQ(bag.get_value_variable(0x10000102), Pattern(12, 2));
  EXPECT_EQ(bag.get_value_variable(0x10010102), Pattern(30, 1));
  bag.write_inline_prop(0x10020003, 0x20);
  // The size comes from the type, 4 bytes for 0x0003, and not from the length of the heap item
  // that the number 0x20 would name.
  EXPECT_EQ(bag.size(0x10020003), 4u);
  EXPECT_EQ(bag.get_value_variable(0x10020003), (Bytes{0x20, 0, 0, 0}));
}

TYPED_TEST(PropertyBagTest, AnEightByteReadOfAShorterValueThrows) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x10000040, Pattern(7, 1));
  bag.write_inline_prop(0x10010003, 5);
  // One value is a heap item of 7 bytes, the other stands in its entry with 4, so both ways of
  // finding a value are held to the same length check.
  for (const prop_tag tag : {0x10000040u, 0x10010003u}) {
    try {
      bag.get_value_8(tag);
      // ADD_FAILURE lets the loop go on to the second tag, where FAIL would leave the test.
      ADD_FAILURE() << std::hex << tag;
    } catch (const pstcore::database_corrupt& e) {
      EXPECT_STREQ(e.what(), "value shorter than 8 bytes");
    }
  }
}

TYPED_TEST(PropertyBagTest, TextIsReadInItsCharacterSet) {
  property_bag bag(this->NewNode());
  struct Case {
    prop_tag tag;
    Bytes bytes;
    std::wstring text;
  };
  // The prefix marker is dropped only when something follows its two characters: 01 0B 41 gives
  // "A", while 01 01 alone stays as text. A NUL counts as something that follows, so the last case
  // loses its marker and then ends at once, giving an empty text. The 0x0102 case shows that a
  // type other than 0x001E is read as UTF-16LE, here with a surrogate pair.
  const Case cases[] = {
      {0x1000001E, {0x01, 0x01, 0x41, 0x42}, L"AB"},
      {0x1001001E, {0x01, 0x01}, L"\x01\x01"},
      {0x1002001E,
       {0x80, 0x41},
       L"\u20AC"
       L"A"},  // windows-1252 without a converter
      {0x1003001F, {0x01, 0x00, 0x01, 0x00, 0x41, 0x00}, L"A"},
      {0x1004001F, {0x01, 0x00, 0x01, 0x00}, L"\x01\x01"},
      {0x10050102, {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE}, L"A\U0001F600"},
      // Any prefix length after the marker, as real files hold before "Accepted: ...".
      {0x1007001E, {0x01, 0x0B, 0x41}, L"A"},
      {0x1008001F, {0x01, 0x00, 0x0B, 0x00, 0x41, 0x00}, L"A"},
      // The text ends at its first U+0000, whatever follows.
      {0x1009001F, {0x49, 0x00, 0x50, 0x00, 0x00, 0x00}, L"IP"},
      {0x100A001F, {0x49, 0x00, 0x00, 0x00, 0x50, 0x00}, L"I"},
      {0x100B001E, {0x49, 0x00, 0x50}, L"I"},
      {0x100C001F, {0x00, 0x00}, L""},
      // A 0 byte inside a UTF-16 unit is no terminator.
      {0x100D001F, {0x00, 0x01, 0x41, 0x00}, L"\u0100A"},
      {0x100E001F, {0x01, 0x00, 0x0B, 0x00, 0x00, 0x00}, L""},
  };
  for (const Case& c : cases) {
    bag.write_prop(c.tag, c.bytes);
    EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(bag, c.tag), c.text) << std::hex << c.tag;
  }
  // The stored bytes 80 41 do not change, only the converter attached to the database does. The
  // same bag must now read 0x80 as U+0402 instead of U+20AC, so the character set is applied at
  // each read and must not be fixed when the bag is opened.
  this->db_->set_string_converter(ZentrelStringUtilities::GetTextEncoding(1251));
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(bag, 0x1002001E), L"\u0402A");
  // Id 0x1006 is left out of the cases above, so the property is absent here.
  EXPECT_THROW(pstcore::const_property_object::read_prop_wstring(bag, 0x1006001E),
               pstcore::key_not_found<unsigned short>);
}

TYPED_TEST(PropertyBagTest, TimesAreReadAsSecondsSince1970) {
  property_bag bag(this->NewNode());
  struct Case {
    uint64_t filetime;
    int64_t seconds;
  };
  // FILETIME counts steps of 100 ns, 10,000,000 to the second, from 1601; this is its value at the
  // start of 1970, 11,644,473,600 seconds later.
  const uint64_t epoch = 116444736000000000ULL;
  // Rounding toward zero shows just below the epoch: epoch - 1 is a ten-millionth of a second
  // before 1970 and gives 0, where rounding down would give -1. The largest FILETIME counts as -1
  // when taken as signed, so it lands on the same second as 0 does.
  const Case cases[] = {{epoch, 0},
                        {epoch + 9999999, 0},
                        {epoch - 10000000, -1},
                        {epoch - 1, 0},
                        {epoch + 86400ULL * 10000000, 86400},
                        {0, -11644473600},
                        {~0ULL, -11644473600}};  // -1 - epoch: the difference wraps, undefined nowhere
  for (const Case& c : cases) {
    Bytes bytes(8);
    // Stored low byte first, whatever the byte order of the machine that runs the test.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(c.filetime >> (8 * i));
    bag.write_prop(0x10000040, bytes);
    EXPECT_EQ(pstcore::const_property_object::read_prop_time_t(bag, 0x10000040), c.seconds) << c.filetime;
  }
  // The refusal depends on the stored type 0x0007 alone; the eight zero bytes would be a readable
  // time under type 0x0040.
  bag.write_prop(0x10010007, Bytes(8));
  try {
    pstcore::const_property_object::read_prop_time_t(bag, 0x10010007);
    FAIL() << "PT_APPTIME read as a time";
  } catch (const pstcore::not_implemented& e) {
    EXPECT_STREQ(e.what(), "vt_date_to_time_t");
  }
}

TYPED_TEST(PropertyBagTest, StreamsReadValuesInTheHeapAndInSubnodes) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x10000102, Pattern(100, 1));
  bag.write_prop(0x10010102, Pattern(20000, 2));
  // A braced list cannot bind to the non-const data_tree_writer reference, so this calls the
  // overload that takes a vector of bytes.
  bag.write_prop(0x10020102, {});
  // 0x20 would name the first heap item if it were taken as an HNID.
  bag.write_inline_prop(0x10030003, 0x20);
  for (const auto& [tag, expected] : {std::pair<prop_tag, Bytes>{0x10000102, Pattern(100, 1)},
                                      {0x10010102, Pattern(20000, 2)},
                                      {0x10020102, {}},
                                      {0x10030003, {0x20, 0, 0, 0}}}) {
    pstcore::prop_stream stream(bag.open_prop_stream(tag));
    // istreambuf_iterator takes the raw characters; an istream_iterator would skip bytes that
    // happen to be white space.
    const std::string read(std::istreambuf_iterator<char>(stream), {});
    EXPECT_EQ(Bytes(read.begin(), read.end()), expected);
  }
}

// The size of a value in a subnode comes from its block's record: a reader that asks for the size
// before it reads the value reads the block once.
TYPED_TEST(PropertyBagTest, TheSizeOfAValueInASubnodeReadsNoBlock) {
  property_bag written(this->NewNode());
  written.write_prop(0x10010102, Pattern(6000, 2));
  written.write_prop(0x10020102, Pattern(7000, 3));
  // The id is kept because the node has to be looked up again in the database opened below.
  const pstcore::node_id nid = written.get_node()->get_id();
  written.get_node()->save();
  this->db_->commit(true);
  this->db_.reset();
  // The file is opened through FaultyFile, and not with SaveAndReopen, so that the test can count
  // reads and make a chosen one fail.
  const auto file = boost::make_shared<pst_testing::FaultyFile>(this->folder_.File("file.pst"), true);
  this->db_ = pst_testing::OpenAs<TypeParam>(file);
  property_bag bag(this->db_->lookup_node(nid));
  // The first value read brings in the pages that record both blocks.
  EXPECT_EQ(bag.get_value_variable(0x10010102), Pattern(6000, 2));
  // The very next read of the file is set to fail, so size() can succeed only if it reads nothing.
  // The setting is taken back before the value itself is read, which does need its block.
  file->fail_read_at = file->reads + 1;
  EXPECT_EQ(bag.size(0x10020102), 7000u);
  file->fail_read_at = 0;
  EXPECT_EQ(bag.get_value_variable(0x10020102), Pattern(7000, 3));
}

// Reads the stream in pieces of `piece` bytes.
Bytes ReadInPieces(pstcore::hnid_stream_device device, std::streamsize piece) {
  Bytes read;
  std::vector<char> buffer(static_cast<size_t>(piece));
  // A read may return fewer bytes than asked for, so only the `got` bytes are kept. A result of 0
  // or -1 ends the loop, which covers both ways of reporting the end.
  for (std::streamsize got; (got = device.read(buffer.data(), piece)) > 0;)
    read.insert(read.end(), buffer.begin(), buffer.begin() + got);
  return read;
}

TYPED_TEST(PropertyBagTest, TextStreamsEndAtTheTextsFirstNul) {
  property_bag bag(this->NewNode());
  struct Case {
    prop_tag tag;
    Bytes value;
    Bytes text;
  };
  // Long enough for a subnode, with the terminator at an odd offset of a piece.
  Bytes longText;
  // 5001 characters make 10,002 bytes, so the terminator stands at offset 10,002 and the value,
  // with the four bytes added below, is 10,006 bytes long.
  for (size_t i = 0; i < 5001; ++i) longText.insert(longText.end(), {static_cast<uint8_t>('a' + i % 26), 0});
  Bytes longValue = longText;
  longValue.insert(longValue.end(), {0, 0, 'x', 0});
  const Case cases[] = {
      // The zero bytes of "A" and of U+4100 make no NUL character; U+0000 does.
      {0x1000001F, {'A', 0, 0, 'A', 0, 0, 'B', 0}, {'A', 0, 0, 'A'}},
      {0x1000001F, {'A', 0, 'B', 0}, {'A', 0, 'B', 0}},
      {0x1000001F, {0, 0, 'A', 0}, {}},
      {0x1000001F, {'A', 0, 0}, {'A', 0}},  // a half unit of zero at the end ends the text
      {0x1000001E, {'H', 'i', 0, 'x', 'y'}, {'H', 'i'}},
      {0x10130102, {'<', 'p', '>', 0}, {'<', 'p', '>'}},
      {0x1001001F, longValue, longText},
  };
  for (const Case& c : cases) {
    bag.write_prop(c.tag, c.value);
    // Small pieces split characters and terminators. With pieces of 7 bytes, offset 10,002 is 7 *
    // 1428 + 6: the long value's terminator has its first zero at the end of one piece and its
    // second at the start of the next, and must still be recognised.
    for (const std::streamsize piece : {1, 2, 3, 7, 4096}) {
      EXPECT_EQ(ReadInPieces(bag.open_text_stream(c.tag), piece), c.text) << std::hex << c.tag << " " << piece;
    }
    // The end of the stream is the end of the text, also asked for before reading; the start is
    // found again.
    pstcore::prop_stream stream(bag.open_text_stream(c.tag));
    // Seeking to the end before any read means that the text's end has to be found for the seek
    // itself; the value's full size would be a wrong answer wherever bytes follow the NUL.
    stream.seekg(0, std::ios_base::end);
    EXPECT_EQ(static_cast<size_t>(stream.tellg()), c.text.size());
    stream.seekg(0);
    const std::string read(std::istreambuf_iterator<char>(stream), {});
    EXPECT_EQ(Bytes(read.begin(), read.end()), c.text);
    // The value itself keeps every byte.
    EXPECT_EQ(ReadInPieces(bag.open_prop_stream(c.tag), 4096), c.value);
  }
}

TYPED_TEST(PropertyBagTest, ARemovedPropertyIsGoneWithItsValue) {
  property_bag bag(this->NewNode());
  bag.write_inline_prop(0x0E070003, 5);
  bag.write_prop(0x30080040, Pattern(8, 1));
  bag.write_prop(0x10000102, Pattern(5000, 2));
  const uint32_t subnode = this->Hnid(bag, 0x10000102);
  // Counted before the 16-byte value below is written, so that the count must return to this
  // number once that value is removed. The 5000-byte value has no heap item, and removing it does
  // not change the count.
  const size_t items = this->Layout(bag).Items().size();
  bag.write_prop(0x300B0102, Pattern(16, 3));
  // The tags cover an inline value, a heap value, a subnode value and an id that the bag does not
  // have, whose removal must do nothing.
  for (const prop_tag tag : {0x0E070003u, 0x300B0102u, 0x10000102u, 0x12340003u}) bag.remove_prop(tag);
  EXPECT_EQ(bag.get_prop_list(), (std::vector<prop_tag>{0x30080040}));
  EXPECT_EQ(bag.get_value_variable(0x30080040), Pattern(8, 1));
  EXPECT_FALSE(bag.get_node()->has_subnode(subnode));
  // The search key's item is freed again.
  EXPECT_EQ(this->Layout(bag).Items().size(), items);
  bag.remove_prop(0x30080040);
  EXPECT_TRUE(bag.get_prop_list().empty());
}

TYPED_TEST(PropertyBagTest, ACopiedBagChangesItsOwnNodeOnly) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x10000102, Pattern(10, 1));
  property_bag copy(bag);
  EXPECT_NE(copy.get_node(), bag.get_node());
  // The new value has the length of the old one, so it could be written in place; if the two bags
  // shared a heap page, the first bag would now read the copy's bytes.
  copy.write_prop(0x10000102, Pattern(10, 2));
  copy.write_prop(0x10010102, Pattern(10, 3));
  EXPECT_EQ(bag.get_value_variable(0x10000102), Pattern(10, 1));
  EXPECT_FALSE(bag.prop_exists(0x10010102));
  EXPECT_EQ(copy.get_value_variable(0x10000102), Pattern(10, 2));
}

TYPED_TEST(PropertyBagTest, ABagOpensOnlyAPropertyHeap) {
  const pstcore::node n = this->NewNode();
  // The client signature 0x7C is not the 0xBC that a property heap carries, so the bag has to
  // refuse the node instead of reading a table's heap as properties.
  const auto table_heap = pstcore::make_property_heap(n, 0x7C);
  EXPECT_THROW(property_bag bag(table_heap->get_node()), pstcore::sig_mismatch);
}

// Every property type, with values that stand in the entry, in the heap (up to 3579 bytes) and
// in a subnode (3580 bytes), read back in memory and after a commit and a fresh open.
TYPED_TEST(PropertyBagTest, EveryTypeRoundTripsThroughACommit) {
  struct Value {
    prop_tag tag;
    Bytes bytes;
  };
  std::vector<Value> values;
  // Ids are handed out in rising order from 0x4000, so `values` is already in the order in which
  // get_prop_list() returns the tags.
  pstcore::prop_id id = 0x4000;
  for (const uint16_t type : {0x0002, 0x0003, 0x0004, 0x000A, 0x000B}) {
    const size_t size = pstcore::get_fixed_value_size(type);
    values.push_back({pstcore::make_prop_tag(id++, type), Pattern(size, static_cast<uint8_t>(type))});
  }
  for (const uint16_t type : {0x0005, 0x0006, 0x0007, 0x0014, 0x0040, 0x0048}) {
    const size_t size = pstcore::get_fixed_value_size(type);
    values.push_back({pstcore::make_prop_tag(id++, type), Pattern(size, static_cast<uint8_t>(type))});
  }
  for (const uint16_t type : {0x000D, 0x001E, 0x001F, 0x0102, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1014,
                              0x101E, 0x101F, 0x1040, 0x1048, 0x1102}) {
    // The bytes need not make sense for the type, such as an odd length for 0x001F: write_prop
    // stores them as they come, and the test asks only for the same bytes back.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{3579}, size_t{3580}, size_t{9000}}) {
      values.push_back({pstcore::make_prop_tag(id++, type), Pattern(size, static_cast<uint8_t>(type + size))});
    }
  }

  property_bag bag(this->NewNode());
  for (const Value& v : values) {
    // The two writers split the types between them: write_prop is for values outside the entry, so
    // the inline ones are first packed into a number.
    if (pstcore::is_inline_prop_type(pstcore::get_tag_type(v.tag))) {
      uint32_t value = 0;
      // Goes from the last byte to the first, which makes the first byte the lowest: type 0x0002
      // has the bytes 02 21 and becomes 0x2102. The test and the decrement share one expression
      // because i is unsigned and must not be used after it passes 0.
      for (size_t i = v.bytes.size(); i-- > 0;) value = value << 8 | v.bytes[i];
      bag.write_inline_prop(v.tag, value);
    } else {
      bag.write_prop(v.tag, v.bytes);
    }
  }
  auto expect_values = [&](const property_bag& read) {
    std::vector<prop_tag> tags;
    for (const Value& v : values) tags.push_back(v.tag);
    EXPECT_EQ(read.get_prop_list(), tags);
    for (const Value& v : values) {
      SCOPED_TRACE(testing::Message() << std::hex << v.tag);
      EXPECT_EQ(read.get_prop_type(v.tag), pstcore::get_tag_type(v.tag));
      EXPECT_EQ(read.size(v.tag), v.bytes.size());
      EXPECT_EQ(read.get_value_variable(v.tag), v.bytes);
      // The size picks the getter to try. Size 1 needs the extra check because the variable types
      // also have 1-byte values; those stand in the heap, and get_value_1 would return part of
      // their HNID. Sizes 2, 4 and 8 occur here only for types of fixed size.
      switch (v.bytes.size()) {
        case 1:
          if (pstcore::is_inline_prop_type(pstcore::get_tag_type(v.tag))) {
            EXPECT_EQ(read.get_value_1(v.tag), v.bytes[0]);
          }
          break;
        case 2:
          EXPECT_EQ(read.get_value_2(v.tag), v.bytes[0] | v.bytes[1] << 8);
          break;
        case 4:
          // The top byte is widened to uint32_t before the shift, since as an int it could be
          // shifted into the sign bit.
          EXPECT_EQ(read.get_value_4(v.tag),
                    v.bytes[0] | v.bytes[1] << 8 | v.bytes[2] << 16 | uint32_t{v.bytes[3]} << 24);
          break;
        case 8: {
          uint64_t value = 0;
          for (size_t i = 8; i-- > 0;) value = value << 8 | v.bytes[i];
          EXPECT_EQ(read.get_value_8(v.tag), value);
          break;
        }
        default:
          break;
      }
    }
  };
  expect_values(bag);
  EXPECT_EQ(this->Layout(bag).Check(), "");

  const pstcore::node reopened = this->SaveAndReopen(bag.get_node());
  const property_bag reread(reopened);
  expect_values(reread);
}

TYPED_TEST(PropertyBagTest, WritesKeptInMemoryAreReadBackBeforeAndAfterTheyReachTheNode) {
  property_bag bag(this->NewNode());
  // Forty values of 900 bytes spread over several heap pages; 500 more entries than a leaf holds.
  for (unsigned i = 0; i < 40; ++i) bag.write_prop(0x10000102 + (i << 16), Pattern(900, static_cast<uint8_t>(i)));
  // An entry takes 8 bytes, 2 of key and 6 of data, so these 500 alone make 4000 bytes, more than
  // one heap item holds, and the tree must grow beyond a single leaf. The ids run from 0x2000 to
  // 0x21F3.
  for (unsigned i = 0; i < 500; ++i) bag.write_inline_prop(0x20000003 + (i << 16), i);
  // Overwritten and replaced values after the deferred writes: a value moves inline, one shrinks,
  // one goes to a subnode, an inline one becomes a heap value.
  bag.write_inline_prop(0x10000003, 5);
  // Each of the four overwrites hits an id that exists already, which is why the count below stays
  // at 40 + 500 = 540.
  bag.write_prop(0x10010102, Pattern(3, 9));
  bag.write_prop(0x10020102, Pattern(4000, 8));
  bag.write_prop(0x20000102, Pattern(30, 7));

  auto expect_all = [](const property_bag& read) {
    EXPECT_EQ(read.get_prop_list().size(), 540u);
    EXPECT_EQ(read.get_value_4(0x10000003), 5u);
    EXPECT_EQ(read.get_value_variable(0x10010102), Pattern(3, 9));
    EXPECT_EQ(read.get_value_variable(0x10020102), Pattern(4000, 8));
    EXPECT_EQ(read.get_value_variable(0x20000102), Pattern(30, 7));
    // Starts at 3, and the next loop at 1, because the ids before them were overwritten above and
    // are checked on their own.
    for (unsigned i = 3; i < 40; ++i) {
      ASSERT_EQ(read.get_value_variable(0x10000102 + (i << 16)), Pattern(900, static_cast<uint8_t>(i))) << i;
    }
    for (unsigned i = 1; i < 500; ++i) ASSERT_EQ(read.get_value_4(0x20000003 + (i << 16)), i) << i;
  };
  expect_all(bag);
  const HeapLayout layout = this->Layout(bag);
  EXPECT_EQ(layout.Check(), "");
  EXPECT_GT(bag.get_heap()->get_page_count(), 5u);
  // A copy of the bag reads the node, which now holds everything.
  expect_all(property_bag(bag));
  // Read once more to show that handing out the node and copying it left the first bag usable.
  expect_all(bag);

  // Writes after the node was handed out reach it at the next hand-out, and a reopen sees them.
  bag.write_inline_prop(0x10000003, 6);
  bag.write_prop(0x30000102, Pattern(10, 1));
  const property_bag reread(this->SaveAndReopen(bag.get_node()));
  EXPECT_EQ(reread.get_value_4(0x10000003), 6u);
  EXPECT_EQ(reread.get_value_variable(0x30000102), Pattern(10, 1));
  // One more than before: 0x1000 was replaced, and only 0x3000 is new.
  EXPECT_EQ(reread.get_prop_list().size(), 541u);
}

TYPED_TEST(PropertyBagTest, ValuesRewrittenAfterAReopenSurviveTheNextCommit) {
  property_bag bag(this->NewNode());
  bag.write_prop(0x10000102, Pattern(5000, 1));
  bag.write_prop(0x10010102, Pattern(100, 2));
  bag.write_prop(0x10020102, Pattern(200, 3));
  property_bag second(this->SaveAndReopen(bag.get_node()));
  // Although this write saves the node by itself, the three after it do not, so the save through
  // get_node() below is still needed.
  second.write_prop(0x10000102, Pattern(20, 4));    // in its subnode, which saves the node
  second.write_prop(0x10010102, Pattern(6000, 5));  // from the heap to a new subnode
  // An empty value has no heap item, so the 200-byte item is freed while the property stays in the
  // tree and reads back as no bytes.
  second.write_prop(0x10020102, {});
  second.write_inline_prop(0x10030003, 42);
  const property_bag third(this->SaveAndReopen(second.get_node()));
  EXPECT_EQ(third.get_value_variable(0x10000102), Pattern(20, 4));
  EXPECT_EQ(third.get_value_variable(0x10010102), Pattern(6000, 5));
  EXPECT_TRUE(third.get_value_variable(0x10020102).empty());
  EXPECT_EQ(third.get_value_4(0x10030003), 42u);
  EXPECT_EQ(HeapLayout(this->Data(third.get_node()), this->kPageSize).Check(), "");
}

}  // namespace
