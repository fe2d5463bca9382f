/*
 * Loads the file header, checks it, hands out ids from its counters and writes headers back with
 * fresh checksums. Two images are in play: the working header, whose counters run ahead of the
 * file, and on_disk, the last image known to be stored there. Ids change only the first; a
 * root-info write changes both and sends the second. Writes go through write_header, which
 * refreshes on_disk once the file has accepted the bytes.
 */
#include "pst/ndb/header_store.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "pst/ndb/crc.h"
#include "pst/ndb/exceptions.h"

namespace pstcore {

// The initialisers run in member order, so file is set before read_header uses it. The image is
// remembered as on_disk only after validation, and a refused header leaves no object behind.
template <class T>
header_store<T>::header_store(const boost::shared_ptr<pstcore::file>& opened) : file(opened), header(read_header()) {
  validate_header();
  know_on_disk(header);
}

template <class T>
void header_store<T>::validate_header() const {
  if (header.get(format::dwMagic) != disk::header_magic) throw database_corrupt("header dwMagic mismatch");
  if (!format::accepts(static_cast<uint16_t>(header.get(format::wVer)))) throw invalid_format();
  const uint8_t* covered = header.bytes.data() + disk::header_crc_partial_begin;
  const uint32_t partial = compute_crc(covered, disk::header_crc_partial_length);
  // An ANSI header has no full CRC: its range would end at byte 524, past the 512 bytes held, so
  // it is not computed and 0 stands in for the comparison.
  const uint32_t full = format::dwCRCFull.width == 0 ? 0 : compute_crc(covered, disk::header_crc_full_length);
  const auto stored_partial = static_cast<uint32_t>(header.get(format::dwCRCPartial));
  if (partial != stored_partial) throw crc_fail("header dwCRCPartial failure", 0, 0, partial, stored_partial);
  const auto stored_full = static_cast<uint32_t>(header.get(format::dwCRCFull));
  if (full != stored_full) throw crc_fail("header dwCRCFull failure", 0, 0, full, stored_full);
}

template <class T>
typename header_store<T>::header_type header_store<T>::read_header() {
  if (file->size() < format::header_size) throw database_corrupt("file shorter than its header");
  std::vector<uint8_t> bytes(format::header_size);
  file->read(bytes, 0);
  header_type result;
  std::copy(bytes.begin(), bytes.end(), result.bytes.begin());
  return result;
}

template <class T>
void header_store<T>::write_header(header_type& h) {
  if constexpr (!format::writable) throw read_only_format();
  // Both ranges start at byte 8 and end before dwCRCFull at 524, so neither checksum covers itself
  // or the other.
  const uint8_t* covered = h.bytes.data() + disk::header_crc_partial_begin;
  h.set(format::dwCRCPartial, compute_crc(covered, disk::header_crc_partial_length));
  if constexpr (format::dwCRCFull.width != 0)
    h.set(format::dwCRCFull, compute_crc(covered, disk::header_crc_full_length));
  const std::vector<uint8_t> bytes(h.bytes.begin(), h.bytes.end());
  // Forgotten before the write: if it throws, part of the header may have changed, and the next
  // known_on_disk must read the file.
  on_disk.reset();
  file->write(bytes, 0);
  know_on_disk(h);
}

template <class T>
void header_store<T>::know_on_disk(const header_type& h) {
  on_disk = h;
  // The failure count is stored with the image; once the two counts differ, known_on_disk stops
  // using the copy.
  on_disk_failures = file->failures();
}

template <class T>
typename header_store<T>::header_type header_store<T>::known_on_disk() {
  if (on_disk && on_disk_failures == file->failures()) return *on_disk;
  return read_header();
}

template <class T>
unsigned short header_store<T>::get_format_version() const {
  return static_cast<unsigned short>(header.get(format::wVer));
}

template <class T>
unsigned short header_store<T>::get_client_version() const {
  return static_cast<unsigned short>(header.get(format::wVerClient));
}

template <class T>
uint64_t header_store<T>::step_counter(disk::field counter, uint64_t step, uint64_t limit, const char* exhausted) {
  const uint64_t value = header.get(counter);
  // Compares by subtraction because value + step could wrap. With limit 100, value 98 and step 4,
  // only 2 remain, so it throws. The first test keeps limit - value from wrapping.
  if (value > limit || limit - value < step) throw std::overflow_error(exhausted);
  header.set(counter, value + step);
  return value;
}

template <class T>
uint64_t header_store<T>::step_nid_counter(unsigned int type) {
  const disk::field counter = disk::at(format::rgnid, (type & nid_type_mask) * disk::header_nid_counter_width);
  // The counter holds the last index used, so the new index is the old value plus one: a stored 7
  // becomes 8, and 8 is returned.
  return step_counter(counter, 1, nid_max_index, "node id index exhausted") + 1;
}

template <class T>
block_id header_store<T>::alloc_bid(bool is_internal) {
  const uint64_t bid =
      step_counter(format::bidNextB, bid_step, disk::max_value(format::bidNextB), "block id space exhausted");
  // The internal mark goes into the returned id only; the counter stays unmarked.
  return is_internal ? (bid | bid_internal_bit) : bid;
}

template <class T>
uint64_t header_store<T>::alloc_pid() {
  return step_counter(format::bidNextP, 1, disk::max_value(format::bidNextP), "page id space exhausted");
}

template <class T>
node_id header_store<T>::alloc_nid(unsigned int type) {
  const uint64_t index = step_nid_counter(type);
  return (type & nid_type_mask) | static_cast<node_id>(index << nid_index_shift);
}

template <class T>
node_id header_store<T>::make_nid(unsigned int type, unsigned int index) {
  if (index > nid_max_index) throw std::out_of_range("node id index out of range");
  // The counter moves by one whatever index the caller chose, and can throw when used up. The
  // range check above comes first, so a refused index leaves it unmoved.
  step_nid_counter(type);
  return (type & nid_type_mask) | (index << nid_index_shift);
}

template <class T>
void header_store<T>::get_root_info(root_info& info) const {
  info.amap_valid = static_cast<uint32_t>(header.get(format::fAMapValid));
  info.amap_last = header.get(format::ibAMapLast);
  info.file_eof = header.get(format::ibFileEof);
  info.amap_free = header.get(format::cbAMapFree);
  info.pmap_free = header.get(format::cbPMapFree);
}

template <class T>
void header_store<T>::write_root_info(const root_info& info) {
  // The header on disk keeps its other fields (the id counters move ahead in memory only); it is
  // read back only when this store does not know it.
  header_type next = known_on_disk();
  // The working header takes the same values, so a later commit built from it does not bring back
  // old allocation fields.
  for (header_type* h : {&header, &next}) {
    h->set(format::fAMapValid, info.amap_valid);
    h->set(format::ibAMapLast, info.amap_last);
    h->set(format::ibFileEof, info.file_eof);
    h->set(format::cbAMapFree, info.amap_free);
    h->set(format::cbPMapFree, info.pmap_free);
  }
  write_header(next);
}

template <class T>
page_ref header_store<T>::get_committed_nbt_ref() const {
  return page_ref{header.get(format::nbtPageId), header.get(format::nbtOffset)};
}

template <class T>
page_ref header_store<T>::get_committed_bbt_ref() const {
  return page_ref{header.get(format::bbtPageId), header.get(format::bbtOffset)};
}

// The header declares these instantiations extern, so the member definitions are emitted here.
template class header_store<unsigned int>;
template class header_store<unsigned long long>;
template class header_store<ost2013_type>;

}  // namespace pstcore
