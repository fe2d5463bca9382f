// Test support for nodes and commits: node data made from a seed, a typed test over the writable
// variants whose database lies over a file that fails when told to, and the allocation map of a
// file against the map a rebuild makes of it.
#pragma once

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "pst/ndb/allocation_map.h"
#include "pst/ndb/database_impl.h"
#include "pst/ndb/node.h"
#include "pst/ndb/testing/BlockReferenceCheck.h"
#include "pst/ndb/testing/FaultyFile.h"
#include "pst/ndb/testing/MapTestSupport.h"
#include "pst/ndb/testing/NdbTestSupport.h"

namespace pst_testing {

using Bytes = std::vector<uint8_t>;
using WritableVariants = ::testing::Types<unsigned int, unsigned long long>;

// `size` bytes that differ with `seed` and with their position.
inline Bytes Pattern(size_t size, uint32_t seed) {
  Bytes bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return bytes;
}

// All of a node's data.
inline Bytes ReadAll(pstcore::node_impl& n) {
  Bytes bytes(n.size());
  if (!bytes.empty()) n.read(bytes, 0);
  return bytes;
}

// Makes a node's data `size` pattern bytes of `seed`.
inline void Fill(pstcore::node_impl& n, size_t size, uint32_t seed) {
  n.resize(size);
  if (size > 0) n.write(Pattern(size, seed), 0);
}

// The ids of a node's subnodes, in order.
inline std::vector<pstcore::node_id> SubnodeIds(pstcore::node_impl& n) {
  std::vector<pstcore::node_id> nids;
  const boost::shared_ptr<pstcore::subnode_block> tree = n.subnode_block_slot();
  const auto end = pstcore::make_subnode_iterator(tree, true);
  for (auto it = pstcore::make_subnode_iterator(tree, false); !(it == end); ++it) nids.push_back(it.key());
  return nids;
}

// A typed test whose fixture file, brought to the length of its first allocation map, lies under
// a database over a file that records its writes and fails when told to. The file's maps are
// rebuilt from its trees on first use, so that what the fixture left between its pages is free.
template <class T>
class NodeFileTest : public VariantTest<T> {
 protected:
  using Db = pstcore::database_impl<T>;

  NodeFileTest() {
    this->fixture_.Set(HeaderField::kNextBid, 0x10000);
    this->fixture_.Set(HeaderField::kAMapValid, 0);
  }

  boost::shared_ptr<Db> Open() {
    path_ = this->folder_.Write("file.pst", Lined(this->fixture_));
    return Reopen();
  }
  boost::shared_ptr<Db> Reopen() {
    file_ = boost::make_shared<RecordingFile>(path_, false);
    return OpenAs<T>(file_);
  }

  std::string path_;
  boost::shared_ptr<RecordingFile> file_;
};

// Where the pages of the trees and the blocks of the block B-tree of `db` lie: offset -> size.
template <class T>
std::map<uint64_t, uint64_t> TreeExtents(pstcore::database_impl<T>& db) {
  std::map<uint64_t, uint64_t> extents;
  const uint64_t page_size = pstcore::database_impl<T>::layout::page_size;
  const auto pages = [&](auto& self, auto& page) -> void {
    extents[page.get_address()] = page_size;
    if (page.get_level() == 0) return;
    using Page = std::remove_reference_t<decltype(page)>;
    using Nonleaf = pstcore::bt_nonleaf_page<typename Page::key_type, typename Page::value_type>;
    auto& nonleaf = dynamic_cast<Nonleaf&>(page);
    for (size_t i = 0; i < nonleaf.count(); ++i) self(self, *nonleaf.get_child_page(i));
  };
  pages(pages, *db.read_nbt_root());
  pages(pages, *db.read_bbt_root());
  const auto bbt = db.read_bbt_root();
  const auto end = pstcore::make_btree_iterator(bbt, true);
  for (auto it = pstcore::make_btree_iterator(bbt, false); !(it == end); ++it)
    extents[it.value().offset] = db.get_block_disk_size(it.value().stored_size);
  return extents;
}

// True when [offset, offset + size) overlaps one of `extents`.
inline bool Overlaps(const std::map<uint64_t, uint64_t>& extents, uint64_t offset, uint64_t size) {
  auto it = extents.upper_bound(offset);
  if (it != extents.end() && it->first < offset + size) return true;
  if (it == extents.begin()) return false;
  --it;
  return it->first + it->second > offset;
}

// The allocation maps of a file as written, and as a rebuild from its trees makes them.
struct MapComparison {
  std::vector<Bytes> written;
  std::vector<Bytes> rebuilt;
  pstcore::root_info written_root;
  pstcore::root_info rebuilt_root;

  // Slots the rebuild finds in use that the written maps have as free.
  size_t Missing() const {
    size_t missing = 0;
    for (size_t k = 0; k < written.size() && k < rebuilt.size(); ++k)
      for (size_t i = 0; i < written[k].size(); ++i) missing += __builtin_popcount(rebuilt[k][i] & ~written[k][i]);
    return missing;
  }
};

template <class T>
std::vector<Bytes> AMapBitmaps(pstcore::database_impl<T>& db, const pstcore::root_info& root) {
  std::vector<Bytes> pages;
  const uint64_t period = db.get_map_geometry().period;
  for (uint64_t offset = 0x4400; offset <= root.amap_last; offset += period)
    pages.push_back(db.read_amap_page(pstcore::page_ref{offset, offset})->bitmap());
  return pages;
}

// Compares the maps of the file at `path` (valid ones; not valid ones are rebuilt first) with
// the maps a rebuild makes of a copy of it.
template <class T>
MapComparison CompareWithRebuild(const std::string& path) {
  MapComparison result;
  {
    auto db = OpenAs<T>(path);
    auto map = db->get_allocation_map();
    map->ensure_valid();
    result.written_root = map->get_root();
    result.written = AMapBitmaps(*db, result.written_root);
  }
  const std::string copy = path + ".rebuilt";
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  {
    auto db = OpenAs<T>(copy);
    pstcore::root_info not_valid = result.written_root;
    not_valid.amap_valid = 0;
    db->write_root_info(not_valid);
  }
  auto db = OpenAs<T>(copy);
  auto map = db->get_allocation_map();
  map->ensure_valid();
  result.rebuilt_root = map->get_root();
  result.rebuilt = AMapBitmaps(*db, result.rebuilt_root);
  map.reset();
  db.reset();
  std::filesystem::remove(copy);
  return result;
}

// Expects the committed file under `db` to be sound: every block of the block B-tree referenced
// and every reference in it, and allocation maps equal to those a rebuild makes. Closes the
// database.
template <class T>
void ExpectSound(boost::shared_ptr<pstcore::database_impl<T>>& db, const std::string& path) {
  const BlockReferences refs = CollectBlockReferences(*db);
  EXPECT_EQ(refs.Orphans(), std::vector<pstcore::block_id>{});
  EXPECT_EQ(refs.Dangling(), std::vector<pstcore::block_id>{});
  db.reset();
  const MapComparison maps = CompareWithRebuild<T>(path);
  EXPECT_EQ(maps.written, maps.rebuilt);
  EXPECT_EQ(maps.written_root, maps.rebuilt_root);
}

}  // namespace pst_testing
