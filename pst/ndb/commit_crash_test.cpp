// Fault injection into the disk commit: a commit cut short at any one of its writes or flushes,
// by an error or by a power loss that keeps only what was flushed, leaves a file that opens as
// the last commit left it or, once the header is on disk, as the cut commit leaves it, with
// nothing of either lost; and the file takes further commits.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/testing/CrashFile.h"
#include "pst/ndb/testing/DatabaseInternals.h"
#include "pst/ndb/testing/NodeTestSupport.h"

namespace {

using namespace pst_testing;
using pstcore::node;
using pstcore::node_id;

// What a file must hold: each node's data and its subnodes' data.
struct NodeModel {
  Bytes data;
  std::map<node_id, Bytes> subnodes;
};
using Model = std::map<node_id, NodeModel>;

node_id Nid(uint32_t i) { return 0x24 + 32 * i; }
node_id SubnodeNid(uint32_t i) { return 0x3F + 32 * i; }

// Creates node `i` with `size` bytes and `subnodes` subnodes of 200 bytes, and records it.
void Add(pstcore::db_context& db, Model& model, uint32_t i, size_t size, uint32_t subnodes) {
  const node n = db.create_node(Nid(i));
  Fill(*n, size, i);
  NodeModel& m = model[Nid(i)];
  m.data = Pattern(size, i);
  for (uint32_t s = 0; s < subnodes; ++s) {
    const node sub = n->create_subnode(SubnodeNid(s));
    Fill(*sub, 200, 1000 * i + s);
    n->save_subnode(sub);
    m.subnodes[SubnodeNid(s)] = Pattern(200, 1000 * i + s);
  }
  n->save();
}

template <class T>
class CommitCrash : public ::testing::Test {
 protected:
  using Db = pstcore::database_impl<T>;

  // The last commit: 40 nodes of 0 to 11.7 KB, every fourth with three subnodes, one of 60 KB.
  void SetUp() override {
    PstFixture fixture(VariantOf<T>::value);
    fixture.Set(HeaderField::kNextBid, 0x10000);
    fixture.Set(HeaderField::kAMapValid, 0);
    base_ = folder_.Write("base.pst", Lined(fixture));
    auto db = OpenAs<T>(base_);
    for (uint32_t i = 0; i < 40; ++i) Add(*db, before_, i, i == 5 ? 60000 : 300 * i, i % 4 == 0 ? 3 : 0);
    db->commit(true);
    after_ = before_;
    db = OpenAs<T>(base_);
    Change(*db, after_);
  }

  // The changes that the cut commit writes: data rewritten, shrunk and grown, nodes and
  // subnodes deleted and added.
  static void Change(Db& db, Model& model) {
    for (uint32_t i : {5u, 7u}) {
      const node n = db.lookup_node(Nid(i));
      n->write(Pattern(500, 77 + i), 100);
      std::copy_n(Pattern(500, 77 + i).begin(), 500, model[Nid(i)].data.begin() + 100);
      n->save();
    }
    const node shrunk = db.lookup_node(Nid(9));
    shrunk->resize(100);
    model[Nid(9)].data.resize(100);
    shrunk->save();
    for (uint32_t i : {12u, 13u}) {
      db.delete_node(Nid(i));
      model.erase(Nid(i));
    }
    for (uint32_t i = 40; i < 46; ++i) Add(db, model, i, 2000, i == 44 ? 2 : 0);
    const node grown = db.lookup_node(Nid(0));
    const node added = grown->create_subnode(0x99F);
    Fill(*added, 9000, 3);
    added->save();
    model[Nid(0)].subnodes[0x99F] = Pattern(9000, 3);
    const node trimmed = db.lookup_node(Nid(8));
    trimmed->delete_subnode(SubnodeNid(1));
    model[Nid(8)].subnodes.erase(SubnodeNid(1));
  }

  // Expects the database to hold exactly `expected`, with sound trees.
  static void ExpectContent(Db& db, const Model& expected) {
    std::set<node_id> nids;
    const auto root = db.read_nbt_root();
    const auto end = pstcore::make_btree_iterator(root, true);
    for (auto it = pstcore::make_btree_iterator(root, false); !(it == end); ++it) nids.insert(it.key());
    std::set<node_id> wanted;
    for (const auto& [nid, m] : expected) wanted.insert(nid);
    ASSERT_EQ(nids, wanted);
    for (const auto& [nid, m] : expected) {
      const node n = db.lookup_node(nid);
      ASSERT_EQ(ReadAll(*n), m.data) << nid;
      std::vector<node_id> subnodes;
      for (const auto& [sub, data] : m.subnodes) {
        subnodes.push_back(sub);
        ASSERT_EQ(ReadAll(*n->lookup_subnode(sub)), data) << nid << "/" << sub;
      }
      ASSERT_EQ(SubnodeIds(*n), subnodes) << nid;
    }
    const BlockReferences refs = CollectBlockReferences(db);
    EXPECT_EQ(refs.Orphans(), std::vector<pstcore::block_id>{});
    EXPECT_EQ(refs.Dangling(), std::vector<pstcore::block_id>{});
  }

