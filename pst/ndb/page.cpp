/*
 * Computes the signature that ties a page to its id and file offset, and carries out the changes
 * of a page object's id, offset and modified flag.
 */
#include "pst/ndb/page.h"

#include "pst/ndb/db_context.h"

namespace pstcore {

uint16_t compute_page_signature(uint64_t page_id, uint64_t offset) {
  const uint32_t x = static_cast<uint32_t>(offset) ^ static_cast<uint32_t>(page_id);
  return static_cast<uint16_t>(x ^ (x >> 16));
}

page::page(const boost::shared_ptr<db_context>& db, const page_ref& ref)
    : db_(db), page_id_(ref.id), offset_(ref.offset) {}

void page::mark_modified() {
  if (modified_) return;
  // Comes before the flag: set first, the flag would survive a failed allocation, and later calls
  // would return at once.
  page_id_ = get_db()->alloc_pid();
  modified_ = true;
}

void page::clear_modified() { modified_ = false; }

void page::set_address(uint64_t offset) { offset_ = offset; }

}  // namespace pstcore
