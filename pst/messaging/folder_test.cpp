// The message store and a folder tree built by hand in a test file.
#include "pst/messaging/folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pst/ltp/testing/TableFixture.h"
#include "pst/messaging/pst.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace pst_testing {
namespace {

using pstcore::folder;
using pstcore::key_not_found;

constexpr uint32_t kDisplayName = 0x3001001F;

// A property context holding only a display name.
std::string NamedPropertyContext(const std::string& name) {
  // The 2 and the 6 are the widths of a record's key and of its remainder: the leaf below is one
  // record of a 2-byte property id, a 2-byte type and a 4-byte reference to the text. Byte 3, the
  // number of index levels, stays zero because the root is itself the leaf.
  std::string header(8, '\0');
  PutLE(header, 0, 1, 0xB5);
  PutLE(header, 1, 1, 2);
  PutLE(header, 2, 1, 6);
  PutLE(header, 4, 4, TableFileBuilder::Hid(1));
  std::string leaf;
  // The tag 0x3001001F is split into the id 0x3001, which is the key, and the type 0x001F.
  PutLE(leaf, 0, 2, kDisplayName >> 16);
  PutLE(leaf, 2, 2, kDisplayName & 0xFFFF);
  PutLE(leaf, 4, 4, TableFileBuilder::Hid(2));
  std::string text;
  // Each character becomes one UTF-16LE unit with a zero high byte, which is right for ASCII names
  // only.
  for (const char c : name) text += std::string{c, '\0'};
  // The order of the items fixes the references written above: the header is Hid(0), the leaf
  // Hid(1) and the text Hid(2).
  return HeapImage(0xBC, TableFileBuilder::Hid(0), {header, leaf, text});
}

class FolderTest : public VariantTest<unsigned long long> {
 protected:
  void SetUp() override {
    TableFileBuilder b(fixture_);
    b.AddNode(0x21, NamedPropertyContext("Store"));
    // The low five bits of a node id give its type: 0x8022 and 0x8062 have 2, a normal folder,
    // while 0x8043 has 3, a search folder. The root names itself as its parent.
    AddFolder(b, 0x122, "Root", {0x8022, 0x8043, 0x8062}, 0x122);
    AddFolder(b, 0x8022, "Inbox", {0x8082}, 0x122);
    AddFolder(b, 0x8062, "Archive", {}, 0x122);
    AddFolder(b, 0x8082, "Sub", {}, 0x8022);
    // Neither row has a node. 0x8103 is a search folder's id and is passed over; 0x80E2 is a
    // normal folder's id, so the walk stops at it and opening it fails.
    AddFolder(b, 0x80C2, "Broken", {0x8103, 0x80E2});
    // A loop of parents that never reaches the root, and a folder whose parent is a message.
    b.AddNode(0x8102, NamedPropertyContext("Loop A"), {}, 0x8122);
    b.AddNode(0x8122, NamedPropertyContext("Loop B"), {}, 0x8102);
    b.AddNode(0x8142, NamedPropertyContext("Under a message"), {}, 0x200024);
    b.Finish();
    db_ = Open();
  }

  static void AddFolder(TableFileBuilder& b, uint32_t nid, const std::string& name, const std::vector<uint32_t>& rows,
                        uint32_t parent = 0) {
    b.AddNode(nid, NamedPropertyContext(name), {}, parent);
    HandTable hierarchy;
    // Two 4-byte cells fill the first 8 bytes of a row, the row id at offset 0. There are no
    // 2-byte or 1-byte cells, so those groups end at 8 too, and one byte of presence bits brings
    // the row to 9.
    hierarchy.columns = {{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}};
    hierarchy.ends = {8, 8, 8, 9};
    for (const uint32_t row : rows) hierarchy.rows.push_back(hierarchy.NewRow().Cell(hierarchy.columns[0], row));
    // For 0x8022 this gives 0x802D, the node where get_hierarchy_table looks.
    b.AddTable((nid & ~0x1Fu) | 0x0D, hierarchy);
  }

  boost::shared_ptr<folder> Root() { return pstcore::make_shared_folder(db_, db_->lookup_node(0x122), {}); }

