// Test support for the node and block B-trees: changing a tree through its root the way the
// update batches do (a root that splits gets a new root one level up), and listing a tree.
#pragma once

#include <boost/shared_ptr.hpp>
#include <sstream>
#include <string>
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

// The changes, recorded in `log` when one is given (an open save's).
template <class K, class V>
void Insert(pstcore::db_context& db, boost::shared_ptr<pstcore::bt_page<K, V>>& root,
            const std::type_identity_t<K>& key, const std::type_identity_t<V>& value,
            pstcore::bt_change_log<K, V>* log = nullptr) {
  auto [page, sibling] = root->insert(key, value, log);
  root = sibling ? RootOver(db, {page, sibling}) : page;
}

template <class K, class V>
void Modify(boost::shared_ptr<pstcore::bt_page<K, V>>& root, const std::type_identity_t<K>& key,
            const std::type_identity_t<V>& value, pstcore::bt_change_log<K, V>* log = nullptr) {
  root = root->modify(key, value, log);
}

template <class K, class V>
void Remove(boost::shared_ptr<pstcore::bt_page<K, V>>& root, const std::type_identity_t<K>& key,
            pstcore::bt_change_log<K, V>* log = nullptr) {
  root = root->remove(key, log);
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

// Every page of the tree that is in memory, root first, depth first, one line each: the page
// object, its level, id, place and modified flag, and its entries' keys (with, for a nonleaf
// page, where each child is and which object it is).
template <class K, class V>
std::vector<std::string> PageLayout(const pstcore::bt_page<K, V>& page) {
  std::ostringstream line;
  line << &page << " level " << page.get_level() << " id " << page.get_page_id() << " at " << page.get_address()
       << (page.is_modified() ? " modified:" : ":");
  std::vector<std::string> lines;
  if (page.get_level() == 0) {
    for (size_t i = 0; i < page.count(); ++i) line << " " << page.key_at(i);
    lines.push_back(line.str());
    return lines;
  }
  const auto& nonleaf = dynamic_cast<const pstcore::bt_nonleaf_page<K, V>&>(page);
  for (size_t i = 0; i < nonleaf.count(); ++i) {
    const pstcore::page_ref ref = nonleaf.get_child_ref(i);
    line << " " << nonleaf.key_at(i) << "->" << ref.id << "@" << ref.offset << "/" << nonleaf.get_loaded_child(i).get();
  }
  lines.push_back(line.str());
  for (size_t i = 0; i < nonleaf.count(); ++i) {
    if (const auto child = nonleaf.get_loaded_child(i)) {
      const std::vector<std::string> below = PageLayout(*child);
      lines.insert(lines.end(), below.begin(), below.end());
    }
  }
  return lines;
}

}  // namespace pst_testing
