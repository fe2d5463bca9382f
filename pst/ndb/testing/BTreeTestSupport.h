// Test support for the node and block B-trees: changing a tree through its root the way the
// update batches do (a root that splits gets a new root one level up), and listing a tree.
#pragma once

#include <boost/shared_ptr.hpp>
#include <type_traits>
#include <utility>
#include <vector>

#include "pst/ndb/bt_page.h"

namespace pst_testing {

inline boost::shared_ptr<pstcore::nbt_page> RootOver(pstcore::db_context& db,
                                                     const std::vector<boost::shared_ptr<pstcore::nbt_page>>& pages) {
  return db.create_nbt_nonleaf_page(pages);
}
inline boost::shared_ptr<pstcore::bbt_page> RootOver(pstcore::db_context& db,
                                                     const std::vector<boost::shared_ptr<pstcore::bbt_page>>& pages) {
  return db.create_bbt_nonleaf_page(pages);
}

template <class K, class V>
void Insert(pstcore::db_context& db, boost::shared_ptr<pstcore::bt_page<K, V>>& root,
            const std::type_identity_t<K>& key, const std::type_identity_t<V>& value) {
  auto [page, sibling] = root->insert(key, value);
  root = sibling ? RootOver(db, {page, sibling}) : page;
}

template <class K, class V>
void Modify(boost::shared_ptr<pstcore::bt_page<K, V>>& root, const std::type_identity_t<K>& key,
            const std::type_identity_t<V>& value) {
  root = root->modify(key, value);
}

template <class K, class V>
void Remove(boost::shared_ptr<pstcore::bt_page<K, V>>& root, const std::type_identity_t<K>& key) {
  root = root->remove(key);
}

// Every entry of the tree under `root`, in iteration order.
template <class K, class V>
std::vector<std::pair<K, V>> Entries(const boost::shared_ptr<pstcore::bt_page<K, V>>& root) {
  std::vector<std::pair<K, V>> entries;
  const auto end = pstcore::make_btree_iterator(root, true);
  for (auto it = pstcore::make_btree_iterator(root, false); !(it == end); ++it)
    entries.emplace_back(it.key(), it.value());
  return entries;
}

// Every entry, walking back from the end iterator.
template <class K, class V>
std::vector<std::pair<K, V>> EntriesBackwards(const boost::shared_ptr<pstcore::bt_page<K, V>>& root) {
  std::vector<std::pair<K, V>> entries;
  const auto begin = pstcore::make_btree_iterator(root, false);
  auto it = pstcore::make_btree_iterator(root, true);
  while (!(it == begin)) {
    --it;
    entries.emplace_back(it.key(), it.value());
  }
  return entries;
}

// The page ids of every page of the tree that is in memory, root first, depth first.
template <class K, class V>
std::vector<uint64_t> LoadedPageIds(const pstcore::bt_page<K, V>& page) {
  std::vector<uint64_t> ids{page.get_page_id()};
  if (page.get_level() == 0) return ids;
  const auto& nonleaf = dynamic_cast<const pstcore::bt_nonleaf_page<K, V>&>(page);
  for (size_t i = 0; i < nonleaf.count(); ++i) {
    if (const auto child = nonleaf.get_loaded_child(i)) {
      const std::vector<uint64_t> below = LoadedPageIds(*child);
      ids.insert(ids.end(), below.begin(), below.end());
    }
  }
  return ids;
}

}  // namespace pst_testing
