// The pages of a database of variant T: the node and block B-tree pages and the allocation map
// pages read from the file with their checks and made into page objects, and page objects made
// into images and written at their places. The on-disk layouts are in page_format.h and
// map_format.h. Part of database_impl (database_impl.h), which serves these operations of
// db_context.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <set>
#include <vector>

#include "pst/ndb/amap_page.h"
#include "pst/ndb/bt_page.h"
#include "pst/ndb/dlist_page.h"
#include "pst/ndb/header_format.h"
#include "pst/ndb/page_format.h"

namespace pstcore {

class allocation_map;
template <class T>
class database_impl;

template <class T>
class page_io {
 public:
  using format = disk::variant<T>;
  using layout = disk::page_layout<T>;

  // The pages of `db`, which owns this object.
  explicit page_io(database_impl<T>& db) : db_(db) {}
  page_io(const page_io&) = delete;
  page_io& operator=(const page_io&) = delete;

  // The B-tree page readers and writers, and the makers of nonleaf pages (see db_context).
  boost::shared_ptr<bbt_page> read_bbt_page(const page_ref& ref);
  boost::shared_ptr<nbt_page> read_nbt_page(const page_ref& ref);
  boost::shared_ptr<nbt_leaf_page> read_nbt_leaf_page(const page_ref& ref);
  boost::shared_ptr<bbt_leaf_page> read_bbt_leaf_page(const page_ref& ref);
  boost::shared_ptr<nbt_nonleaf_page> read_nbt_nonleaf_page(const page_ref& ref);
  boost::shared_ptr<bbt_nonleaf_page> read_bbt_nonleaf_page(const page_ref& ref);
  size_t write_nbt_leaf_page(const boost::shared_ptr<nbt_leaf_page>& page);
  size_t write_nbt_nonleaf_page(const boost::shared_ptr<nbt_nonleaf_page>& page);
  size_t write_bbt_leaf_page(const boost::shared_ptr<bbt_leaf_page>& page);
  size_t write_bbt_nonleaf_page(const boost::shared_ptr<bbt_nonleaf_page>& page);
  boost::shared_ptr<nbt_nonleaf_page> create_nbt_nonleaf_page(const std::vector<boost::shared_ptr<nbt_page>>& pages);
  boost::shared_ptr<bbt_nonleaf_page> create_bbt_nonleaf_page(const std::vector<boost::shared_ptr<bbt_page>>& pages);

  // The allocation map pages (see db_context).
  boost::shared_ptr<amap_page> read_amap_page(const page_ref& ref);
  boost::shared_ptr<amap_page> create_amap_page(const page_ref& ref);
  boost::shared_ptr<dlist_page> read_dlist_page();
  boost::shared_ptr<dlist_page> create_dlist_page();
  size_t write_dlist_page(const boost::shared_ptr<dlist_page>& page);
  size_t write_amap_page(const boost::shared_ptr<amap_page>& page);
  size_t write_pmap_page(const boost::shared_ptr<pmap_page>& page);
  size_t write_fmap_page(const boost::shared_ptr<fmap_page>& page);
  size_t write_fpmap_page(const boost::shared_ptr<fpmap_page>& page);

  // Writes every modified page under `page`, children before their parents, each at a new place
  // from the allocation map: a page never overwrites an image that the trees of the last commit
  // may use (`superseded` holds their places that the new trees leave; a page whose place is not
  // among them got it from an earlier attempt and keeps it). Each parent entry takes its child's
  // page_ref. Pages that are not in memory are not modified and are not read.
  void write_nbt_pages(const boost::shared_ptr<nbt_page>& page, const std::set<uint64_t>& superseded);
  void write_bbt_pages(const boost::shared_ptr<bbt_page>& page, const std::set<uint64_t>& superseded);

  // One page image read at ref.offset and checked, in this order: it ends within ibFileEof
  // (unexpected_page "nonsensical page location; past eof", nothing read), its trailer bid is
  // ref.id ("wrong page id"), ptype equals ptypeRepeat (database_corrupt
  // "ptype != ptype repeat?"), wSig (sig_mismatch "page sig mismatch") and dwCRC (crc_fail
  // "page dwCRC failure"). The page type is the caller's to check.
  std::vector<uint8_t> read_page_data(const page_ref& ref);
  // The two steps of read_page_data: one page image read at `offset` (it must end within
  // ibFileEof), and the checks of its trailer against `ref`.
  std::vector<uint8_t> read_page_image(uint64_t offset);
  static void check_page_image(const std::vector<uint8_t>& image, const page_ref& ref);
  // Writes one page image at ref.offset and returns its size. Refuses, with unexpected_page, a
  // page that would end beyond ibFileEof ("nonsensical page location; past eof"), overlap the
  // header ("nonsensical page location; overlaps the header"), or lie where no page of the
  // variant may ("nonsensical page location; not sector aligned"), and an image that is not one
  // page long ("nonsensical page data").
  size_t write_page_data(const page_ref& ref, const std::vector<uint8_t>& image);
  // Finishes a page image whose body is filled: the type pair, dwCRC over the body, the page id
  // and the signature. REQUIRES: image is one page long.
  static void finish_page_data(std::vector<uint8_t>& image, page_type type, uint64_t page_id, uint16_t signature);

 private:
  enum class level_required { any, leaf, nonleaf };

  void check_page_end(uint64_t offset) const;
  std::vector<uint8_t> read_typed_page(const page_ref& ref, page_type type, level_required level);
  // Page objects from validated images of the right type and level; each keeps `ref`. Throw
  // unexpected_page "page entry count exceeds its page" when cEnt is larger than the page holds.
  template <class Codec>
  boost::shared_ptr<typename Codec::page_class> build_page(const std::vector<uint8_t>& image, const page_ref& ref);
  boost::shared_ptr<bbt_leaf_page> build_bbt_leaf_page(const std::vector<uint8_t>& image, const page_ref& ref);
  boost::shared_ptr<bbt_nonleaf_page> build_bbt_nonleaf_page(const std::vector<uint8_t>& image, const page_ref& ref);
  boost::shared_ptr<nbt_leaf_page> build_nbt_leaf_page(const std::vector<uint8_t>& image, const page_ref& ref);
  boost::shared_ptr<nbt_nonleaf_page> build_nbt_nonleaf_page(const std::vector<uint8_t>& image, const page_ref& ref);
  template <class Codec>
  size_t write_bt_page(typename Codec::page_class& page);
  template <class K, class V>
  boost::shared_ptr<bt_nonleaf_page<K, V>> create_nonleaf_page(
      const std::vector<boost::shared_ptr<bt_page<K, V>>>& pages);
  template <class Page>
  size_t write_fixed_map_page(const Page& page);
  // Finishes a map page image of `type` and writes it at ref.offset, with ref.id as its page id.
  size_t write_map_page(const page_ref& ref, std::vector<uint8_t>& image, page_type type);
  template <class K, class V>
  void write_tree_pages(const boost::shared_ptr<bt_page<K, V>>& page, allocation_map& map,
                        const std::set<uint64_t>& superseded);

  database_impl<T>& db_;
};

extern template class page_io<unsigned int>;
extern template class page_io<unsigned long long>;
extern template class page_io<ost2013_type>;

}  // namespace pstcore
