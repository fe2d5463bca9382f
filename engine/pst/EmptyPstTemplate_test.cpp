// What the expanded empty PST holds: every node a mail client expects of a new store, read with
// this project's own reader, and the file opened by two independent PST readers when they are
// installed.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/node.h"
#include "pst/testing/PstCheckerAssertions.h"

namespace {

// The waits for the disk this test program asks for: its own fdatasync and fsync stand in for
// the C library's, count, and make the same system calls.
std::atomic<int> dataSyncs{0};
std::atomic<int> fileSyncs{0};

}  // namespace

extern "C" int fdatasync(int fd) {
  ++dataSyncs;
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
  ++fileSyncs;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

using pstcore::node_id;
using pstcore::prop_tag;
using ZentrelMIMEEngineCommon::PSTAssetStore;

constexpr prop_tag kDisplayName = 0x3001001F;
constexpr prop_tag kRecordKey = 0x0FF90102;
constexpr prop_tag kIpmSubTreeEntryId = 0x35E00102;
constexpr prop_tag kIpmWastebasketEntryId = 0x35E30102;
constexpr prop_tag kFinderEntryId = 0x35E70102;
constexpr prop_tag kValidFolderMask = 0x35DF0003;
constexpr prop_tag kContentCount = 0x36020003;
constexpr prop_tag kSubfolders = 0x360A000B;
constexpr prop_tag kLtpParentNid = 0x67F10003;

std::wstring Text(const pstcore::const_property_object& object, prop_tag tag) {
  return pstcore::const_property_object::read_prop_wstring(object, tag);
}

uint32_t LittleEndian32(const std::vector<uint8_t>& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

class EmptyPstTemplate : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_.File("new.pst");
    PSTAssetStore::CreateFromTemplate(path_);
    db_ = pstcore::open_database(std::wstring(path_.begin(), path_.end()), false);
    ASSERT_TRUE(db_);
  }

  pstcore::property_bag Bag(node_id nid) { return pstcore::property_bag(db_->lookup_node(nid)); }
  pstcore::table Table(node_id nid) { return pstcore::table(db_->lookup_node(nid)); }
  std::vector<node_id> RowIds(node_id table) {
    std::vector<node_id> ids;
    const pstcore::table t = Table(table);
    for (uint64_t row = 0; row < t->size(); ++row) ids.push_back(t->get_row_id(row));
    return ids;
  }

  TempFolder folder_;
  std::string path_;
  boost::shared_ptr<pstcore::db_context> db_;
};

TEST_F(EmptyPstTemplate, EveryNodeOfTheStoreOpensAsWhatItIs) {
  struct Case {
    node_id nid;
    enum Kind { kProperties, kTable, kEmpty } kind;
  };
  const Case cases[] = {
      // The message store and the name-to-id map.
      {0x21, Case::kProperties},
      {0x61, Case::kProperties},
      // The search queues and lists, and the reserved nodes: nothing in them yet.
      {0x1E1, Case::kEmpty},
      {0x201, Case::kEmpty},
      {0x241, Case::kEmpty},
      {0x261, Case::kEmpty},
      {0x281, Case::kEmpty},
      {0x2A1, Case::kEmpty},
      {0x2E1, Case::kEmpty},
      {0x301, Case::kEmpty},
      {0x321, Case::kEmpty},
      // The table templates.
      {0x60D, Case::kTable},
      {0x60E, Case::kTable},
      {0x60F, Case::kTable},
      {0x610, Case::kTable},
      {0x671, Case::kTable},
      {0x692, Case::kTable},
      {0x6B6, Case::kTable},
      // The normal folders and their tables.
      {0x122, Case::kProperties},
      {0x12D, Case::kTable},
      {0x12E, Case::kTable},
      {0x12F, Case::kTable},
      {0x8022, Case::kProperties},
      {0x802D, Case::kTable},
      {0x802E, Case::kTable},
      {0x802F, Case::kTable},
      {0x8042, Case::kProperties},
      {0x804D, Case::kTable},
      {0x804E, Case::kTable},
      {0x804F, Case::kTable},
      {0x8062, Case::kProperties},
      {0x806D, Case::kTable},
      {0x806E, Case::kTable},
      {0x806F, Case::kTable},
      // The spam search folder, its update queue, its criteria and its contents table.
      {0x2223, Case::kProperties},
      {0x2226, Case::kEmpty},
      {0x2227, Case::kProperties},
      {0x2230, Case::kTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << "node 0x" << c.nid);
    pstcore::node n;
    ASSERT_NO_THROW(n = db_->lookup_node(c.nid));
    switch (c.kind) {
      case Case::kProperties:
        EXPECT_NO_THROW(pstcore::property_bag{n});
        break;
      case Case::kTable:
        EXPECT_NO_THROW(pstcore::table{n});
        break;
      case Case::kEmpty:
        EXPECT_EQ(n->size(), 0u);
        break;
    }
  }
}

