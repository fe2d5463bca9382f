#include "pst/ndb/extended_block.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <string>
#include <vector>

#include "pst/ndb/block_format.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/BlockTestDatabase.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::data_block;
using pstcore::extended_block;
using DataPtr = boost::shared_ptr<data_block>;

std::string Pattern(size_t size, int seed = 0) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 8176 + seed) % 253);
  return s;
}

std::string Read(data_block& b) {
  std::string out(b.get_total_size(), '\0');
  EXPECT_EQ(b.read(out.data(), out.size(), 0), out.size());
  return out;
}

// The shape of a data tree: 0 for an external block, else the extended block's level.
int Level(const DataPtr& b) {
  auto e = boost::dynamic_pointer_cast<extended_block>(b);
  return e ? e->get_level() : 0;
}
size_t Children(const DataPtr& b) { return boost::dynamic_pointer_cast<extended_block>(b)->get_child_count(); }

// Sizes of the published format, written out here on their own.
struct Geometry {
  uint64_t payload;  // data bytes of one external block
  uint64_t fan_out;  // children of one extended block
};
template <class T>
Geometry GeometryOf() {
  if constexpr (std::is_same_v<T, unsigned int>) return {8180, 2043};
  if constexpr (std::is_same_v<T, unsigned long long>) return {8176, 1021};
  return {65512, 8188};
}

template <class T>
class DataTreeTest : public VariantTest<T> {
 protected:
  const Geometry g_ = GeometryOf<T>();

  // A database with room for `size` bytes of blocks, written through the block writers.
  boost::shared_ptr<BlockTestDatabase<T>> OpenForWriting(uint64_t size) {
    space_size_ = (size / g_.payload + 8) * 8192 * 2;
    space_ = this->fixture_.ReserveSpace(space_size_);
    path_ = this->Write();
    return Reopen({});
  }
  boost::shared_ptr<BlockTestDatabase<T>> Reopen(const std::map<pstcore::block_id, pstcore::BBTLEAFENTRY_INFO>& records,
                                                 uint64_t skip = 0) {
    auto db = boost::make_shared<BlockTestDatabase<T>>(boost::make_shared<pstcore::file>(path_, false), space_ + skip,
                                                       space_ + space_size_);
    db->records = records;
    return db;
  }

  // Places and writes the changed blocks of `root`, as a node save and a commit do.
  void Save(BlockTestDatabase<T>& db, const DataPtr& root) {
    std::vector<DataPtr> placed;
    PlaceDataTree(db, root, placed);
    WritePlaced(db, placed);
    for (const auto& b : placed) used_ = std::max(used_, b->get_address() + 8192 - space_);
  }

  uint64_t space_ = 0;
  uint64_t space_size_ = 0;
  uint64_t used_ = 0;
  std::string path_;
};
using WritableVariants = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(DataTreeTest, WritableVariants);

