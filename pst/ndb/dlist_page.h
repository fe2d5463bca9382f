// The density list (DList) page in memory: an index of the AMap pages by their free slots, which
// the allocation map consults to choose the page for a request. The page lies at 0x4200 in every
// writable variant (map_format.h).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "pst/ndb/page.h"

namespace pstcore {

class dlist_page : public page {
 public:
  // Free-slot count -> AMap page index; equal counts keep the order in which they were recorded.
  using free_index = std::multimap<uint64_t, uint64_t>;

  // A DList at (0x4200, 0x4200) with no entries.
  dlist_page(const boost::shared_ptr<db_context>& db, uint8_t flags, uint64_t current_page);

  // Records that AMap page `page_index` has `free_slots` free slots, replacing what was recorded
  // for it. The current page becomes the page with the most free slots (among equals the one
  // recorded last).
  void set_entry(uint64_t page_index, uint64_t free_slots);
  // Forgets AMap page `page_index` (a page the file does not have). Does nothing for a page
  // without an entry.
  void erase_entry(uint64_t page_index);

  // The entries from the most free slots to the fewest (among equals the one recorded last
  // first), each as page index | free slots << 20. Pages whose index does not fit in 20 bits
  // cannot be named on disk and are left out.
  std::vector<uint64_t> packed_entries() const;

  const free_index& by_free() const { return by_free_; }
  uint8_t get_flags() const { return flags_; }
  uint64_t get_current_page() const { return current_page_; }

 private:
  void update_current_page();

  uint8_t flags_;
  uint64_t current_page_;
  free_index by_free_;
  std::map<uint64_t, free_index::iterator> by_page_;
};

}  // namespace pstcore
