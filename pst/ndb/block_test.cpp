/*
 * Checks how blocks are read, changed, placed and written, and how threads keep block buffers for
 * reuse. Most tests build a file image with a fixture, open it as a database of one variant, and
 * compare the data or the exact error message that a read gives. The write tests follow one block
 * through its order of calls: the first write places and queues it, Record makes it known to the
 * block tree, and the second write puts it on disk. The buffer tests run on threads of their own,
 * because the count of kept buffers belongs to a thread.
 */
#include "pst/ndb/block.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/make_shared.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pst/ndb/exceptions.h"
#include "pst/ndb/node.h"
#include "pst/ndb/testing/BlockTestDatabase.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::BBTLEAFENTRY_INFO;
using pstcore::data_block;
using pstcore::external_block;

// Byte i is (i * 7 + seed) % 251, so the bytes repeat after 251 places, which no power-of-two
// boundary divides. Pattern(3, 1) is 1, 8, 15. With seed 0 the first byte is 0; with seed 1 the
// first zero byte comes at index 215, so a shorter pattern of that seed has none.
std::string Pattern(size_t size, int seed = 0) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

// Reads the whole block in one call and also expects the count returned to be the block's total
// size, so a short read fails here and not only in the caller's comparison.
std::string Read(data_block& b) {
  std::string out(b.get_total_size(), '\0');
  EXPECT_EQ(b.read(out.data(), out.size(), 0), out.size());
  return out;
}

template <class T>
class BlockTest : public VariantTest<T> {
 protected:
  // New ids start above every id the fixtures use.
  BlockTest() { this->fixture_.Set(HeaderField::kNextBid, 0x100000); }

  // A block B-tree over one block that ends the file: the leaf first, then the block at the
  // offset after it.
  BlockRecord AddLastBlock(uint64_t bid, const std::string& stored, uint16_t inflated_size = 0) {
    // The record must name the block's offset before the block exists. The leaf takes one page at
    // the present end, so the block will start at End() + PageSize(); the check below catches a
    // fixture that lays it out otherwise. An inflated_size of 0 stands for the stored size, which
    // makes a block that is not compressed.
    PstFixture& f = this->fixture_;
    const uint64_t at = f.End() + f.PageSize();
    const uint16_t cb = static_cast<uint16_t>(stored.size());
    f.SetBbtRoot(f.AddBbt({{bid, at, cb, inflated_size != 0 ? inflated_size : cb, 2}}));
    const BlockRecord record = f.AddBlock(bid, stored, inflated_size);
    EXPECT_EQ(record.offset, at);
    return record;
  }
  size_t TrailerAt(const BlockRecord& r) const {
    const size_t slot = this->fixture_.SlotSize(), trailer = this->fixture_.BlockTrailerSize();
    return r.offset + (r.stored_size + trailer + slot - 1) / slot * slot - trailer;
  }
  // Chooses between the two trailer layouts used below: the id is at byte 8 and the CRC at byte 4
  // when wide, the id at 4 and the CRC at 8 otherwise.
  bool Wide() const { return this->kVariant != PstVariant::kAnsi; }

  // Opens the fixture afresh on each call, so changes made to it before the call are seen. The
  // local database pointer ends with the call, and the callers read the block's data after that.
  boost::shared_ptr<external_block> ReadExternal(uint64_t bid) {
    auto db = this->Open();
    return Internals(db).blocks().read_external_block_by_id(db, bid);
  }
};
TYPED_TEST_SUITE(BlockTest, Variants);

TYPED_TEST(BlockTest, ReadsAnExternalBlockAsItIsKnownToTheBlockTree) {
  const BlockRecord r = this->AddLastBlock(0x104, "hello, world");
  auto db = this->Open();
  auto b = Internals(db).blocks().read_external_block_by_id(db, 0x105);  // bit 0 is not part of the id
  EXPECT_EQ(Read(*b), "hello, world");
  EXPECT_EQ(b->get_id(), 0x104u);
  EXPECT_EQ(b->get_prior_id(), 0x104u);
  EXPECT_EQ(b->get_address(), r.offset);
  EXPECT_EQ(b->get_stored_size(), 12u);
  EXPECT_FALSE(b->is_modified());
  EXPECT_EQ(b->get_page_count(), 1u);
  // A single external block is its own page 0, the same object and not a copy, so page 1 is
  // already out of range.
  EXPECT_EQ(b->get_page(0), b);
  EXPECT_THROW(b->get_page(1), std::out_of_range);
  EXPECT_EQ(db->read_data_block_by_id(db, 0x104)->get_total_size(), 12u) << "an external id reads as external";
}