TEST_F(EmptyPstTemplate, TheMessageStoreNamesItsSpecialFolders) {
  pstcore::pst store(db_);
  pstcore::property_bag& bag = store.get_property_bag();
  EXPECT_EQ(Text(bag, kDisplayName), L"Personal Folders");
  const std::vector<uint8_t> recordKey = bag.get_value_variable(kRecordKey);
  ASSERT_EQ(recordKey.size(), 16u);
  // An entry id of this store: four flag bytes, the record key, the node id.
  for (const auto& [tag, folder] : {std::pair{kIpmSubTreeEntryId, 0x8022u}, std::pair{kIpmWastebasketEntryId, 0x8062u},
                                    std::pair{kFinderEntryId, 0x8042u}}) {
    const std::vector<uint8_t> entryId = bag.get_value_variable(tag);
    ASSERT_EQ(entryId.size(), 24u);
    EXPECT_TRUE(std::equal(recordKey.begin(), recordKey.end(), entryId.begin() + 4));
    EXPECT_EQ(LittleEndian32(entryId, 20), folder);
    EXPECT_TRUE(db_->node_exists(folder));
  }
  EXPECT_EQ(bag.get_value_4(kValidFolderMask), 0x89u);
}

TEST_F(EmptyPstTemplate, TheFolderTreeStartsWithTheTopOfThePersonalFolders) {
  // The root's rows: the top of the personal folders first, then the search root and the spam
  // search folder, which a walk of normal folders passes over.
  EXPECT_EQ(RowIds(0x12D), (std::vector<node_id>{0x8022, 0x8042, 0x2223}));
  EXPECT_EQ(RowIds(0x802D), (std::vector<node_id>{0x8062}));
  EXPECT_TRUE(RowIds(0x804D).empty());

  auto root = pstcore::make_shared_folder(db_, db_->lookup_node(0x122), nullptr);
  std::vector<std::wstring> names;
  for (const auto& child : pstcore::get_subfolders(root))
    names.push_back(Text(child->get_property_bag(), kDisplayName));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"Top of Personal Folders", L"Search Root"}));

  // Each row says what the folder's own properties say; each node names its parent.
  const pstcore::table rows = Table(0x12D);
  for (uint64_t row = 0; row < rows->size(); ++row) {
    const node_id child = rows->get_row_id(row);
    pstcore::property_bag bag = Bag(child);
    const pstcore::const_table_row cells(row, rows.get_impl());
    EXPECT_EQ(Text(cells, kDisplayName), Text(bag, kDisplayName));
    EXPECT_EQ(cells.get_value_1(kSubfolders), bag.get_value_1(kSubfolders));
    EXPECT_EQ(cells.get_value_4(kContentCount), 0u);
    EXPECT_EQ(db_->lookup_node(child)->get_parent_id(), 0x122u);
  }
  EXPECT_EQ(db_->lookup_node(0x122)->get_parent_id(), 0x122u);
  EXPECT_EQ(db_->lookup_node(0x8062)->get_parent_id(), 0x8022u);
  EXPECT_EQ(Text(Bag(0x2223), kDisplayName), L"SPAM Search Folder 2");
}

// A new file with room at its end is committed before it takes its name, and waits for the disk
// once for all of it, then its folder once for the name.
TEST_F(EmptyPstTemplate, ANewFileWithRoomWaitsForTheDiskOnceBeforeItIsNamed) {
  const std::string path = folder_.File("roomy.pst");
  constexpr uint64_t kRoom = 4 << 20;
  const int dataBefore = dataSyncs;
  const int fileBefore = fileSyncs;
  PSTAssetStore::CreateFromTemplate(path, kRoom, 0);
  EXPECT_EQ(dataSyncs - dataBefore, 0);
  EXPECT_EQ(fileSyncs - fileBefore, 2) << "the file, then its folder";
  EXPECT_GE(std::filesystem::file_size(path), kRoom) << "the room is the file's";
  EXPECT_TRUE(pst_testing::FollowsPstFormat(path));
}

