// The in-memory header of a database of variant T: the checks of a header read from the file, the
// id counters from which new block, page and node ids are taken (they reach the file with the next
// header write), the allocation fields, and the roots of the B-trees as the last commit left them.
// Part of database_impl (database_impl.h), which also forwards a child context's id requests to
// its parent instead.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <optional>

#include "pst/ndb/file.h"
#include "pst/ndb/header_format.h"
#include "pst/ndb/ndb_types.h"

namespace pstcore {

template <class T>
class header_store {
 public:
  using format = disk::variant<T>;
  using header_type = disk::header<T>;

  // Reads the header of `opened` and checks it for this variant: dwMagic (database_corrupt
  // "header dwMagic mismatch"), the version (invalid_format, so that the next variant may be
  // tried), then dwCRCPartial and dwCRCFull (crc_fail). Throws database_corrupt "file shorter
  // than its header" when the file is shorter than this variant's header. Nothing else is read.
  explicit header_store(const boost::shared_ptr<pstcore::file>& opened);
  // A copy of another store's header over the same file (a child context's). It does not take
  // the other's knowledge of what the disk holds: a header it writes reads the disk first.
  header_store(const header_store& from) : file(from.file), header(from.header) {}
  header_store& operator=(const header_store&) = delete;

  // A field of the in-memory header; `set` changes only the memory.
  uint64_t get(disk::field field) const { return header.get(field); }
  void set(disk::field field, uint64_t value) { header.set(field, value); }
  const header_type& get_header() const { return header; }
  // Takes `next` as the in-memory header: the disk commit does once it has written it.
  void replace(const header_type& next) { header = next; }

  // wVer, wVerClient and bCryptMethod.
  unsigned short get_format_version() const;
  unsigned short get_client_version() const;
  uint8_t get_crypt_method() const { return static_cast<uint8_t>(header.get(format::bCryptMethod)); }
  // The roots that the header names.
  page_ref get_committed_nbt_ref() const;
  page_ref get_committed_bbt_ref() const;

  // The id counters (see db_context::alloc_bid and its neighbours). Each change is made in the
  // in-memory header only; a counter used up throws std::overflow_error and stays as it was.
  block_id alloc_bid(bool is_internal);
  uint64_t alloc_pid();
  node_id alloc_nid(unsigned int type);
  node_id make_nid(unsigned int type, unsigned int index);

  // The allocation fields (see db_context::get_root_info and db_context::write_root_info).
  void get_root_info(root_info& info) const;
  void write_root_info(const root_info& info);

  // A fresh copy of the header on disk, unchecked.
  header_type read_header();
  // Recomputes the CRCs of `h` in place and writes it at offset 0 (not flushed). Throws
  // read_only_format "OST Writing NOT supported." for OST-2013. Every header this store writes
  // goes through here, so that it knows what the disk holds.
  void write_header(header_type& h);

 private:
  void validate_header() const;
  // The header on disk as far as this store knows it, else as read from the file.
  header_type known_on_disk();
  // Takes `h` as what the disk holds.
  void know_on_disk(const header_type& h);

  // Adds `step` to the header counter `counter` and returns the old value. Throws
  // std::overflow_error(exhausted), changing nothing, when the sum would pass `limit`.
  uint64_t step_counter(disk::field counter, uint64_t step, uint64_t limit, const char* exhausted);
  uint64_t step_nid_counter(unsigned int type);

  boost::shared_ptr<pstcore::file> file;
  header_type header;
  // The header on disk as this store last read or wrote it, while the file's failures() stays
  // on_disk_failures; empty when it does not know (a write of it failed, or a copy of another
  // store). A later failed write or flush may have lost it: the disk is read again then.
  std::optional<header_type> on_disk;
  uint64_t on_disk_failures = 0;
};

extern template class header_store<unsigned int>;
extern template class header_store<unsigned long long>;
extern template class header_store<ost2013_type>;

}  // namespace pstcore
