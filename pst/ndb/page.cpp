#include "pst/ndb/page.h"

#include <boost/thread/lock_guard.hpp>

#include "pst/ndb/db_context.h"

namespace pstcore {

uint16_t compute_page_signature(uint64_t page_id, uint64_t offset) {
  const uint32_t x = static_cast<uint32_t>(offset) ^ static_cast<uint32_t>(page_id);
  return static_cast<uint16_t>(x ^ (x >> 16));
}

page::page(const boost::shared_ptr<db_context>& db, const page_ref& ref)
    : db_(db), page_id_(ref.id), offset_(ref.offset) {}

void page::mark_modified() {
  // Most calls find the page changed already.
  if (modified_.load(std::memory_order_acquire)) return;
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  if (modified_) return;
  page_id_ = get_db()->alloc_pid();
  modified_ = true;
}

void page::clear_modified() {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  modified_ = false;
}

void page::set_address(uint64_t offset) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  offset_ = offset;
}

}  // namespace pstcore