TYPED_TEST(DataTreeTest, TreesAtEachBoundaryAreWrittenReadBackAndResizedBothWays) {
  const Geometry g = this->g_;
  const uint64_t xblock = g.payload * g.fan_out;
  struct Case {
    uint64_t size;
    int level;
    size_t children;
  };
  const Case cases[] = {
      {g.payload, 0, 0},
      {g.payload + 1, 1, 2},
      {xblock, 1, static_cast<size_t>(g.fan_out)},
      {xblock + 1, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    this->fixture_ = PstFixture(this->kVariant);
    this->used_ = 0;
    auto db = this->OpenForWriting(c.size);
    DataPtr root = db->create_external_block(db, 0);
    EXPECT_EQ(root->resize(c.size, root, true), c.size);
    const std::string data = Pattern(c.size, static_cast<int>(c.size % 7));
    EXPECT_EQ(root->write(data.data(), data.size(), 0, root), c.size);
    ASSERT_EQ(Level(root), c.level);
    if (c.level > 0) {
      EXPECT_EQ(Children(root), c.children);
    }
    EXPECT_EQ(root->get_page_count(), (c.size + g.payload - 1) / g.payload);
    this->Save(*db, root);
    const pstcore::block_id root_id = root->get_id();
    db->KeepIdCounter();
    auto records = db->records;
    root.reset();
    db.reset();

    // Read back from the file, then grow by one byte and shrink to 100 bytes.
    auto back = this->Reopen(records, this->used_);
    DataPtr read = back->read_data_block_by_id(back, root_id);
    EXPECT_EQ(Level(read), c.level);
    EXPECT_FALSE(read->is_modified());
    ASSERT_TRUE(Read(*read) == data);
    DataPtr grown = read;
    read.reset();
    EXPECT_EQ(grown->resize(c.size + 1, grown, true), c.size + 1);
    EXPECT_EQ(Level(grown), c.size % g.payload == 0 ? c.level + 1 : c.level);
    EXPECT_TRUE(Read(*grown) == data + std::string(1, '\0'));
    this->Save(*back, grown);
    const pstcore::block_id grown_id = grown->get_id();
    back->KeepIdCounter();
    records = back->records;
    grown.reset();
    back.reset();

    auto again = this->Reopen(records, this->used_);
    DataPtr shrunk = again->read_data_block_by_id(again, grown_id);
    ASSERT_TRUE(Read(*shrunk) == data + std::string(1, '\0'));
    EXPECT_EQ(shrunk->resize(100, shrunk, true), 100u);
    EXPECT_EQ(Level(shrunk), 0) << "collapsed to the first external block";
    EXPECT_EQ(Read(*shrunk), data.substr(0, 100));
  }
}

TYPED_TEST(DataTreeTest, CollapseIsLevelByLevelAndAnXxblocksLastChildStaysAnXblock) {
  auto db = this->OpenForWriting(0);
  const uint64_t xblock = this->g_.payload * this->g_.fan_out;
  DataPtr root = db->create_external_block(db, 0);
  root->resize(xblock + 10, root, true);
  ASSERT_EQ(Level(root), 2);
  auto top = boost::dynamic_pointer_cast<extended_block>(root);
  auto last = boost::dynamic_pointer_cast<extended_block>(top->get_child_block(1));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->get_level(), 1) << "10 bytes under an XXBLOCK are still an XBLOCK";
  EXPECT_EQ(last->get_child_count(), 1u);
  EXPECT_EQ(last->get_total_size(), 10u);
  top.reset();
  last.reset();
  root->resize(this->g_.payload + 1, root, true);
  EXPECT_EQ(Level(root), 1);
  EXPECT_EQ(Children(root), 2u);
  root->resize(7, root, true);
  EXPECT_EQ(Level(root), 0);
  EXPECT_EQ(root->get_total_size(), 7u);
}

// A change through an extended block that someone else holds is made on a copy; the copy shares
// the loaded children, marked shared, so the change copies the child it reaches too, and the tree
// as held reads as before.
TYPED_TEST(DataTreeTest, AChangeThroughASharedTreeIsMadeOnCopiesDownToTheChangedChild) {
  auto db = this->OpenForWriting(0);
  const uint64_t p = this->g_.payload;
  DataPtr root = db->create_external_block(db, 0);
  root->resize(2 * p, root, true);
  root->write("abc", 3, p, root);
  const auto held = boost::dynamic_pointer_cast<extended_block>(root);  // another holder, such as a node copy
  held->mark_shared();
  const DataPtr held_first = held->get_child_block(0);
  const DataPtr held_second = held->get_child_block(1);

  root->write("xyz", 3, p, root);
  const auto copy = boost::dynamic_pointer_cast<extended_block>(root);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, held);
  EXPECT_NE(copy->get_child_block(1), held_second) << "the changed child is a copy";
  EXPECT_EQ(copy->get_child_block(0), held_first) << "the unchanged child stays shared";
  EXPECT_TRUE(held_first->is_shared());
  std::string bytes(3, '\0');
  held->read(bytes.data(), 3, p);
  EXPECT_EQ(bytes, "abc");
  root->read(bytes.data(), 3, p);
  EXPECT_EQ(bytes, "xyz");
}

TYPED_TEST(DataTreeTest, GrowingMakesTheOldLastChildFullAndTheMiddleChildrenOnFirstUse) {
  auto db = this->OpenForWriting(0);
  const uint64_t p = this->g_.payload;
  DataPtr root = db->create_external_block(db, 0);
  root->resize(p + 5, root, true);
  root->write("abc", 3, p, root);
  root->resize(4 * p + 1, root, true);
  auto x = boost::dynamic_pointer_cast<extended_block>(root);
  ASSERT_EQ(x->get_child_count(), 5u);
  EXPECT_EQ(x->get_child_block(1)->get_total_size(), p) << "the old last child is full now";
  EXPECT_EQ(x->get_child_block(4)->get_total_size(), 1u);
  EXPECT_EQ(x->get_child_block(2)->get_total_size(), p) << "made full-size on first use";
  std::string tail(5, 'x');
  EXPECT_EQ(root->read(tail.data(), 5, p), 5u);
  EXPECT_EQ(tail, std::string("abc\0\0", 5));
  EXPECT_EQ(root->get_page_count(), 5u);
  EXPECT_EQ(root->get_page(4), x->get_child_block(4));
}