// A store's file made with no room at its end, as on a disk that has none to give.
class StoreKeepingNoRoom : public PSTAssetStore {
 public:
  using PSTAssetStore::PSTAssetStore;
  uint64_t RoomToKeep() const override { return 0; }
};

// A store that makes its file, with room at its end or none, has the store's name and identity
// committed with the template: its opening waits for the disk once before the file is named and
// once for the name, and not again for them. Another reader of the file finds them at once.
TEST_F(EmptyPstTemplate, AStoreMakingItsFileWaitsForTheDiskOnlyBeforeAndForTheName) {
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room ? "room kept" : "no room");
    const std::string path = folder_.File(room ? "roomy-store.pst" : "bare-store.pst");
    const boost::shared_ptr<PSTAssetStore> store =
        room ? boost::make_shared<PSTAssetStore>(path, L"Export", nullptr, 0,
                                                 ZentrelMIMEEngineCommon::kInMemoryStateDatabase)
             : boost::make_shared<StoreKeepingNoRoom>(path, L"Export", nullptr, 0,
                                                      ZentrelMIMEEngineCommon::kInMemoryStateDatabase);
    const int dataBefore = dataSyncs;
    const int fileBefore = fileSyncs;
    ASSERT_EQ(store->Open({}, {}, {}, {}, true, 0, {}, {}), ZentrelMIMEEngineCommon::kOperationSucceeded);
    EXPECT_EQ(dataSyncs - dataBefore, 0);
    EXPECT_EQ(fileSyncs - fileBefore, 2) << "the file, then its folder";
    ASSERT_FALSE(store->GetRecordKey().empty());

    const auto reader =
        boost::make_shared<PSTAssetStore>(path, L"", nullptr, 0, ZentrelMIMEEngineCommon::kInMemoryStateDatabase);
    ASSERT_EQ(reader->Open({}, {}, {}, {}, false, 0, {}, {}), ZentrelMIMEEngineCommon::kOperationSucceeded);
    EXPECT_EQ(Text(reader->GetPSTFile()->get_property_bag(), kDisplayName), L"Export");
    EXPECT_EQ(reader->GetRecordKey(), store->GetRecordKey());
    EXPECT_TRUE(reader->IsOwnOutputFile());
    reader->Close(nullptr, nullptr);
    store->Close(nullptr, nullptr);
    EXPECT_TRUE(pst_testing::FollowsPstFormat(path));
  }
}

// A new output file, once it has its name, is written as any other: its saves wait for the disk.
TEST_F(EmptyPstTemplate, ANewOutputFileWaitsForTheDiskAtItsSaves) {
  const auto store = boost::make_shared<PSTAssetStore>(folder_.File("out.pst"), L"Export", nullptr, 0,
                                                       ZentrelMIMEEngineCommon::kInMemoryStateDatabase);
  const int dataBefore = dataSyncs;
  ASSERT_EQ(store->Open({}, {}, {}, {}, true, 0, {}, {}), ZentrelMIMEEngineCommon::kOperationSucceeded);
  store->Close(nullptr, nullptr);
  EXPECT_GT(dataSyncs - dataBefore, 0);
}

// Read from its bytes by a checker of the published format: the header, the maps, both trees,
// every block, the nodes every PST file must have and the columns of the table templates.
TEST_F(EmptyPstTemplate, FollowsThePublishedFormat) {
  db_.reset();
  EXPECT_TRUE(pst_testing::FollowsPstFormat(path_));
}

TEST_F(EmptyPstTemplate, FolderTablesHaveTheTemplatesColumns) {
  struct Case {
    node_id table;
    node_id from;
  };
  const Case cases[] = {{0x12D, 0x60D},  {0x12E, 0x60E},  {0x12F, 0x60F}, {0x802D, 0x60D},
                        {0x806E, 0x60E}, {0x804F, 0x60F}, {0x2230, 0x610}};
  for (const Case& c : cases) {
    EXPECT_EQ(Table(c.table)->get_prop_list(), Table(c.from)->get_prop_list()) << std::hex << c.table;
  }
  // A folder's row counts its hidden items in PidTagPstHiddenCount and PidTagPstHiddenUnread (0x6633
  // and 0x6634 are a Boolean and an object of other meanings).
  EXPECT_TRUE(Table(0x60D)->has_column(0x66350003));
  EXPECT_TRUE(Table(0x60D)->has_column(0x66360003));
  EXPECT_FALSE(Table(0x60D)->has_column(0x66330003));
  EXPECT_FALSE(Table(0x60D)->has_column(0x66340003));
  // A search folder's results name the folder each message is in.
  EXPECT_TRUE(Table(0x610)->has_column(kLtpParentNid));
  EXPECT_FALSE(Table(0x60E)->has_column(kLtpParentNid));
}

