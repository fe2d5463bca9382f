/*
 * Creates empty databases in temporary folders and opens them through the real database code, so
 * the header, maps and root pages are judged by their reader rather than byte by byte. The cases
 * cover reading, repeatability, writing under three block encodings, and a path that cannot be
 * created.
 */
#include "pst/ndb/create_database.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ndb/block_encoding.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/node.h"

namespace {

// Widens each byte by itself, which is right only for ASCII paths.
std::wstring Wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

TEST(CreateDatabase, TheEmptyFileOpensAsUnicodeWithItsVersionsAndNoNodes) {
  TempFolder folder;
  const std::string path = folder.File("new.pst");
  pstcore::create_unicode_database(path, pstcore::crypt_method_permute);
  auto db = pstcore::open_database(Wide(path), true);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_format_version(), 23);
  EXPECT_EQ(db->get_client_version(), 19);
  EXPECT_FALSE(db->node_exists(0x21));
  EXPECT_EQ(db->read_nbt_root()->count(), 0u);
  EXPECT_EQ(db->read_bbt_root()->count(), 0u);
}

TEST(CreateDatabase, TheSameBytesEveryTime) {
  EXPECT_EQ(pstcore::empty_unicode_database(pstcore::crypt_method_permute),
            pstcore::empty_unicode_database(pstcore::crypt_method_permute));
  // The method is stored in the header, so two methods cannot give equal images.
  EXPECT_NE(pstcore::empty_unicode_database(pstcore::crypt_method_permute),
            pstcore::empty_unicode_database(pstcore::crypt_method_none));
}

// The new file is writable: a node saved and committed is there after a reopen, with its data
// read back through the block encoding the file was made with.
TEST(CreateDatabase, ANodeWrittenAndCommittedSurvivesAReopen) {
  for (uint8_t crypt : {pstcore::crypt_method_none, pstcore::crypt_method_permute, pstcore::crypt_method_cyclic}) {
    TempFolder folder;
    const std::string path = folder.File("new.pst");
    pstcore::create_unicode_database(path, crypt);
    const std::vector<uint8_t> bytes{'e', 'm', 'p', 't', 'y', 0, 1, 2, 0xFF};
    {
      // This scope ends the writable database and its node before the file is opened again, so the
      // check below reads through a new database object.
      auto db = pstcore::open_database(Wide(path), false);
      pstcore::node n = db->create_node(0x21);
      n->resize(bytes.size());
      n->write(bytes, 0);
      n->save();
      db->commit(true);
    }
    auto db = pstcore::open_database(Wide(path), true);
    pstcore::node n = db->lookup_node(0x21);
    std::vector<uint8_t> read(bytes.size());
    n->read(read, 0);
    EXPECT_EQ(read, bytes) << "crypt method " << int(crypt);
  }
}

TEST(CreateDatabase, AFolderThatDoesNotExistIsAnError) {
  TempFolder folder;
  // The folder is not created on the way: fopen fails, and its io_error is caught here as a
  // std::runtime_error.
  EXPECT_THROW(pstcore::create_unicode_database(folder.File("missing/new.pst"), pstcore::crypt_method_permute),
               std::runtime_error);
}

}  // namespace