  static std::wstring Name(const boost::shared_ptr<folder>& f) {
    return pstcore::const_property_object::read_prop_wstring(f->get_property_bag(), kDisplayName);
  }

  // Every folder under `f`, depth first, as "parent/child" names.
  static void Walk(const boost::shared_ptr<folder>& f, const std::wstring& path, std::vector<std::wstring>& out) {
    for (const boost::shared_ptr<folder> child : pstcore::get_subfolders(f)) {
      // The same parent object is expected, not merely a folder of the same id.
      EXPECT_EQ(child->get_parent(), f);
      const std::wstring child_path = path + L"/" + Name(child);
      out.push_back(child_path);
      Walk(child, child_path, out);
    }
  }

  boost::shared_ptr<pstcore::database_impl<unsigned long long>> db_;
};

TEST_F(FolderTest, TheStoreOpensItsPropertyContextOnce) {
  pstcore::pst store(db_);
  pstcore::property_bag& bag = store.get_property_bag();
  EXPECT_EQ(&store.get_property_bag(), &bag);
  EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(bag, kDisplayName), L"Store");
}

TEST_F(FolderTest, AFolderOpensWithItsParentsUpToTheRoot) {
  pstcore::pst store(db_);
  const auto sub = pstcore::open_folder(store, 0x8082);
  EXPECT_EQ(Name(sub), L"Sub");
  ASSERT_TRUE(sub->get_parent());
  EXPECT_EQ(Name(sub->get_parent()), L"Inbox");
  ASSERT_TRUE(sub->get_parent()->get_parent());
  EXPECT_EQ(sub->get_parent()->get_parent()->get_id(), 0x122u);
  // The root's node names itself as parent, but the folder object has none; that is how a climb
  // through get_parent ends.
  EXPECT_FALSE(sub->get_parent()->get_parent()->get_parent());
  EXPECT_FALSE(pstcore::open_folder(store, 0x122)->get_parent());

  // 0x8102 and 0x8122 name each other as parent, so the climb has to end in an error instead of
  // going round for ever.
  EXPECT_THROW(pstcore::open_folder(store, 0x8102), pstcore::database_corrupt);
  // The parent id 0x200024 has a message's type, 4, in its low five bits, so the error is that of
  // a wrong type and not of a missing node.
  EXPECT_THROW(pstcore::open_folder(store, 0x8142), pstcore::database_corrupt);
  EXPECT_THROW(pstcore::open_folder(store, 0x21), pstcore::database_corrupt);
  // 0x81E2 has a normal folder's type but no node, hence the missing key; 0x21 above has a node
  // but the wrong type.
  EXPECT_THROW(pstcore::open_folder(store, 0x81E2), key_not_found<unsigned int>);
}

TEST_F(FolderTest, WalksTheTreePassingOverSearchFolders) {
  std::vector<std::wstring> paths;
  Walk(Root(), L"Root", paths);
  // Sub comes before Archive because a child's own subfolders are walked before the next row.
  EXPECT_EQ(paths, (std::vector<std::wstring>{L"Root/Inbox", L"Root/Inbox/Sub", L"Root/Archive"}));
}

TEST_F(FolderTest, TheHierarchyTableIsTheFoldersOwnAndOpenedOnce) {
  const auto root = Root();
  pstcore::table& hierarchy = root->get_hierarchy_table();
  EXPECT_EQ(&root->get_hierarchy_table(), &hierarchy);
  EXPECT_EQ(hierarchy->get_node()->get_id(), 0x12Du);
  // The table counts the search folder's row as well, though the walk yields two subfolders.
  EXPECT_EQ(hierarchy->size(), 3u);
  const auto inbox = *pstcore::get_subfolders(root).begin();
  EXPECT_EQ(inbox->get_id(), 0x8022u);
  EXPECT_EQ(inbox->get_hierarchy_table()->get_node()->get_id(), 0x802Du);
}

TEST_F(FolderTest, AFolderWithoutFolderRowsHasNoSubfolders) {
  const auto archive = pstcore::make_shared_folder(db_, db_->lookup_node(0x8062), {});
  const pstcore::subfolder_range range = pstcore::get_subfolders(archive);
  EXPECT_TRUE(range.begin() == range.end());
}