TYPED_TEST(DataTreeTest, DataBeyondWhatLcbTotalRecordsIsRefusedAndNothingChanges) {
  auto db = this->OpenForWriting(0);
  DataPtr root = db->create_external_block(db, 0);
  root->resize(this->g_.payload * this->g_.fan_out + 1, root, true);
  const DataPtr before = root;
  const uint64_t id = root->get_id();
  EXPECT_THROW(root->resize(uint64_t{0x100000000}, root, true), pstcore::can_not_resize);
  EXPECT_EQ(root, before);
  EXPECT_EQ(root->get_id(), id);
  EXPECT_EQ(root->get_total_size(), this->g_.payload * this->g_.fan_out + 1);
  EXPECT_EQ(root->get_max_size(), 0xFFFFFFFFu) << "an XXBLOCK holds what lcbTotal records";
  DataPtr single = db->create_external_block(db, 1);
  EXPECT_THROW(single->resize(uint64_t{0x100000000}, single, true), pstcore::can_not_resize);
  EXPECT_EQ(single->get_total_size(), 1u);
  EXPECT_THROW(db->create_extended_block_for_size(db, uint64_t{0x100000000}), pstcore::can_not_resize);
}

// ---- extended blocks as other programs write them ----

template <class T>
class ExtendedBlockReadTest : public VariantTest<T> {
 protected:
  ExtendedBlockReadTest() { this->fixture_.Set(HeaderField::kNextBid, 0x100000); }
  const Geometry g_ = GeometryOf<T>();
};
TYPED_TEST_SUITE(ExtendedBlockReadTest, Variants);

// An XXBLOCK whose first XBLOCK is full at the published fan-out: the second XBLOCK's data
// starts after fan-out external blocks.
TYPED_TEST(ExtendedBlockReadTest, XxblockChildrenHoldTheFanOutOfThePublishedFormat) {
  if (this->kVariant == PstVariant::kOst2013) GTEST_SKIP() << "one full OST-2013 XBLOCK is half a gigabyte";
  PstFixture& f = this->fixture_;
  const Geometry g = this->g_;
  std::vector<BlockRecord> records;
  std::vector<uint64_t> first_children;
  pstcore::block_id bid = 0x1000;
  for (uint64_t i = 0; i < g.fan_out; ++i, bid += 4) {
    records.push_back(f.AddBlock(bid, i == 0 ? std::string("first") + std::string(g.payload - 5, '\0')
                                             : std::string(g.payload, static_cast<char>('a' + i % 26))));
    first_children.push_back(bid);
  }
  records.push_back(f.AddBlock(bid, "second xblock"));
  const pstcore::block_id second_external = bid;
  const uint64_t xblock = g.payload * g.fan_out;
  records.push_back(f.AddBlock(0x106, f.ExtendedBlockImage(1, static_cast<uint32_t>(xblock), first_children)));
  records.push_back(f.AddBlock(0x10A, f.ExtendedBlockImage(1, 13, {second_external})));
  records.push_back(f.AddBlock(0x10E, f.ExtendedBlockImage(2, static_cast<uint32_t>(xblock + 13), {0x106, 0x10A})));
  f.SetBbtRoot(f.AddBbt(records));
  auto db = this->Open();
  DataPtr root = db->read_data_block_by_id(db, 0x10E);
  ASSERT_EQ(Level(root), 2);
  EXPECT_EQ(root->get_total_size(), xblock + 13);
  std::string text(13, '\0');
  EXPECT_EQ(root->read(text.data(), 13, xblock), 13u);
  EXPECT_EQ(text, "second xblock");
  EXPECT_EQ(root->read(text.data(), 5, 0), 5u);
  EXPECT_EQ(text.substr(0, 5), "first");
  EXPECT_EQ(root->get_page_count(), g.fan_out + 1);
  EXPECT_EQ(root->get_page(g.fan_out)->get_id(), second_external);
  EXPECT_FALSE(root->is_modified());
  EXPECT_EQ(root->get_id(), 0x10Eu);
}