// A reader finds a named property in the hash bucket of its key: (LID XOR the GUID field) mod
// the bucket count, where the GUID field is the GUID index shifted left by one.
TEST_F(EmptyPstTemplate, TheNameMapEntryStandsInItsHashBucket) {
  pstcore::property_bag map = Bag(0x61);
  const uint32_t buckets = map.get_value_4(0x00010003);
  ASSERT_EQ(buckets, 251u);
  const std::vector<uint8_t> entries = map.get_value_variable(0x00030102);
  ASSERT_EQ(entries.size(), 8u);
  const uint32_t lid = LittleEndian32(entries, 0);
  const uint32_t guidField = entries[4] | entries[5] << 8;
  EXPECT_EQ(lid, 0x8503u);
  EXPECT_EQ(guidField, 3u << 1);
  EXPECT_EQ(map.get_value_variable(0x00020102).size(), 16u);  // the one GUID, index 3

  const prop_tag bucket = 0x10000102 + (((lid ^ guidField) % buckets) << 16);
  EXPECT_EQ(map.get_value_variable(bucket), entries);
  std::vector<prop_tag> bucketTags;
  for (prop_tag tag : map.get_prop_list()) {
    if (tag >> 16 >= 0x1000 && tag >> 16 < 0x1000 + buckets) bucketTags.push_back(tag);
  }
  EXPECT_EQ(bucketTags, std::vector<prop_tag>{bucket});
}

// A client that adds a node later takes the next id of its kind: none may be one the template
// already uses.
TEST_F(EmptyPstTemplate, NewNodeIdsAreFree) {
  for (unsigned int type :
       {0x01u, 0x02u, 0x03u, 0x04u, 0x06u, 0x07u, 0x08u, 0x0Du, 0x0Eu, 0x0Fu, 0x10u, 0x11u, 0x12u}) {
    for (int i = 0; i < 4; ++i) {
      const node_id nid = db_->alloc_nid(type);
      EXPECT_FALSE(db_->node_exists(nid)) << std::hex << nid;
    }
  }
}

// ---- Independent readers, run as black boxes when installed ----

using external_tool::OnPath;

TEST_F(EmptyPstTemplate, PffinfoReadsTheStoreAndItsSpecialFolders) {
  if (!OnPath("pffinfo")) GTEST_SKIP() << "pffinfo is not installed";
  std::string output;
  ASSERT_EQ(external_tool::Run("pffinfo", {path_}, output), 0) << output;
  EXPECT_NE(output.find("Personal Storage Tables (PST)"), std::string::npos) << output;
  EXPECT_NE(output.find("64-bit"), std::string::npos) << output;
  EXPECT_NE(output.find("Subtree"), std::string::npos) << output;
}

TEST_F(EmptyPstTemplate, PffexportExportsTheTopOfThePersonalFolders) {
  if (!OnPath("pffexport")) GTEST_SKIP() << "pffexport is not installed";
  const std::string target = folder_.File("pffexport");
  std::string output;
  ASSERT_EQ(external_tool::Run("pffexport", {"-q", "-t", target, path_}, output), 0) << output;
  const std::filesystem::path exported = target + ".export";
  EXPECT_TRUE(std::filesystem::is_directory(exported / "Top of Personal Folders" / "Deleted Items")) << output;
  EXPECT_TRUE(std::filesystem::is_directory(exported / "Search Root")) << output;
}

TEST_F(EmptyPstTemplate, ReadpstWalksTheTopOfThePersonalFolders) {
  if (!OnPath("readpst")) GTEST_SKIP() << "readpst is not installed";
  const std::string target = folder_.File("readpst");
  std::filesystem::create_directory(target);
  std::string output;
  ASSERT_EQ(external_tool::Run("readpst", {"-j", "0", "-r", "-o", target, path_}, output), 0) << output;
  // readpst names the top of the personal folders after the message store.
  EXPECT_NE(output.find("Processing Folder \"Deleted Items\""), std::string::npos) << output;
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(target) / "Personal Folders")) << output;
}

}  // namespace