TEST_F(FolderTest, AMissingFolderOfARowIsAMissingKeyOnlyWhenReached) {
  const auto broken = pstcore::make_shared_folder(db_, db_->lookup_node(0x80C2), {});
  // Making the range already steps over 0x8103 by its id, without looking up a node.
  const pstcore::subfolder_range range = pstcore::get_subfolders(broken);
  ASSERT_FALSE(range.begin() == range.end());  // the search folder row is passed over
  try {
    *range.begin();
    FAIL();
  } catch (const key_not_found<unsigned int>& e) {
    EXPECT_EQ(e.which(), 0x80E2u);
  }
}

TEST_F(FolderTest, AMissingHierarchyTableIsTriedAgain) {
  // Node 0x21 has a property context, so the folder can be made, but its hierarchy table would be
  // node 0x2D, which was not added.
  const auto store_as_folder = pstcore::make_shared_folder(db_, db_->lookup_node(0x21), {});
  EXPECT_THROW(store_as_folder->get_hierarchy_table(), key_not_found<unsigned int>);
  EXPECT_THROW(store_as_folder->get_hierarchy_table(), key_not_found<unsigned int>);
}

TEST_F(FolderTest, AChildLeavesOnlyItsOwnEntryOfItsParentsCache) {
  const auto root = Root();
  auto inbox = *pstcore::get_subfolders(root).begin();
  const auto other = pstcore::make_shared_folder(db_, db_->lookup_node(0x8062), {});
  root->get_child_cache()[L"Inbox"] = inbox;
  root->get_child_cache()[L"Archive"] = other;
  // The cache holds the folder weakly, so this drops the last owner and the destructor runs here,
  // while the root is still alive.
  inbox.reset();
  EXPECT_EQ(root->get_child_cache().count(L"Inbox"), 0u);
  EXPECT_EQ(root->get_child_cache().count(L"Archive"), 1u);
}

TEST_F(FolderTest, AnEntryInUseByAnotherFolderOfTheNameStays) {
  const auto root = Root();
  auto first = *pstcore::get_subfolders(root).begin();
  // Each dereference makes a new object, so these are two folders of one node and one display
  // name.
  const auto second = *pstcore::get_subfolders(root).begin();
  EXPECT_NE(first, second);
  root->get_child_cache()[L"Inbox"] = second;
  // The entry now belongs to the second folder; removing it by name alone would lose a folder
  // still in use.
  first.reset();
  EXPECT_EQ(root->get_child_cache().at(L"Inbox").lock(), second);
}

// The IPM subtree entry of a message store: 24 bytes whose last four name the node.
uint32_t IpmSubtreeOf(const std::string& entry) {
  PstFixture fixture(PstVariant::kUnicode);
  TableFileBuilder b(fixture);
  std::vector<std::pair<uint32_t, std::string>> props = {{kDisplayName, std::string("S\0", 2)}};
  // An empty argument leaves the property out altogether, which is a different case from a short
  // value.
  if (!entry.empty()) props.emplace_back(0x35E00102, entry);
  b.AddNode(0x21, PropertyContextImage(props));
  b.Finish();
  TempFolder folder;
  pstcore::pst store(OpenAs<unsigned long long>(folder.Write("file.pst", fixture.Image())));
  return pstcore::ipm_subtree_id(store);
}

TEST(IpmSubtreeTest, TheEntryNamesTheTopFolderWhenWhole) {
  std::string entry(20, '\x11');
  // The length is passed because the literal holds zero bytes, at which a plain conversion would
  // stop. The bytes 22 80 00 00, lowest first, make 0x8022.
  EXPECT_EQ(IpmSubtreeOf(entry + std::string("\x22\x80\0\0", 4)), 0x8022u);
  // With 25 bytes the node is still read at offset 20, not from the end of the value.
  EXPECT_EQ(IpmSubtreeOf(entry + std::string("\x22\x80\0\0\x99", 5)), 0x8022u);
  // At 23 bytes the node id is cut off, so the result is 0 and not a partial id.
  EXPECT_EQ(IpmSubtreeOf(entry + std::string("\x22\x80\0", 3)), 0u);
  EXPECT_EQ(IpmSubtreeOf(""), 0u);
}

}  // namespace
}  // namespace pst_testing