TYPED_TEST(ExtendedBlockReadTest, AReadKeepsNoChildInMemoryButTheLastOneItRead) {
  PstFixture& f = this->fixture_;
  const uint64_t payload = this->g_.payload;
  std::vector<BlockRecord> records;
  std::vector<uint64_t> children;
  for (uint64_t i = 0; i < 3; ++i) {
    records.push_back(f.AddBlock(0x104 + 4 * i, std::string(payload, static_cast<char>('a' + i))));
    children.push_back(0x104 + 4 * i);
  }
  records.push_back(f.AddBlock(0x202, f.ExtendedBlockImage(1, static_cast<uint32_t>(3 * payload), children)));
  f.SetBbtRoot(f.AddBbt(records));
  auto db = this->Open();
  DataPtr root = db->read_data_block_by_id(db, 0x202);
  auto x = boost::dynamic_pointer_cast<extended_block>(root);
  std::string all(3 * payload, '\0');
  EXPECT_EQ(root->read(all.data(), all.size(), 0), all.size());
  EXPECT_EQ(all, std::string(payload, 'a') + std::string(payload, 'b') + std::string(payload, 'c'));
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(x->get_loaded_child(i)) << "child " << i;
  // So does a read of the blocks one by one, as a table reads its rows.
  for (size_t i = 0; i < 3; ++i) {
    const auto page = root->read_page(i);
    EXPECT_EQ(page->get_id(), children[i]);
    std::string bytes(payload, '\0');
    EXPECT_EQ(page->read(bytes.data(), payload, 0), payload);
    EXPECT_EQ(bytes, std::string(payload, static_cast<char>('a' + i)));
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(x->get_loaded_child(i)) << "child " << i;

  // A change after reads is made on the children as the file has them.
  EXPECT_EQ(root->write("X", 1, payload + 1, root), 1u);
  std::string two(2, '\0');
  EXPECT_EQ(root->read(two.data(), 2, payload), 2u);
  EXPECT_EQ(two, "bX");
  EXPECT_EQ(root->read(two.data(), 2, 2 * payload - 1), 2u);
  EXPECT_EQ(two, "bc");
  // A block read one by one is the changed one while the change is in memory.
  EXPECT_EQ(root->read_page(1)->read(two.data(), 2, 0), 2u);
  EXPECT_EQ(two, "bX");
}

// Bytes appended to a buffer are those a read gives, from any offset and of any length, where the
// data ends early at a short child too; what the buffer held before stays in front of them.
TYPED_TEST(ExtendedBlockReadTest, AnAppendGivesTheBytesAReadGives) {
  PstFixture& f = this->fixture_;
  const uint64_t payload = this->g_.payload;
  std::vector<BlockRecord> records{f.AddBlock(0x104, std::string(payload, 'a')), f.AddBlock(0x108, "short"),
                                   f.AddBlock(0x10C, std::string(payload, 'c'))};
  records.push_back(
      f.AddBlock(0x202, f.ExtendedBlockImage(1, static_cast<uint32_t>(3 * payload), {0x104, 0x108, 0x10C})));
  f.SetBbtRoot(f.AddBbt(records));
  auto db = this->Open();
  DataPtr root = db->read_data_block_by_id(db, 0x202);
  const struct {
    uint64_t offset;
    size_t size;
  } reads[] = {{0, 1}, {payload - 2, 4}, {0, 3 * static_cast<size_t>(payload)}, {payload + 3, 10},
               {2 * payload, 7}, {3 * payload, 1}};
  for (const auto& r : reads) {
    std::vector<uint8_t> read(r.size, 0);
    read.resize(root->read(read.data(), r.size, r.offset));
    std::vector<uint8_t> appended{'x'};
    EXPECT_EQ(root->append_to(appended, r.size, r.offset), read.size()) << r.offset << " " << r.size;
    read.insert(read.begin(), 'x');
    EXPECT_EQ(appended, read) << r.offset << " " << r.size;
  }
}

TYPED_TEST(ExtendedBlockReadTest, FirstChangeOfAReadBlockGivesItANewInternalId) {
  PstFixture& f = this->fixture_;
  std::vector<BlockRecord> records{f.AddBlock(0x104, "abc"), f.AddBlock(0x108, "def")};
  records.push_back(
      f.AddBlock(0x10A, f.ExtendedBlockImage(1, static_cast<uint32_t>(this->g_.payload + 3), {0x104, 0x108})));
  f.SetBbtRoot(f.AddBbt(records));
  auto db = this->Open();
  DataPtr root = db->read_data_block_by_id(db, 0x10A);
  EXPECT_EQ(root->write("X", 1, 0, root), 1u);
  EXPECT_EQ(root->get_prior_id(), 0x10Au);
  EXPECT_EQ(root->get_id() & 2, 2u);
  EXPECT_NE(root->get_id(), 0x10Au);
  auto x = boost::dynamic_pointer_cast<extended_block>(root);
  EXPECT_EQ(x->get_child_block(0)->get_prior_id(), 0x104u);
  EXPECT_NE(x->get_child_block(0)->get_id(), 0x104u);
  EXPECT_EQ(x->get_child_block(1)->get_id(), 0x108u) << "an untouched child keeps its id";
}

TYPED_TEST(ExtendedBlockReadTest, MalformedExtendedBlocksAreRefused) {
  struct Case {
    const char* name;
    std::string image;
    const char* message;
  };
  PstFixture& f = this->fixture_;
  std::string subnode = f.SubnodeLeafImage({});
  std::string level3 = f.ExtendedBlockImage(3, 1, {0x104});
  const Case cases[] = {
      {"too short", std::string("\x01\x01\x00\x00", 4), "extended block expected, size mismatched"},
      {"a subnode block", subnode, "extended block expected"},
      {"level 3", level3, "extended block level mismatch"},
  };
  std::vector<BlockRecord> records{f.AddBlock(0x104, "abc")};
  pstcore::block_id bid = 0x206;
  for (const Case& c : cases) records.push_back(f.AddBlock((bid += 4), c.image));
  // An XBLOCK that names itself, and one that lists an XBLOCK.
  records.push_back(f.AddBlock(0x306, f.ExtendedBlockImage(1, 10, {0x306})));
  records.push_back(f.AddBlock(0x30A, f.ExtendedBlockImage(2, 10, {0x104})));
  f.SetBbtRoot(f.AddBbt(records));
  auto db = this->Open();
  bid = 0x206;
  for (const Case& c : cases) {
    try {
      Internals(db).blocks().read_extended_block_by_id(db, (bid += 4));
      ADD_FAILURE() << c.name;
    } catch (const pstcore::unexpected_block& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
  try {
    Internals(db).blocks().read_extended_block_by_id(db, 0x104);
    FAIL();
  } catch (const pstcore::unexpected_block& e) {
    EXPECT_STREQ(e.what(), "internal bid expected");
  }
  for (pstcore::block_id looped : {0x306, 0x30A}) {
    DataPtr root = db->read_data_block_by_id(db, looped);
    char byte;
    try {
      root->read(&byte, 1, 0);
      ADD_FAILURE() << looped;
    } catch (const pstcore::unexpected_block& e) {
      EXPECT_STREQ(e.what(), "child block level mismatch");
    }
  }
  auto x = Internals(db).blocks().read_extended_block_by_id(db, 0x306);
  EXPECT_THROW(x->get_child_block(1), std::out_of_range);
}

// lcbTotal sizes the buffers of every reader of the tree: a total that the children, or the
// blocks a file of this size can have, cannot hold is refused when the block is read.
TYPED_TEST(ExtendedBlockReadTest, TotalsBeyondWhatTheTreeCanHoldAreRefused) {
  PstFixture& f = this->fixture_;
  const Geometry g = this->g_;
  std::vector<BlockRecord> records{f.AddBlock(0x104, "abc")};
  records.push_back(f.AddBlock(0x106, f.ExtendedBlockImage(1, static_cast<uint32_t>(g.payload + 1), {0x104})));
  records.push_back(f.AddBlock(0x10A, f.ExtendedBlockImage(1, 3, {0x104})));
  // An XXBLOCK of 4 GiB whose children all name one small XBLOCK.
  const uint64_t xblock = g.payload * g.fan_out;
  const std::vector<uint64_t> aliases(0xFFFFFF00u / xblock + 1, 0x10A);
  records.push_back(f.AddBlock(0x10E, f.ExtendedBlockImage(2, 0xFFFFFF00u, aliases)));
  f.SetBbtRoot(f.AddBbt(records));
  auto db = this->Open();
  const std::pair<pstcore::block_id, const char*> cases[] = {
      {0x106, "extended block total exceeds its children"},
      {0x10E, "extended block total exceeds the file"},
  };
  for (const auto& [bid, message] : cases) {
    try {
      db->read_data_block_by_id(db, bid);
      ADD_FAILURE() << bid;
    } catch (const pstcore::unexpected_block& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  EXPECT_EQ(db->read_data_block_by_id(db, 0x10A)->get_total_size(), 3u);
}

// Bytes past the end the database reads (a file longer than its header's end) back no block: a
// total that only they could hold is refused as one the file cannot back.
TYPED_TEST(ExtendedBlockReadTest, TotalsAreBoundByTheDatabasesEndNotByBytesPastIt) {
  PstFixture& f = this->fixture_;
  const Geometry g = this->g_;
  std::vector<BlockRecord> records{f.AddBlock(0x104, "abc")};
  records.push_back(f.AddBlock(0x10A, f.ExtendedBlockImage(1, 3, {0x104})));
  // The database ends below `most` (the XXBLOCK and the block tree take less than 64 KB), and the
  // file runs 128 KB past its end.
  const uint64_t smallest = pstcore::disk::block_disk_size<TypeParam>(0);
  const uint64_t most = f.End() + 64 * 1024;
  const uint64_t total = (most / smallest + 1) * g.payload + 1;
  const std::vector<uint64_t> aliases(total / (g.payload * g.fan_out) + 1, 0x10A);
  records.push_back(f.AddBlock(0x10E, f.ExtendedBlockImage(2, static_cast<uint32_t>(total), aliases)));
  f.SetBbtRoot(f.AddBbt(records));
  const std::string image = f.Image();
  ASSERT_LT(image.size(), most);
  auto db = OpenAs<TypeParam>(this->folder_.Write("longer.pst", image + std::string(128 * 1024, '\0')));
  try {
    db->read_data_block_by_id(db, 0x10E);
    FAIL();
  } catch (const pstcore::unexpected_block& e) {
    EXPECT_STREQ(e.what(), "extended block total exceeds the file");
  }
}

// A total that the children can hold but do not: a node's whole data is what its blocks deliver,
// read in pieces that grow with it, not a buffer of the declared size filled with zeros.
TYPED_TEST(ExtendedBlockReadTest, ANodesWholeDataEndsWhereItsBlocksEnd) {
  PstFixture& f = this->fixture_;
  const uint64_t full = this->g_.payload;
  std::vector<BlockRecord> records{f.AddBlock(0x104, "abc"), f.AddBlock(0x108, std::string(full, 'f'))};
  records.push_back(f.AddBlock(0x10A, f.ExtendedBlockImage(1, static_cast<uint32_t>(2 * full), {0x104, 0x104})));
  records.push_back(f.AddBlock(0x10E, f.ExtendedBlockImage(1, static_cast<uint32_t>(full + 3), {0x108, 0x104})));
  f.SetBbtRoot(f.AddBbt(records));
  f.SetNbtRoot(f.AddNbtLeaf({{0x21, 0x10A, 0, 0}, {0x41, 0x10E, 0, 0}, {0x61, 0x104, 0, 0}}));
  auto db = this->Open();
  const pstcore::node short_tree = db->lookup_node(0x21);
  EXPECT_EQ(short_tree->size(), 2 * full);
  EXPECT_EQ(short_tree->read_all(), std::vector<uint8_t>({'a', 'b', 'c'}));
  std::vector<uint8_t> whole(full, 'f');
  whole.insert(whole.end(), {'a', 'b', 'c'});
  EXPECT_EQ(db->lookup_node(0x41)->read_all(), whole);
  EXPECT_EQ(db->lookup_node(0x61)->read_all(), std::vector<uint8_t>({'a', 'b', 'c'}));
}

TYPED_TEST(ExtendedBlockReadTest, EntriesBeyondTheDataAreNotTaken) {
  PstFixture& f = this->fixture_;
  std::string image = f.ExtendedBlockImage(1, 3, {0x104});
  image[2] = 100;  // cEnt far beyond the one id the image holds
  std::vector<BlockRecord> records{f.AddBlock(0x104, "abc"), f.AddBlock(0x106, image)};
  f.SetBbtRoot(f.AddBbt(records));
  auto db = this->Open();
  auto x = Internals(db).blocks().read_extended_block_by_id(db, 0x106);
  EXPECT_EQ(x->get_child_ids(), std::vector<pstcore::block_id>{0x104});
  EXPECT_EQ(Read(*x), "abc");
}

}  // namespace
