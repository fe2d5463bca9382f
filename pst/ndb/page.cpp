#include "pst/ndb/page.h"

#include <boost/thread/lock_guard.hpp>

#include "pst/ndb/db_context.h"

namespace pstcore {

uint16_t compute_page_signature(uint64_t page_id, uint64_t offset) {
  const uint32_t x = static_cast<uint32_t>(offset) ^ static_cast<uint32_t>(page_id);
  return static_cast<uint16_t>(x ^ (x >> 16));
}

page::page(const boost::shared_ptr<db_context>& db, const page_ref& ref) : db_(db), ref_(ref) {}

uint64_t page::get_page_id() const { return get_page_ref().id; }

uint64_t page::get_address() const { return get_page_ref().offset; }

page_ref page::get_page_ref() const {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  return ref_;
}

bool page::is_modified() const {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  return modified_;
}

void page::mark_modified() {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  if (modified_) return;
  ref_.id = get_db()->alloc_pid();
  modified_ = true;
}

void page::clear_modified() {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  modified_ = false;
}

void page::set_address(uint64_t offset) {
  boost::lock_guard<boost::recursive_mutex> guard(mutex_);
  ref_.offset = offset;
}

}  // namespace pstcore
