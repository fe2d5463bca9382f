// The in-memory base of every page object (node and block B-tree pages, allocation map pages),
// and the page signature.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>

#include "pst/ndb/ndb_types.h"

namespace pstcore {

class db_context;

// wSig of a page: x = low 32 bits of the offset XOR low 32 bits of the page id; the low 16 bits
// of x XOR (x >> 16). Map pages, whose page id is their offset, come out as 0.
uint16_t compute_page_signature(uint64_t page_id, uint64_t offset);

class page {
 public:
  // A page of `db` at `ref`, not modified. Keeps only a weak reference to the database.
  page(const boost::shared_ptr<db_context>& db, const page_ref& ref);
  virtual ~page() = default;
  page(const page&) = delete;
  page& operator=(const page&) = delete;

  uint64_t get_page_id() const { return page_id_; }
  uint64_t get_address() const { return offset_; }
  page_ref get_page_ref() const { return page_ref{page_id_, offset_}; }
  bool is_modified() const { return modified_; }

  // The owning database. Throws boost::bad_weak_ptr once it is gone.
  boost::shared_ptr<db_context> get_db() const { return boost::shared_ptr<db_context>(db_); }

  // The first change of a page object: sets the modified flag and takes a new page id from the
  // database; the file offset stays. Does nothing when the page is already modified. A failed
  // id allocation leaves the page as it was.
  void mark_modified();

  // Called by a page writer once the page's image is in the file.
  void clear_modified();

  // Undoes the first change of a page that had not changed: page id `page_id` again, not
  // modified. A failed save's undo does (bt_change_log).
  void restore_unmodified(uint64_t page_id) {
    page_id_ = page_id;
    modified_ = false;
  }

  // Gives the page its place in the file: the commit does, for a page that has none, before it
  // writes the page. The page id stays.
  void set_address(uint64_t offset);

 private:
  bool modified_ = false;
  boost::weak_ptr<db_context> db_;
  uint64_t page_id_;
  uint64_t offset_;
};

}  // namespace pstcore