  // Expects the file at `path` to open with exactly `expected`, maps that have everything its
  // trees use as taken, and to take one more commit without harm to what it holds.
  static void ExpectRecovered(const std::string& path, Model expected) {
    {
      auto db = OpenAs<T>(path);
      ExpectContent(*db, expected);
      Add(*db, expected, 100, 30000, 1);
      const node n = db->lookup_node(expected.begin()->first);
      Fill(*n, 700, 5);
      expected.begin()->second.data = Pattern(700, 5);
      n->save();
      db->commit(true);
    }
    auto db = OpenAs<T>(path);
    ExpectContent(*db, expected);
    db.reset();
    EXPECT_EQ(CompareWithRebuild<T>(path).Missing(), 0u);
  }

  // path_, a fresh copy of the last commit.
  const std::string& CopyOfBase() {
    std::filesystem::copy_file(roomy_base_.empty() ? base_ : roomy_base_, path_,
                               std::filesystem::copy_options::overwrite_existing);
    return path_;
  }

  // The cut commit keeps `periods` AMap ranges of room at the end of the file, which it grows.
  void KeepRoom(uint64_t periods) { room_ = periods * Period(); }
  // The cut commit is the last (give_back_room), over a last commit that kept `periods` ranges of
  // room: it gives them back.
  void GiveBackRoom(uint64_t periods) {
    last_ = true;
    roomy_base_ = folder_.File("roomy.pst");
    std::filesystem::copy_file(base_, roomy_base_, std::filesystem::copy_options::overwrite_existing);
    auto db = OpenAs<T>(roomy_base_);
    db->keep_room(periods * Period(), 0);
    db->commit(true);
  }
  uint64_t Period() {
    auto db = OpenAs<T>(base_);
    return db->get_map_geometry().period;
  }
  void Commit(Db& db) {
    if (last_) {
      db.give_back_room();
    } else {
      db.commit(true);
    }
  }

  // The database over `file` with the changes made, committing on threads_ threads.
  boost::shared_ptr<Db> OpenChanged(const boost::shared_ptr<CrashFile>& file) {
    auto db = OpenAs<T>(file);
    Internals(db).set_commit_threads(threads_);
    if (room_ != 0) db->keep_room(room_, 0);
    Model ignored = before_;
    Change(*db, ignored);
    return db;
  }

  // The changes committed to the end on a copy of the last commit: how many writes, which of
  // them (from 1) is the header naming the new trees, and how many flushes.
  struct CommitCounts {
    int writes = 0;
    int header_write = 0;
    int flushes = 0;
  };
  CommitCounts CompleteCommit() {
    CommitCounts counts;
    auto file = boost::make_shared<CrashFile>(CopyOfBase());
    auto db = OpenChanged(file);
    const size_t first = file->log.size();
    const int flushed = file->completed_flushes;
    Commit(*db);
    counts.writes = static_cast<int>(file->log.size() - first);
    counts.flushes = file->completed_flushes - flushed;
    // The last header write between the two flushes (the one before it flags the maps).
    for (size_t i = first; i < file->log.size(); ++i) {
      if (file->log[i].offset == 0 && file->log[i].flushed == flushed + 1)
        counts.header_write = static_cast<int>(i - first) + 1;
    }
    return counts;
  }

  // Makes the changes on a copy of the last commit and commits them over a file that fails as
  // `arm` sets it up (given the counts so far). Leaves the file as everything written left it at
  // `path_` and as only what was flushed left it at `path_flushed_`. Returns whether the flush
  // after the new header completed.
  template <class Arm>
  bool CommitCut(Arm arm) {
    auto file = boost::make_shared<CrashFile>(CopyOfBase());
    auto db = OpenChanged(file);
    const int flushed = file->completed_flushes;
    arm(*file);
    completed_ = false;
    try {
      Commit(*db);
      completed_ = true;
    } catch (const std::exception&) {
    }
    // Only the growth for the room may fail without failing the commit.
    if (room_ == 0) EXPECT_FALSE(completed_) << "the commit went through";
    const bool header_flushed = file->completed_flushes - flushed >= 2;
    const auto unflushed = file->unflushed();
    const uint64_t flushed_size = file->flushed_size();
    db.reset();
    file.reset();
    std::filesystem::copy_file(path_, path_flushed_, std::filesystem::copy_options::overwrite_existing);
    CrashFile::LoseUnflushed(path_flushed_, unflushed, flushed_size);
    return header_flushed;
  }

