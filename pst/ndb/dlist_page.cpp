#include "pst/ndb/dlist_page.h"

#include "pst/ndb/map_format.h"

namespace pstcore {

dlist_page::dlist_page(const boost::shared_ptr<db_context>& db, uint8_t flags, uint64_t current_page)
    : page(db, page_ref{disk::dlist_offset, disk::dlist_offset}), flags_(flags), current_page_(current_page) {}

void dlist_page::set_entry(uint64_t page_index, uint64_t free_slots) {
  const auto found = by_page_.find(page_index);
  // Inserting at the upper end of the equal keys keeps equal keys in the order recorded.
  if (found != by_page_.end()) {
    // The page's entry moves: its tree node is taken along rather than freed and made again.
    free_index::node_type moved = by_free_.extract(found->second);
    moved.key() = free_slots;
    found->second = by_free_.insert(by_free_.upper_bound(free_slots), std::move(moved));
  } else {
    by_page_[page_index] = by_free_.emplace_hint(by_free_.upper_bound(free_slots), free_slots, page_index);
  }
  update_current_page();
}

void dlist_page::erase_entry(uint64_t page_index) {
  const auto found = by_page_.find(page_index);
  if (found == by_page_.end()) return;
  by_free_.erase(found->second);
  by_page_.erase(found);
  update_current_page();
}

void dlist_page::update_current_page() {
  if (!by_free_.empty()) current_page_ = by_free_.rbegin()->second;
}

std::vector<uint64_t> dlist_page::packed_entries() const {
  std::vector<uint64_t> packed;
  packed.reserve(by_free_.size());
  for (auto it = by_free_.rbegin(); it != by_free_.rend(); ++it)
    if (it->second <= disk::dlist_layout::page_mask)
      packed.push_back(it->second | it->first << disk::dlist_layout::page_bits);
  return packed;
}

}  // namespace pstcore