TYPED_TEST(BlockTest, LargestBlockIsReadAndOneByteMoreIsNonsense) {
  const size_t max = this->fixture_.MaxBlockData();
  const std::string full = Pattern(max);
  this->AddLastBlock(0x104, full);
  EXPECT_EQ(Read(*this->ReadExternal(0x104)), full);

  // A second fixture is needed because the first already holds the block of the allowed size. The
  // record's sizes are 16 bits wide, so max + 1 must still fit in them: a wrapped size would test
  // something else. The size is refused before the location and the trailer are looked at.
  PstFixture longer(this->kVariant);
  const uint64_t at = longer.End() + longer.PageSize();
  longer.SetBbtRoot(longer.AddBbt({{0x104, at, static_cast<uint16_t>(max + 1), static_cast<uint16_t>(max + 1), 2}}));
  longer.AddBlock(0x104, Pattern(max + 1));
  auto db = OpenAs<TypeParam>(this->folder_.Write("longer.pst", longer.Image()));
  try {
    Internals(db).blocks().read_external_block_by_id(db, 0x104);
    FAIL();
  } catch (const pstcore::unexpected_block& e) {
    EXPECT_STREQ(e.what(), "nonsensical block size");
  }
}

TYPED_TEST(BlockTest, EmptyBlockTakesOneAlignmentUnit) {
  const BlockRecord r = this->AddLastBlock(0x104, "");
  // The trailer needs room even without data. With a slot of 64 bytes and a trailer of 16, the
  // size is (0 + 16 + 63) / 64 * 64 = 64.
  EXPECT_EQ(this->fixture_.End() - r.offset, this->fixture_.SlotSize());
  EXPECT_EQ(this->ReadExternal(0x104)->get_total_size(), 0u);
}

TYPED_TEST(BlockTest, BlockEndingAtTheEndOfTheUsedAreaIsReadOneByteFurtherIsNot) {
  this->AddLastBlock(0x104, "data");
  EXPECT_EQ(Read(*this->ReadExternal(0x104)), "data");
  // The block ended exactly at the recorded end of file and was read, so that bound is inclusive.
  // Lowering the end by one leaves the block's last byte outside, though the bytes are still in
  // the file.
  this->fixture_.Set(HeaderField::kFileEof, this->fixture_.End() - 1);
  auto db = this->Open();
  try {
    Internals(db).blocks().read_external_block_by_id(db, 0x104);
    FAIL();
  } catch (const pstcore::unexpected_block& e) {
    EXPECT_STREQ(e.what(), "nonsensical block location; past eof");
  }
}