  TempFolder folder_;
  std::string base_;
  std::string path_ = folder_.File("cut.pst");
  std::string path_flushed_ = folder_.File("flushed.pst");
  Model before_;
  Model after_;
  unsigned threads_ = 0;
  uint64_t room_ = 0;
  bool last_ = false;
  // Whether the last CommitCut's commit went through all the same.
  bool completed_ = false;
  std::string roomy_base_;
};
TYPED_TEST_SUITE(CommitCrash, WritableVariants);

TYPED_TEST(CommitCrash, EveryWriteAndEveryFlushOfACommit) {
  // A commit that completes: its writes, and which one is the header naming the new trees.
  const auto [writes, header_write, flushes] = this->CompleteCommit();
  ASSERT_GT(header_write, 1);
  // A commit waits for the disk twice: for its trees and blocks, then for the header.
  ASSERT_EQ(flushes, 2);
  this->ExpectRecovered(this->path_, this->after_);

  for (int k = 1; k <= writes; ++k) {
    SCOPED_TRACE(testing::Message() << "write " << k << " of " << writes << ", the header is " << header_write);
    const bool header_flushed = this->CommitCut([k](FaultyFile& f) { f.fail_write_at = f.writes + k; });
    this->ExpectRecovered(this->path_, k > header_write ? this->after_ : this->before_);
    this->ExpectRecovered(this->path_flushed_, header_flushed ? this->after_ : this->before_);
  }
  for (int j = 1; j <= flushes; ++j) {
    SCOPED_TRACE(testing::Message() << "flush " << j);
    const bool header_flushed = this->CommitCut([j](FaultyFile& f) { f.fail_flush_at = f.flushes + j; });
    EXPECT_EQ(header_flushed, j > 2);
    this->ExpectRecovered(this->path_, j >= 2 ? this->after_ : this->before_);
    this->ExpectRecovered(this->path_flushed_, header_flushed ? this->after_ : this->before_);
  }
}

// A commit that grows the file for the room it keeps, and the last commit, which gives the room
// back, cut at each of their writes and flushes: while the header says that the maps are valid
// the file is exactly as long as the header says and its maps are those a rebuild makes; the
// length changes only while the header flags the maps. Each cut file opens as one of the two
// commits left it, and the next writer restores it.
TYPED_TEST(CommitCrash, EveryWriteAndFlushOfACommitThatGrowsOrTrimsTheFile) {
  const auto header_of = [](const std::string& path) {
    pstcore::root_info root;
    OpenAs<TypeParam>(path)->get_root_info(root);
    return root;
  };
  // The file at `path` follows the maps' rules to the letter when its header says they are valid.
  const auto expect_exact_when_valid = [&](const std::string& path) {
    const pstcore::root_info root = header_of(path);
    if (root.amap_valid != pstcore::disk::amap_valid) return false;
    EXPECT_EQ(std::filesystem::file_size(path), root.file_eof);
    const MapComparison maps = CompareWithRebuild<TypeParam>(path);
    EXPECT_EQ(maps.written, maps.rebuilt);
    EXPECT_EQ(maps.written_root, maps.rebuilt_root);
    return true;
  };
  for (const bool trims : {false, true}) {
    SCOPED_TRACE(trims ? "trims" : "grows");
    if (trims) {
      this->GiveBackRoom(6);
    } else {
      this->KeepRoom(3);
    }
    const uint64_t base_size = std::filesystem::file_size(this->CopyOfBase());
    const auto [writes, header_write, flushes] = this->CompleteCommit();
    const uint64_t size = std::filesystem::file_size(this->path_);
    // The room is there, or given back, the file ending with a range in use.
    if (trims) {
      EXPECT_LE(size + 6 * this->Period(), base_size);
      EXPECT_EQ(OpenAs<TypeParam>(this->path_)->used_size(), size);
    } else {
      EXPECT_GE(size, base_size + 2 * this->Period());
    }
    EXPECT_TRUE(expect_exact_when_valid(this->path_));
    ASSERT_EQ(flushes, 2);
    this->ExpectRecovered(this->path_, this->after_);

    int went_through = 0;
    for (int k = 1; k <= writes; ++k) {
      SCOPED_TRACE(testing::Message() << "write " << k << " of " << writes << ", the header is " << header_write);
      const bool header_flushed = this->CommitCut([k](FaultyFile& f) { f.fail_write_at = f.writes + k; });
      if (this->completed_) {
        // The growth, refused: the commit goes on without the room.
        ++went_through;
        EXPECT_FALSE(trims);
        EXPECT_TRUE(expect_exact_when_valid(this->path_));
        EXPECT_EQ(std::filesystem::file_size(this->path_), base_size);
        this->ExpectRecovered(this->path_, this->after_);
        continue;
      }
      for (const std::string& cut : {this->path_, this->path_flushed_}) {
        const uint64_t length = std::filesystem::file_size(cut);
        if (!expect_exact_when_valid(cut)) EXPECT_EQ(header_of(cut).amap_valid, pstcore::disk::amap_not_valid);
        // A valid header comes only with the length of one of the two commits.
        if (header_of(cut).amap_valid == pstcore::disk::amap_valid) EXPECT_TRUE(length == base_size || length == size);
      }
      this->ExpectRecovered(this->path_, k > header_write ? this->after_ : this->before_);
      this->ExpectRecovered(this->path_flushed_, header_flushed ? this->after_ : this->before_);
    }
    EXPECT_EQ(went_through, trims ? 0 : 1);
    for (int j = 1; j <= flushes; ++j) {
      SCOPED_TRACE(testing::Message() << "flush " << j);
      const bool header_flushed = this->CommitCut([j](FaultyFile& f) { f.fail_flush_at = f.flushes + j; });
      EXPECT_FALSE(this->completed_);
      EXPECT_EQ(header_flushed, j > 2);
      for (const std::string& cut : {this->path_, this->path_flushed_}) expect_exact_when_valid(cut);
      this->ExpectRecovered(this->path_, j >= 2 ? this->after_ : this->before_);
      this->ExpectRecovered(this->path_flushed_, header_flushed ? this->after_ : this->before_);
    }
  }
}

// The images of a commit's blocks made on several threads: the same writes, in the same order,
// and the same file as one thread makes.
TYPED_TEST(CommitCrash, SeveralThreadsWriteWhatOneThreadWrites) {
  std::vector<std::pair<uint64_t, size_t>> writes[2];
  std::string files[2];
  const unsigned threads[2] = {1, 4};
  for (int run = 0; run < 2; ++run) {
    const std::string path = this->folder_.File("threads" + std::to_string(threads[run]) + ".pst");
    std::filesystem::copy_file(this->base_, path, std::filesystem::copy_options::overwrite_existing);
    {
      auto file = boost::make_shared<CrashFile>(path);
      auto db = OpenAs<TypeParam>(file);
      Internals(db).set_commit_threads(threads[run]);
      Model ignored = this->before_;
      this->Change(*db, ignored);
      for (uint32_t i = 200; i < 260; ++i) Add(*db, ignored, i, 9000 + 37 * i, i % 5 == 0 ? 2 : 0);
      const size_t first = file->log.size();
      db->commit(true);
      for (size_t i = first; i < file->log.size(); ++i)
        writes[run].emplace_back(file->log[i].offset, file->log[i].size);
    }
    files[run] = TempFolder::ReadFile(path);
  }
  EXPECT_GT(writes[0].size(), 100u);
  EXPECT_EQ(writes[0], writes[1]);
  EXPECT_TRUE(files[0] == files[1]);
}

// A commit on several threads cut at one of its block writes leaves what one thread leaves.
TYPED_TEST(CommitCrash, SeveralThreadsCutAtABlockWrite) {
  this->threads_ = 4;
  // Every write before the header is cut in turn.
  const int header_write = this->CompleteCommit().header_write;
  ASSERT_GT(header_write, 10);
  for (int k = 1; k < header_write; ++k) {
    SCOPED_TRACE(testing::Message() << "write " << k << ", the header is " << header_write);
    const bool header_flushed = this->CommitCut([k](FaultyFile& f) { f.fail_write_at = f.writes + k; });
    EXPECT_FALSE(header_flushed);
    this->ExpectRecovered(this->path_, this->before_);
    this->ExpectRecovered(this->path_flushed_, this->before_);
  }
}

}  // namespace