// A block whose trailer or data does not agree with its block record is refused.
TYPED_TEST(BlockTest, TrailerAndCrcAreChecked) {
  struct Case {
    const char* name;
    void (*damage)(PstFixture&, size_t trailer, size_t data, bool wide);
    const char* message;
  };
  // Each case damages one thing, and the message tells which check caught it. The signature is
  // flipped in one bit, so it differs whatever its right value is. Zeroing one byte of the CRC
  // works only while that byte is not already 0 for this text, so a new text needs a look at this
  // case.
  const Case cases[] = {
      {"trailer id", [](PstFixture& f, size_t t, size_t, bool w) { f.PutAt(t + (w ? 8 : 4), 4, 0x108); },
       "wrong block id"},
      {"trailer size", [](PstFixture& f, size_t t, size_t, bool) { f.PutAt(t, 2, 13); }, "wrong block size"},
      {"signature", [](PstFixture& f, size_t t, size_t, bool) { f.PutAt(t + 2, 2, f.GetAt(t + 2, 2) ^ 1); },
       "block sig mismatch"},
      {"a data byte", [](PstFixture& f, size_t, size_t d, bool) { f.PutAt(d + 3, 1, 'X'); }, "block dwCRC failure"},
      {"the stored CRC", [](PstFixture& f, size_t t, size_t, bool w) { f.PutAt(t + (w ? 4 : 8), 1, 0); },
       "block dwCRC failure"},
  };
  for (const Case& c : cases) {
    PstFixture f(this->kVariant);
    const uint64_t at = f.End() + f.PageSize();
    f.SetBbtRoot(f.AddBbt({{0x104, at, 12, 12, 2}}));
    const BlockRecord r = f.AddBlock(0x104, "hello, world");
    const size_t slot = f.SlotSize(), trailer_size = f.BlockTrailerSize();
    // The trailer ends the last slot of the block. With slots of 64 and a trailer of 16, 12 data
    // bytes give (12 + 16 + 63) / 64 * 64 - 16 = 48 bytes from the block's start.
    c.damage(f, r.offset + (12 + trailer_size + slot - 1) / slot * slot - trailer_size, r.offset, this->Wide());
    auto db = OpenAs<TypeParam>(this->folder_.Write("damaged.pst", f.Image()));
    try {
      Internals(db).blocks().read_external_block_by_id(db, 0x104);
      ADD_FAILURE() << c.name;
    } catch (const pstcore::database_corrupt& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TYPED_TEST(BlockTest, SignatureAndCrcFailuresCarryWhatWasFound) {
  const BlockRecord r = this->AddLastBlock(0x104, "hello, world");
  // The byte is changed after AddBlock has made the trailer, so the stored CRC still belongs to
  // the old text and the computed one differs.
  this->fixture_.PutAt(r.offset, 1, 'j');
  auto db = this->Open();
  try {
    Internals(db).blocks().read_external_block_by_id(db, 0x104);
    FAIL();
  } catch (const pstcore::crc_fail& e) {
    EXPECT_EQ(e.get_offset(), r.offset);
    EXPECT_EQ(e.get_id(), 0x104u);
    EXPECT_NE(e.get_computed(), e.get_stored());
  }
}

TYPED_TEST(BlockTest, StoredBytesAreDecodedByTheHeadersMethod) {
  struct Case {
    uint8_t method;
    uint64_t bid;
    std::string stored;
    std::string plain;
  };
  // The second plain text starts with a zero byte, so it is built with an explicit length of 6;
  // made from the bare literal, the string would be empty.
  const Case cases[] = {
      {0, 0x104, "plain", "plain"},
      {1, 0x104, "\x41\x36\xCD\xE2\x3D\xD3", std::string("\x00\x01\x7F\x80\xFF\x41", 6)},
      {2, 0x12345678, "\xFB\xEA\xDC\x70\x6B", "Hello"},
  };
  for (const Case& c : cases) {
    PstFixture f(this->kVariant);
    f.Set(HeaderField::kCryptMethod, c.method);
    const uint64_t at = f.End() + f.PageSize();
    const auto cb = static_cast<uint16_t>(c.stored.size());
    f.SetBbtRoot(f.AddBbt({{c.bid, at, cb, cb, 2}}));
    f.AddBlock(c.bid, c.stored);
    auto db = OpenAs<TypeParam>(this->folder_.Write("encoded.pst", f.Image()));
    // The braces turn the method into an int for the failure message, since a uint8_t would be
    // printed as a character.
    EXPECT_EQ(Read(*Internals(db).blocks().read_external_block_by_id(db, c.bid)), c.plain) << int{c.method};
  }
}

TYPED_TEST(BlockTest, IdZeroIsAnEmptyBlockAndAnInternalIdIsNoExternalBlock) {
  // Bit 1 is set in 0x106, which marks an internal block. It has a record in the tree, so the
  // refusal below is about its kind; 0x200 is a proper external id without a record and fails with
  // key_not_found instead.
  this->AddLastBlock(0x106, this->fixture_.ExtendedBlockImage(1, 0, {}));
  auto db = this->Open();
  auto empty = Internals(db).blocks().read_external_block_by_id(db, 0);
  EXPECT_EQ(empty->get_total_size(), 0u);
  EXPECT_EQ(empty->get_id(), 0u);
  try {
    Internals(db).blocks().read_external_block_by_id(db, 0x106);
    FAIL();
  } catch (const pstcore::unexpected_block& e) {
    EXPECT_STREQ(e.what(), "External BID expected");
  }
  EXPECT_THROW(Internals(db).blocks().read_external_block_by_id(db, 0x200), pstcore::key_not_found<unsigned long long>);
}

TYPED_TEST(BlockTest, ChangingABlockGivesItANewIdAndKeepsTheOldAsPrior) {
  this->AddLastBlock(0x104, "hello, world");
  auto db = this->Open();
  boost::shared_ptr<data_block> node = Internals(db).blocks().read_external_block_by_id(db, 0x104);
  data_block* before = node.get();
  // The last argument is the caller's own pointer, which write can point at a copy. Here it stays,
  // since no other holder is marked.
  EXPECT_EQ(node->write("J", 1, 0, node), 1u);
  EXPECT_EQ(node.get(), before) << "nobody else holds it: changed in place";
  EXPECT_TRUE(node->is_modified());
  EXPECT_EQ(node->get_prior_id(), 0x104u);
  EXPECT_EQ(node->get_id() & 3, 0u) << "an external id";
  EXPECT_NE(node->get_id(), 0x104u);
  EXPECT_EQ(node->get_address(), 0u);
  EXPECT_EQ(Read(*node), "Jello, world");
  // Only bytes 10 and 11 of the 12 are left to overwrite, so 2 of the 16 are taken and "ld"
  // becomes "ab". A write that starts at the end, offset 12, takes none.
  EXPECT_EQ(node->write("abcdefghijklmnop", 16, 10, node), 2u) << "write never grows the data";
  EXPECT_EQ(node->write("x", 1, 12, node), 0u);
  EXPECT_EQ(Read(*node), "Jello, worab");
}

TYPED_TEST(BlockTest, ABlockThatSomeoneElseHoldsIsCopiedNotChanged) {
  this->AddLastBlock(0x104, "hello, world");
  auto db = this->Open();
  boost::shared_ptr<data_block> node = Internals(db).blocks().read_external_block_by_id(db, 0x104);
  const boost::shared_ptr<data_block> other = node;  // another holder, such as a queue
  // A second pointer alone does not make a block shared; this mark does. Without it the write
  // below would change the object in place and `other` would see the new text.
  other->mark_shared();
  node->write("J", 1, 0, node);
  ASSERT_NE(node, other);
  EXPECT_EQ(Read(*other), "hello, world");
  EXPECT_EQ(other->get_id(), 0x104u);
  EXPECT_FALSE(other->is_modified());
  EXPECT_EQ(Read(*node), "Jello, world");
  EXPECT_EQ(node->get_prior_id(), 0x104u) << "the copy releases the version the block tree knows";

  // `other` is still marked, so resize has to copy as write did: the copy is cut to 5 bytes and
  // the original keeps its 12.
  boost::shared_ptr<data_block> resized = other;
  resized->resize(5, resized, true);
  EXPECT_NE(resized, other);
  EXPECT_EQ(Read(*resized), "hello");
  EXPECT_EQ(other->get_total_size(), 12u);

  // A temporary pointer is no other holder: the copy, which no one else holds, changes in place.
  const boost::shared_ptr<data_block> temporary = node;
  node->write("Y", 1, 0, node);
  EXPECT_EQ(node, temporary);
  EXPECT_EQ(Read(*temporary), "Yello, world");
}

TYPED_TEST(BlockTest, NewBytesOfAResizedBlockAreZeroNotWhatFollowedTheDataOnDisk) {
  this->AddLastBlock(0x104, Pattern(100, 1));
  auto db = this->Open();
  boost::shared_ptr<data_block> node = Internals(db).blocks().read_external_block_by_id(db, 0x104);
  // The image read from disk goes on after the data. With slots of 64 and a trailer of 16, 100
  // bytes of data make an image of 128 with the trailer from byte 112, so growing to 120 without
  // clearing would show padding and trailer bytes.
  EXPECT_EQ(node->resize(120, node, true), 120u);
  EXPECT_EQ(Read(*node), Pattern(100, 1) + std::string(20, '\0'));
  EXPECT_EQ(node->resize(10, node, true), 10u);
  // Bytes 10 to 29 held 71 to 204 before the cut to 10. None was zero, so an old byte that came
  // back would be seen.
  EXPECT_EQ(node->resize(30, node, true), 30u);
  EXPECT_EQ(Read(*node), Pattern(10, 1) + std::string(20, '\0'));
}

TYPED_TEST(BlockTest, NewExternalBlockIsZeroAndHasItsIdButNoLargerThanOneBlock) {
  auto db = this->Open();
  auto b = db->create_external_block(db, 10);
  EXPECT_EQ(Read(*b), std::string(10, '\0'));
  // The id is the next free one that the constructor put in the header. The prior id is 0 because
  // the block tree holds no earlier version to release.
  EXPECT_EQ(b->get_id(), 0x100000u);
  EXPECT_EQ(b->get_prior_id(), 0u);
  EXPECT_TRUE(b->is_modified());
  EXPECT_EQ(b->get_max_size(), this->fixture_.MaxBlockData());
  EXPECT_NO_THROW(db->create_external_block(db, this->fixture_.MaxBlockData()));
  EXPECT_THROW(db->create_external_block(db, this->fixture_.MaxBlockData() + 1), pstcore::can_not_resize);
}

TYPED_TEST(BlockTest, AFailedFileReadPassesAndTheNextReadSucceeds) {
  this->AddLastBlock(0x104, "hello, world");
  auto faulty = boost::make_shared<FaultyFile>(this->Write(), false);
  auto db = OpenAs<TypeParam>(faulty);
  // Loads the root of the block tree before the reads are counted, so that the failing read
  // belongs to fetching the block and not to opening the database.
  db->read_bbt_root();
  // Only the next read fails. The second attempt must then succeed, which shows that the failure
  // left nothing behind in the database.
  faulty->fail_read_at = faulty->reads + 1;
  EXPECT_THROW(Internals(db).blocks().read_external_block_by_id(db, 0x104), pstcore::io_error);
  EXPECT_EQ(Read(*Internals(db).blocks().read_external_block_by_id(db, 0x104)), "hello, world");
}

// A block read and let go gives its buffer back to the kept block buffers, so that the next
// block read takes memory already in use instead of new pages. Run on a thread of its own,
// which keeps no buffers before.
TYPED_TEST(BlockTest, ABlockReadAndLetGoLeavesItsBufferKept) {
  this->AddLastBlock(0x104, Pattern(3000));
  auto db = this->Open();
  std::thread([&db] {
    // The block returned is a temporary, destroyed at the end of this statement, so its buffer is
    // back before the count is taken.
    Internals(db).blocks().read_external_block_by_id(db, 0x104);
    EXPECT_EQ(pstcore::kept_block_buffers(), 1u);
  }).join();
}

// ---- OST-2013 blocks are zlib streams when their inflated size differs ----

class CompressedBlockTest : public VariantTest<pstcore::ost2013_type> {
 protected:
  static std::string Compress(const std::string& plain) {
    // compressBound gives the largest size the stream can have. compress then sets `size` to the
    // real length, and the string is cut to it.
    uLongf size = compressBound(plain.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()),
                       plain.size()),
              Z_OK);
    out.resize(size);
    return out;
  }
  // The block 0x104, the data of node 0x21.
  boost::shared_ptr<pstcore::database_impl<pstcore::ost2013_type>> With(const std::string& stored, uint16_t inflated) {
    PstFixture f(kVariant);
    const uint64_t at = f.End() + f.PageSize();
    f.SetBbtRoot(f.AddBbt({{0x104, at, static_cast<uint16_t>(stored.size()), inflated, 2}}));
    f.AddBlock(0x104, stored, inflated);
    // The node leaf is added after the block: a page added before it would move the block away
    // from `at`, the offset its record already names.
    f.SetNbtRoot(f.AddNbtLeaf({{0x21, 0x104, 0, 0x122}}));
    return OpenAs<pstcore::ost2013_type>(folder_.Write("compressed.ost", f.Image()));
  }
};

TEST_F(CompressedBlockTest, ReadsTheInflatedData) {
  const std::string plain = Pattern(20000, 3);
  auto db = With(Compress(plain), 20000);
  auto b = Internals(db).blocks().read_external_block_by_id(db, 0x104);
  EXPECT_EQ(Read(*b), plain);
}

TEST_F(CompressedBlockTest, AnInflatedBlockLetGoLeavesItsBufferKept) {
  auto db = With(Compress(Pattern(3000, 3)), 3000);
  std::thread([&db] {
    EXPECT_EQ(Read(*Internals(db).blocks().read_external_block_by_id(db, 0x104)), Pattern(3000, 3));
    EXPECT_EQ(pstcore::kept_block_buffers(), 1u);
  }).join();
}

TEST_F(CompressedBlockTest, ANodeTellsTheSizeItsRecordGivesWithoutInflatingItsBlock) {
  const std::string stream = Compress(Pattern(20000, 3));
  struct Case {
    const char* name;
    std::string stored;
    bool readable;
  };
  const Case cases[] = {
      {"whole stream", stream, true},
      {"stream ends early", stream.substr(0, stream.size() - 20), false},
      {"not a stream", Pattern(300), false},
  };
  for (const Case& c : cases) {
    auto db = With(c.stored, 20000);
    const pstcore::node n = db->lookup_node(0x21);
    // The recorded size comes from the block's record, so it is 20000 even for a stream that
    // cannot be inflated. size() has to read the block and throws for the damaged ones, and
    // neither outcome may change the recorded size afterwards.
    EXPECT_EQ(n->recorded_size(), 20000u) << c.name;
    if (c.readable) {
      EXPECT_EQ(n->size(), 20000u) << c.name;
    } else {
      EXPECT_THROW(n->size(), pstcore::database_corrupt) << c.name;
    }
    EXPECT_EQ(n->recorded_size(), 20000u) << c.name << ": after the block was read";
  }
}

TEST_F(CompressedBlockTest, AStreamThatDoesNotFillTheInflatedSizeExactlyIsCorrupt) {
  const std::string plain = Pattern(20000, 3);
  const std::string stream = Compress(plain);
  struct Case {
    const char* name;
    std::string stored;
    uint16_t inflated;
  };
  // Every stored size differs from the inflated size, which is what sends the bytes to inflation.
  // The stream yields 20000 bytes, so 20001 is one too many and 19999 one too few. Pattern(300)
  // starts with a zero byte, which cannot begin a zlib stream.
  const Case cases[] = {
      {"stream ends early", stream.substr(0, stream.size() - 20), 20000},
      {"stream shorter than the size", stream, 20001},
      {"stream longer than the size", stream, 19999},
      {"not a stream", Pattern(300), 20000},
  };
  for (const Case& c : cases) {
    auto db = With(c.stored, c.inflated);
    try {
      Internals(db).blocks().read_external_block_by_id(db, 0x104);
      ADD_FAILURE() << c.name;
    } catch (const pstcore::database_corrupt& e) {
      EXPECT_STREQ(e.what(), "block inflation failed") << c.name;
    }
  }
}

TEST_F(CompressedBlockTest, InflatedDataLargerThanABlockIsRefusedBeforeTheBlockIsBuilt) {
  // 65535 is the largest size the 16-bit field can give, and more than a block may hold. The
  // compressed bytes are few and pass the check of the size on disk, so it is the inflated size
  // that is refused.
  auto db = With(Compress(Pattern(65535)), 65535);
  try {
    Internals(db).blocks().read_external_block_by_id(db, 0x104);
    FAIL();
  } catch (const pstcore::unexpected_block& e) {
    EXPECT_STREQ(e.what(), "nonsensical block size");
  }
}

// ---- writing: the first write places and queues, the second writes ----

template <class T>
class BlockWriteTest : public VariantTest<T> {
 protected:
  static constexpr size_t kSpace = 1 << 16;

  boost::shared_ptr<BlockTestDatabase<T>> OpenForWriting() {
    // The space has to be reserved before the file is written, so that it is part of the file. A
    // test that changes the header, such as its crypt method, must do so before this call.
    space_ = this->fixture_.ReserveSpace(kSpace);
    path_ = this->Write();
    return Reopen();
  }
  boost::shared_ptr<BlockTestDatabase<T>> Reopen() {
    // The database places new blocks from space_ up to space_ + kSpace. A new object knows none of
    // the earlier block records, so a test that reads a block again has to carry `records` over.
    return boost::make_shared<BlockTestDatabase<T>>(boost::make_shared<pstcore::file>(path_, false), space_,
                                                    space_ + kSpace);
  }
  // Callers let go of the block and the database first, which closes the file, before they look at
  // its bytes.
  std::string OnDiskAt(uint64_t offset, size_t size) const { return this->OnDisk().substr(offset, size); }

  uint64_t space_ = 0;
  std::string path_;
};
using WritableVariants = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(BlockWriteTest, WritableVariants);

TYPED_TEST(BlockWriteTest, FirstWritePlacesAndQueuesSecondWritesOneBlock) {
  auto db = this->OpenForWriting();
  boost::shared_ptr<data_block> b = db->create_external_block(db, 5);
  b->write("hello", 5, 0, b);
  // The return value counts bytes written to disk, so placing gives 0. Placing sets the address
  // and the stored size, and makes the prior id equal to the id, since that is now the version the
  // tree is to hold.
  EXPECT_EQ(db->write_data_block(b), 0u);
  EXPECT_EQ(b->get_address(), this->space_);
  EXPECT_EQ(b->get_stored_size(), 5u);
  EXPECT_EQ(b->get_prior_id(), b->get_id());
  EXPECT_FALSE(b->is_modified());
  // Stands in for the block tree's entry. Without it the second write would write nothing, as a
  // later test shows.
  Record(*db, *b);
  EXPECT_EQ(db->read_data_block_by_id(db, b->get_id()), b) << "a pending block is read from memory";

  // Five bytes of data and the trailer fit in one slot, so the write reports exactly one slot.
  const size_t disk = this->fixture_.SlotSize();
  EXPECT_EQ(db->write_data_block(b), disk);
  const auto records = db->records;
  const pstcore::block_id bid = b->get_id();
  b.reset();
  db.reset();  // closes the file
  auto again = this->Reopen();
  again->records = records;
  EXPECT_EQ(Read(*again->read_data_block_by_id(again, bid)), "hello");
}

TYPED_TEST(BlockWriteTest, BlocksAreEncodedOnDiskNotInMemory) {
  this->fixture_.Set(HeaderField::kCryptMethod, 1);
  auto db = this->OpenForWriting();
  boost::shared_ptr<data_block> b = db->create_external_block(db, 6);
  b->write("\x00\x01\x7F\x80\xFF\x41", 6, 0, b);
  db->write_data_block(b);
  Record(*db, *b);
  db->write_data_block(b);
  // The encoding is done in the image for the disk. The block itself must stay plain, because a
  // pending block is read from memory.
  EXPECT_EQ(Read(*b), std::string("\x00\x01\x7F\x80\xFF\x41", 6));
  const uint64_t at = b->get_address();
  b.reset();
  db.reset();
  EXPECT_EQ(this->OnDiskAt(at, 6), "\x41\x36\xCD\xE2\x3D\xD3");
}

TYPED_TEST(BlockWriteTest, APlacedBlockTheBlockTreeNoLongerHoldsIsNotWritten) {
  auto db = this->OpenForWriting();
  boost::shared_ptr<data_block> b = db->create_external_block(db, 5);
  db->write_data_block(b);
  // Record was not called, so the tree does not know the block: the second write returns 0 and the
  // reserved space keeps its zeros.
  EXPECT_EQ(db->write_data_block(b), 0u);
  const uint64_t at = b->get_address();
  b.reset();
  db.reset();
  EXPECT_EQ(this->OnDiskAt(at, 64), std::string(64, '\0'));
}

TYPED_TEST(BlockWriteTest, ChangingAQueuedBlockLeavesTheQueuedObjectAlone) {
  auto db = this->OpenForWriting();
  boost::shared_ptr<data_block> node = db->create_external_block(db, 5);
  db->write_data_block(node);
  Record(*db, *node);
  const boost::shared_ptr<data_block> queued = node;
  const pstcore::block_id placed_id = node->get_id();
  // `queued` is a plain extra pointer and does not count as a holder. Letting go of `node` and
  // reading the block by id gives the queue's own object, which write must copy.
  node.reset();
  node = db->read_data_block_by_id(db, placed_id);  // the queue and the node hold it now
  node->write("x", 1, 0, node);
  EXPECT_NE(node, queued);
  EXPECT_NE(node->get_id(), placed_id);
  EXPECT_EQ(node->get_prior_id(), placed_id);
  EXPECT_EQ(Read(*queued), std::string(5, '\0'));
  EXPECT_EQ(queued->get_id(), placed_id);
}

// Buffers taken on one thread and let go on another, as items read ahead are: the thread that
// lets them go keeps no more than it handed out itself, and the one that took them keeps what
// comes back to it.
TEST(BlockBuffers, AThreadKeepsNoMoreThanItHandedOut) {
  std::vector<std::vector<uint8_t>> taken;
  std::thread([&taken] {
    // Twenty buffers of each of two sizes. The thread is joined before the next one starts, so the
    // vector needs no lock.
    for (int i = 0; i < 40; ++i) taken.push_back(pstcore::take_block_buffer(i % 2 == 0 ? 3000 : 8000));
  }).join();
  std::thread([&taken] {
    const size_t before = pstcore::kept_block_buffers();
    for (std::vector<uint8_t>& b : taken) pstcore::give_back_block_buffer(std::move(b));
    EXPECT_EQ(pstcore::kept_block_buffers(), before) << "none of another thread's buffers is kept";
    std::vector<uint8_t> own = pstcore::take_block_buffer(8000);
    pstcore::give_back_block_buffer(std::move(own));
    EXPECT_EQ(pstcore::kept_block_buffers(), before + 1) << "its own comes back";
    own = pstcore::take_block_buffer(8000);
    EXPECT_EQ(pstcore::kept_block_buffers(), before) << "and is taken again";
  }).join();
}

// A buffer a thread took and gave back ends its loan: buffers of another thread that come to it
// afterwards are freed, not kept in the room its own left.
TEST(BlockBuffers, AReturnedBufferLeavesNoRoomForAnotherThreadsBuffers) {
  std::vector<std::vector<uint8_t>> foreign;
  std::thread([&foreign] {
    for (int i = 0; i < 8; ++i) foreign.push_back(pstcore::take_block_buffer(i % 2 == 0 ? 3000 : 8000));
  }).join();
  std::thread([&foreign] {
    const size_t before = pstcore::kept_block_buffers();
    // One buffer of each size is taken and returned, so nothing is on loan when the eight foreign
    // ones arrive. Counting only buffers taken would leave room for one foreign buffer of each
    // size.
    for (const size_t capacity : {3000u, 8000u}) {
      std::vector<uint8_t> own = pstcore::take_block_buffer(capacity);
      pstcore::give_back_block_buffer(std::move(own));
    }
    // On failure ASSERT returns from the lambda only, which is allowed because the lambda returns
    // nothing.
    ASSERT_EQ(pstcore::kept_block_buffers(), before + 2) << "its own two come back";
    for (std::vector<uint8_t>& b : foreign) pstcore::give_back_block_buffer(std::move(b));
    EXPECT_EQ(pstcore::kept_block_buffers(), before + 2) << "none of another thread's buffers is kept";
  }).join();
}

// A kept buffer keeps its bytes: taken to be filled, it has the size asked for whatever it held
// before; taken otherwise, it is empty.
TEST(BlockBuffers, AKeptBufferIsEmptyUnlessTakenToBeFilled) {
  std::thread([] {
    std::vector<uint8_t> full = pstcore::take_block_buffer_to_fill(8000);
    EXPECT_EQ(full.size(), 8000u);
    pstcore::give_back_block_buffer(std::move(full));
    // This temporary is destroyed and not given back, so its memory does not return to the kept
    // buffers.
    EXPECT_TRUE(pstcore::take_block_buffer(6000).empty());
    // The first pass gives back a buffer that holds 5000 bytes; the second asks for 8192, so a
    // kept buffer has to grow to the size asked for.
    for (const size_t size : {5000u, 8192u}) {
      std::vector<uint8_t> again = pstcore::take_block_buffer_to_fill(size);
      EXPECT_EQ(again.size(), size);
      pstcore::give_back_block_buffer(std::move(again));
    }
  }).join();
}

// However many buffers a thread had out at once (a commit's worth of blocks), it keeps at most
// 32 of each size once they come back: about 384 KB a thread.
TEST(BlockBuffers, AThreadKeepsAtMost32OfEachSize) {
  std::thread([] {
    std::vector<std::vector<uint8_t>> taken;
    for (int i = 0; i < 300; ++i) taken.push_back(pstcore::take_block_buffer(i % 2 == 0 ? 3000 : 8000));
    for (std::vector<uint8_t>& b : taken) pstcore::give_back_block_buffer(std::move(b));
    // 150 buffers of each size come back and 32 of each stay, 64 in all; the other 118 of each are
    // freed. The limit holds for each size separately.
    EXPECT_EQ(pstcore::kept_block_buffers(), 2 * 32u);
  }).join();
}

}  // namespace
