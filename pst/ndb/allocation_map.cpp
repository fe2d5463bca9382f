#include "pst/ndb/allocation_map.h"

#include <algorithm>
#include <bit>
#include <boost/make_shared.hpp>
#include <iterator>
#include <stdexcept>

#include "Common/CommonLib/DiagnosticLog.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/io_error.h"

namespace pstcore {

namespace {

// A rebuild or a commit holds at most this many AMap pages (and as many map pages) in memory.
constexpr size_t cached_pages_limit = 1000;
// The run classes of the index: a class for each run bound up to the largest block image (8192
// bytes, 128 slots), the last also for every longer bound.
constexpr size_t run_classes = 129;
constexpr uint64_t no_page = ~uint64_t{0};

}  // namespace

allocation_map::allocation_map(const boost::shared_ptr<db_context>& owner)
    : db(owner), by_run(run_classes), geometry(owner->get_map_geometry()) {
  owner->get_root_info(root);
  amap_count = root.amap_last / geometry.period + 1;
  if (root.amap_valid != disk::amap_valid) {
    // The maps on disk may be half written (a grown AMap page may not even be there): none of
    // them is read, and the first change rebuilds them.
    dlist = owner->create_dlist_page();
    return;
  }
  load_dlist();
  try {
    for (uint64_t k = 0; k < amap_count; ++k) load_amap_page(k);
    // The density list on disk names only the pages with the most free slots and may be stale:
    // every AMap page is recorded with what it has free, and pages the file does not have go.
    std::vector<uint64_t> stale;
    for (const auto& entry : dlist->by_free())
      if (entry.second >= amap_count) stale.push_back(entry.second);
    for (uint64_t k : stale) dlist->erase_entry(k);
    for (uint64_t k = 0; k < amap_count; ++k) {
      record_free(k);
      // The FMap pages on disk may come from a writer that did not keep them: the first commit
      // writes them all.
      record_longest_run(k);
    }
  } catch (const database_corrupt&) {
    amap_cache.clear();
    cached_count = 0;
    clear_index();
    longest_runs.clear();
    fmaps_due.clear();
    root.amap_valid = disk::amap_not_valid;
    dlist = owner->create_dlist_page();
  }
}

root_info allocation_map::get_root() const { return root; }

boost::shared_ptr<const dlist_page> allocation_map::get_dlist() {
  sync_dlist();
  return dlist;
}

void allocation_map::check_writable() const {
  if (!geometry.writable) throw read_only_format();
}

void allocation_map::load_dlist() {
  // The density list only indexes what the AMap pages say: one that cannot be read is replaced.
  try {
    dlist = get_db()->read_dlist_page();
  } catch (const database_corrupt&) {
    dlist = get_db()->create_dlist_page();
  }
}

void allocation_map::load_amap_page(uint64_t k) {
  const uint64_t offset = geometry.amap_offset(k);
  if (offset > root.amap_last) return;
  boost::shared_ptr<amap_page> loaded = get_db()->read_amap_page(page_ref{offset, offset});
  if (k < states.size() && states[k].known) loaded->limit_bounds(states[k].run_bound, states[k].may_hold_page);
  keep_page(k, std::move(loaded));
}

void allocation_map::keep_page(uint64_t k, boost::shared_ptr<amap_page> page) {
  if (amap_cache.size() <= k) amap_cache.resize(k + 1);
  if (!amap_cache[k]) ++cached_count;
  amap_cache[k] = std::move(page);
}

amap_page& allocation_map::cached_page(uint64_t k) {
  if (k >= amap_cache.size() || !amap_cache[k]) {
    load_amap_page(k);
    if (k >= amap_cache.size() || !amap_cache[k]) throw unexpected_page("nonsensical page location; past eof");
  }
  return *amap_cache[k];
}

// ---- The index of the pages ----

size_t allocation_map::run_class(uint64_t bound) const {
  return static_cast<size_t>(std::min<uint64_t>(bound, run_classes - 1));
}

void allocation_map::clear_index() {
  states.clear();
  by_run.assign(run_classes, candidate_set{});
  filled_classes.fill(0);
  page_holders.clear();
  dlist_due.clear();
  due_at.clear();
}

void allocation_map::unindex(uint64_t k) {
  hint_class = run_classes;
  if (k >= states.size() || !states[k].indexed) return;
  page_state& state = states[k];
  const size_t c = run_class(state.run_bound);
  hint_class = c;
  run_hint = std::next(state.in_run);
  keep_node(by_run[c].extract(state.in_run));
  if (by_run[c].empty()) filled_classes[c / 64] &= ~(uint64_t{1} << (c % 64));
  holder_hint = page_holders.end();
  if (state.held) {
    holder_hint = std::next(state.in_holders);
    keep_node(page_holders.extract(state.in_holders));
    state.held = false;
  }
  state.indexed = false;
}

void allocation_map::index(uint64_t k) {
  page_state& state = states[k];
  const candidate key{state.free + state.map_slots, state.order};
  const size_t c = run_class(state.run_bound);
  state.in_run = insert_reusing(by_run[c], c == hint_class ? run_hint : by_run[c].end(), key, k);
  filled_classes[c / 64] |= uint64_t{1} << (c % 64);
  if (state.may_hold_page) {
    state.in_holders =
        insert_reusing(page_holders, hint_class < run_classes ? holder_hint : page_holders.end(), key, k);
    state.held = true;
  }
  state.indexed = true;
  hint_class = run_classes;
}

void allocation_map::keep_node(candidate_set::node_type node) {
  constexpr size_t most_kept = 8;
  if (!node.empty() && spare_nodes.size() < most_kept) spare_nodes.push_back(std::move(node));
}

allocation_map::candidate_set::iterator allocation_map::insert_reusing(candidate_set& set, candidate_set::iterator hint,
                                                                       const candidate& key, uint64_t k) {
  if (spare_nodes.empty()) return set.emplace_hint(hint, key, k);
  candidate_set::node_type node = std::move(spare_nodes.back());
  spare_nodes.pop_back();
  node.key() = key;
  node.mapped() = k;
  const candidate_set::iterator placed = set.insert(hint, std::move(node));
  // A key already there leaves the node with its handle.
  if (!node.empty()) keep_node(std::move(node));
  return placed;
}

void allocation_map::record_free(uint64_t k) {
  if (states.size() <= k) states.resize(k + 1);
  unindex(k);
  const amap_page& page = cached_page(k);
  page_state& state = states[k];
  state.free = page.free_slots();
  state.map_slots = geometry.map_pages_count_after(geometry.amap_offset(k)) * geometry.page_slots();
  state.order = next_order++;
  state.run_bound = page.longest_run_bound();
  state.may_hold_page = page.may_hold_page();
  state.known = true;
  index(k);
  // The density list is only read when it is written: it takes the record then.
  if (due_at.size() <= k) due_at.resize(k + 1, 0);
  if (due_at[k] != 0) dlist_due[due_at[k] - 1] = no_page;
  dlist_due.push_back(k);
  due_at[k] = dlist_due.size();
  // Pages recorded again and again leave as many empty slots: they go once they outnumber the
  // pages.
  if (dlist_due.size() > 2 * due_at.size() + 64) {
    size_t kept = 0;
    for (const uint64_t page : dlist_due) {
      if (page == no_page) continue;
      dlist_due[kept++] = page;
      due_at[page] = kept;
    }
    dlist_due.resize(kept);
  }
}

void allocation_map::sync_dlist() {
  for (const uint64_t k : dlist_due) {
    if (k != no_page) dlist->set_entry(k, states[k].free);
  }
  dlist_due.clear();
  due_at.assign(due_at.size(), 0);
}

void allocation_map::record_bounds(uint64_t k) {
  unindex(k);
  const amap_page& page = cached_page(k);
  states[k].run_bound = page.longest_run_bound();
  states[k].may_hold_page = page.may_hold_page();
  index(k);
}

uint64_t allocation_map::first_candidate(uint64_t wanted, bool is_page) const {
  if (is_page) {
    const auto first = page_holders.lower_bound(candidate{wanted, 0});
    return first == page_holders.end() ? amap_count : first->second;
  }
  // The first page of each class that may hold the request (in the last class a bound may still
  // be too short), and of those the first in the density list's order.
  const candidate_set::value_type* best = nullptr;
  for (size_t c = run_class(wanted); c < by_run.size(); ++c) {
    // Straight to the next class that has a page.
    const uint64_t above = filled_classes[c / 64] >> (c % 64);
    if (above == 0) {
      c = (c / 64 + 1) * 64 - 1;
      continue;
    }
    c += static_cast<size_t>(std::countr_zero(above));
    for (const auto& entry : by_run[c]) {
      if (states[entry.second].run_bound < wanted) continue;
      if (best == nullptr || entry.first < best->first) best = &entry;
      break;
    }
  }
  return best == nullptr ? amap_count : best->second;
}

uint64_t allocation_map::bytes_taken(uint64_t size, bool is_page) const {
  return is_page ? geometry.page_size : (size + geometry.unit - 1) / geometry.unit * geometry.unit;
}

uint64_t allocation_map::allocate(uint64_t size, bool is_page) {
  if (size > geometry.largest_request()) throw std::invalid_argument("size crossing data section boundary");
  if (size == 0) throw std::invalid_argument("nothing to allocate");
  check_writable();
  ensure_valid();
  complete_tail();
  const uint64_t offset = allocate_in_existing(size, is_page);
  return offset != 0 ? offset : grow(size, is_page);
}

uint64_t allocation_map::allocate_in_existing(uint64_t size, bool is_page) {
  // Slots against slots: the pages with at least as many free slots as the request takes, the
  // fullest first so that emptier pages stay free for larger requests. A page that refuses the
  // request drops out of the index's candidates for it, so no page is tried twice.
  const uint64_t wanted = bytes_taken(size, is_page) / geometry.unit;
  for (;;) {
    const uint64_t k = first_candidate(wanted, is_page);
    if (k >= amap_count) return 0;
    const uint64_t offset = cached_page(k).allocate(size, is_page);
    if (offset == 0) {
      record_bounds(k);
      continue;
    }
    changed_pages.insert(k);
    record_free(k);
    root.amap_free -= bytes_taken(size, is_page);
    return offset;
  }
}

void allocation_map::free(uint64_t offset, uint64_t size) {
  if (offset == 0) return;
  check_writable();
  ensure_valid();
  const uint64_t k = geometry.page_index_of(offset);
  if (k >= amap_count) throw unexpected_page("nonsensical page location; past eof");
  amap_page& page = cached_page(k);
  const uint64_t before = page.free_slots();
  page.release(offset, size);
  changed_pages.insert(k);
  record_free(k);
  root.amap_free += (page.free_slots() - before) * geometry.unit;
}

void allocation_map::mark_location(uint64_t offset, uint64_t size) {
  const uint64_t k = geometry.page_index_of(offset);
  if (k >= amap_count) throw unexpected_page("nonsensical page location; past eof");
  amap_page& page = cached_page(k);
  const uint64_t before = page.free_slots();
  page.mark_allocated(offset, size);
  changed_pages.insert(k);
  root.amap_free -= (before - page.free_slots()) * geometry.unit;
}

void allocation_map::ensure_valid() {
  if (root.amap_valid == disk::amap_valid) return;
  check_writable();
  fit_file_to_header();
  rebuild();
}

void allocation_map::fit_file_to_header() {
  const boost::shared_ptr<db_context> owner = get_db();
  const uint64_t size = owner->file_size();
  if (size < root.file_eof) zero_fill(size, root.file_eof);
  if (size > root.file_eof) owner->truncate_file(root.file_eof);
}

void allocation_map::write_root_not_valid(root_info fields) {
  fields.amap_valid = disk::amap_not_valid;
  get_db()->write_root_info(fields);
}

void allocation_map::write_pages() {
  check_writable();
  const boost::shared_ptr<db_context> owner = get_db();
  while (!changed_pages.empty()) {
    const uint64_t k = *changed_pages.begin();
    record_longest_run(k);
    owner->write_amap_page(amap_cache.at(k));
    changed_pages.erase(changed_pages.begin());
  }
  // The index keeps what the map must know of the pages dropped here.
  if (cached_count >= cached_pages_limit) {
    amap_cache.clear();
    cached_count = 0;
  }
  for (const auto& page : pmap_pages) owner->write_pmap_page(page);
  pmap_pages.clear();
  write_fmap_pages();
  for (const auto& page : fpmap_pages) owner->write_fpmap_page(page);
  fpmap_pages.clear();
  sync_dlist();
  owner->write_dlist_page(dlist);
}

void allocation_map::record_longest_run(uint64_t k) {
  if (longest_runs.size() <= k) longest_runs.resize(k + 1, 0);
  longest_runs[k] = static_cast<uint8_t>(std::min<uint64_t>(cached_page(k).longest_free_run(), disk::fmap_longest_run));
  if (k >= geometry.amaps_before_fmaps()) fmaps_due.insert(geometry.fmap_of(k));
}

void allocation_map::write_fmap_pages() {
  while (!fmaps_due.empty()) {
    write_fmap_page(*fmaps_due.begin(), amap_count);
    fmaps_due.erase(fmaps_due.begin());
  }
}

void allocation_map::write_fmap_page(uint64_t n, uint64_t pages) {
  const boost::shared_ptr<db_context> owner = get_db();
  const uint64_t per_page = geometry.amaps_per_fmap();
  const uint64_t first = geometry.amaps_before_fmaps() + n * per_page;
  // An AMap page the file does not have yet has no free slots to tell of.
  std::vector<uint8_t> body(disk::amap_bitmap_size, 0);
  for (uint64_t i = 0; i < per_page && first + i < std::min<uint64_t>(pages, longest_runs.size()); ++i)
    body[i] = longest_runs[first + i];
  owner->write_fmap_page(boost::make_shared<fmap_page>(owner, geometry.fmap_offset(n), std::move(body)));
}

void allocation_map::commit(bool final) {
  check_writable();
  const boost::shared_ptr<db_context> owner = get_db();
  write_root_not_valid(root);
  write_pages();
  if (!final) return;
  // The map pages reach the disk before the header says that they are valid.
  owner->flush_file();
  root.amap_valid = disk::amap_valid;
  owner->write_root_info(root);
}

// ---- File growth ----

void allocation_map::zero_fill(uint64_t from, uint64_t to) {
  if (from < to) get_db()->write_zeros_to_file(from, to - from);
}

void allocation_map::complete_tail() {
  const uint64_t end = root.amap_last + geometry.period;
  if (root.file_eof >= end) return;
  zero_fill(root.file_eof, end);
  root_info extended = root;
  extended.file_eof = end;
  write_root_not_valid(extended);
  root.file_eof = end;
}

uint64_t allocation_map::periods_to_grow() const {
  return std::clamp<uint64_t>(amap_count / growth_share, 1, growth_periods_most);
}

uint64_t allocation_map::grow(uint64_t size, bool is_page) {
  const boost::shared_ptr<db_context> owner = get_db();
  for (;;) {
    const uint64_t offset = root.amap_last + geometry.period;
    // Bytes past what the last AMap page describes are nobody's to overwrite.
    if (root.file_eof > offset) throw database_corrupt("allocation map does not cover the end of the file");
    if (offset + geometry.period > geometry.max_file_size) throw std::overflow_error("file size limit reached");
    const uint64_t periods =
        std::min(periods_to_grow(), (geometry.max_file_size - offset) / geometry.period);
    std::vector<boost::shared_ptr<amap_page>> added;
    for (uint64_t i = 0; i < periods; ++i) {
      const uint64_t at = offset + i * geometry.period;
      added.push_back(owner->create_amap_page(page_ref{at, at}));
    }
    // The pages of the new ranges are written past the end the map held so far.
    const root_info before = root;
    root.amap_last = added.back()->get_page_ref().offset;
    root.file_eof = root.amap_last + geometry.period;
    try {
      grow_on_disk(added);
    } catch (...) {
      root = before;
      throw;
    }
    uint64_t taken = 0;
    for (const boost::shared_ptr<amap_page>& page : added) {
      if (taken == 0) taken = page->allocate(size, is_page);
      const uint64_t k = amap_count;
      keep_page(k, page);
      changed_pages.insert(k);
      ++amap_count;
      record_free(k);
      root.amap_free += page->free_bytes();
    }
    if (taken != 0) return taken;
  }
}

void allocation_map::grow_on_disk(const std::vector<boost::shared_ptr<amap_page>>& added) {
  const boost::shared_ptr<db_context> owner = get_db();
  const uint64_t offset = added.front()->get_page_ref().offset;
  // The maps on disk describe the last commit, not what was taken since: the grown file is that
  // file with more AMap pages, all free but for the map pages placed in their ranges.
  root_info before;
  owner->get_root_info(before);
  root_info grown = before;
  const uint32_t was_valid = grown.amap_valid;
  grown.amap_last = added.back()->get_page_ref().offset;
  grown.file_eof = grown.amap_last + geometry.period;
  for (const boost::shared_ptr<amap_page>& page : added) grown.amap_free += page->free_bytes();
  // The file grows at its end and the header moves the end in two writes: meanwhile the header
  // says the maps are not to be trusted, so that whoever finds the file cut between them rebuilds
  // the maps (a failure leaves the map in memory as it was; the next commit writes the header).
  try {
    // What was written since the last wait goes to the disk first, so that the wait between the
    // flagged header writes is for the new ranges alone: a cut seldom finds the header flagged.
    owner->flush_file();
    write_root_not_valid(grown);
    zero_fill(offset, grown.file_eof);
    for (size_t i = 0; i < added.size(); ++i) write_grown_range(added[i], amap_count + i);
    // The new ranges reach the disk before the header that names them.
    owner->flush_file();
    grown.amap_valid = was_valid;
    owner->write_root_info(grown);
  } catch (...) {
    // The header as it was, in memory and, if the disk takes it, on disk: a growth that failed
    // leaves the file as its last commit left it, but for bytes past its end that the next growth
    // writes again.
    try {
      owner->write_root_info(before);
    } catch (...) {
    }
    throw;
  }
}

void allocation_map::write_grown_range(const boost::shared_ptr<amap_page>& added, uint64_t k) {
  const boost::shared_ptr<db_context> owner = get_db();
  const uint64_t offset = added->get_page_ref().offset;
  owner->write_amap_page(added);
  for (const placed_map_page& placed : geometry.map_pages_after(offset)) {
    switch (placed.type) {
      case page_type_pmap:
        owner->write_pmap_page(boost::make_shared<pmap_page>(owner, placed.offset));
        break;
      case page_type_fmap:
        break;
      default:
        owner->write_fpmap_page(boost::make_shared<fpmap_page>(owner, placed.offset));
        break;
    }
  }
  // The FMap byte of the new page; the others stay as the last commit wrote them (longest_runs
  // changes only when the map pages are written).
  if (k >= geometry.amaps_before_fmaps()) {
    if (longest_runs.size() <= k) longest_runs.resize(k + 1, 0);
    longest_runs[k] = static_cast<uint8_t>(std::min<uint64_t>(added->longest_free_run(), disk::fmap_longest_run));
    const uint64_t n = geometry.fmap_of(k);
    fmaps_due.insert(n);
    write_fmap_page(n, k + 1);
  }
}

// ---- Room at the end ----

bool allocation_map::wholly_free(uint64_t k) const {
  if (k >= states.size() || !states[k].known) return false;
  return states[k].free + states[k].map_slots == disk::amap_slots - geometry.page_slots();
}

uint64_t allocation_map::first_free_at_end() const {
  uint64_t k = amap_count;
  while (k > 1 && wholly_free(k - 1)) --k;
  return k;
}

uint64_t allocation_map::room_at_end() const { return (amap_count - first_free_at_end()) * geometry.period; }

uint64_t allocation_map::used_end() const {
  return amap_count == 0 ? root.file_eof : geometry.amap_offset(first_free_at_end());
}

bool allocation_map::grow_room(uint64_t room, uint64_t most_end) {
  check_writable();
  ensure_valid();
  const uint64_t have = room_at_end();
  if (have >= room) return true;
  complete_tail();
  const uint64_t offset = root.amap_last + geometry.period;
  if (root.file_eof > offset) throw database_corrupt("allocation map does not cover the end of the file");
  const uint64_t limit = most_end == 0 ? geometry.max_file_size : std::min(most_end, geometry.max_file_size);
  if (offset >= limit) return true;
  const uint64_t periods =
      std::min((room - have + geometry.period - 1) / geometry.period, (limit - offset) / geometry.period);
  if (periods == 0) return true;
  const boost::shared_ptr<db_context> owner = get_db();
  try {
    zero_fill(offset, offset + periods * geometry.period);
  } catch (const io_error& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST allocation map - the file keeps no room at its end: %s\n", e.what());
    // What the refused growth took goes: the header names the end as it was.
    try {
      owner->truncate_file(offset);
    } catch (const io_error&) {
    }
    return false;
  }
  for (uint64_t i = 0; i < periods; ++i) {
    const uint64_t at = offset + i * geometry.period;
    boost::shared_ptr<amap_page> page = owner->create_amap_page(page_ref{at, at});
    const uint64_t k = amap_count;
    root.amap_free += page->free_bytes();
    keep_page(k, std::move(page));
    changed_pages.insert(k);
    ++amap_count;
    record_free(k);
    for (const placed_map_page& placed : geometry.map_pages_after(at)) {
      if (placed.type == page_type_pmap) pmap_pages.push_back(boost::make_shared<pmap_page>(owner, placed.offset));
      if (placed.type == page_type_fpmap) fpmap_pages.push_back(boost::make_shared<fpmap_page>(owner, placed.offset));
    }
  }
  root.amap_last = geometry.amap_offset(amap_count - 1);
  root.file_eof = root.amap_last + geometry.period;
  return true;
}

uint64_t allocation_map::trim_end() {
  check_writable();
  ensure_valid();
  const uint64_t kept = first_free_at_end();
  if (kept >= amap_count) return root.file_eof;
  const uint64_t end = geometry.amap_offset(kept);
  for (uint64_t k = kept; k < amap_count; ++k) {
    root.amap_free -= states[k].free * geometry.unit;
    unindex(k);
    if (k < due_at.size() && due_at[k] != 0) dlist_due[due_at[k] - 1] = no_page;
    dlist->erase_entry(k);
    changed_pages.erase(k);
    if (k < amap_cache.size() && amap_cache[k]) {
      amap_cache[k].reset();
      --cached_count;
    }
    // The FMap byte of a page the file no longer has is 0, unless the FMap page goes too.
    if (k >= geometry.amaps_before_fmaps()) {
      const uint64_t n = geometry.fmap_of(k);
      if (geometry.fmap_offset(n) < end) {
        fmaps_due.insert(n);
      } else {
        fmaps_due.erase(n);
      }
    }
  }
  hint_class = run_classes;
  states.resize(kept);
  due_at.resize(std::min<uint64_t>(due_at.size(), kept));
  amap_cache.resize(std::min<uint64_t>(amap_cache.size(), kept));
  longest_runs.resize(std::min<uint64_t>(longest_runs.size(), kept));
  const auto beyond = [end](const auto& page) { return page->get_page_ref().offset >= end; };
  std::erase_if(pmap_pages, beyond);
  std::erase_if(fpmap_pages, beyond);
  amap_count = kept;
  root.amap_last = geometry.amap_offset(kept - 1);
  root.file_eof = end;
  return end;
}

// ---- Rebuild ----

void allocation_map::rebuild() {
  const boost::shared_ptr<db_context> owner = get_db();
  root.amap_free = 0;
  root.pmap_free = 0;
  amap_cache.clear();
  cached_count = 0;
  clear_index();
  changed_pages.clear();
  pmap_pages.clear();
  fpmap_pages.clear();
  longest_runs.clear();
  fmaps_due.clear();
  // Entries of the old list may name pages that have changed or that the file does not have.
  dlist = owner->create_dlist_page();
  // An AMap page that would not lie within the file is not made (a header naming one is damaged).
  const uint64_t first_end = disk::amap_first_offset + geometry.page_size;
  if (root.file_eof >= first_end) amap_count = std::min(amap_count, (root.file_eof - first_end) / geometry.period + 1);
  extent_map extents;
  const boost::shared_ptr<nbt_page> nbt = owner->read_nbt_root();
  const boost::shared_ptr<bbt_page> bbt = owner->read_bbt_root();
  collect_trees(nbt, bbt, extents);
  const page_ref committed_nbt = owner->get_committed_nbt_ref();
  const page_ref committed_bbt = owner->get_committed_bbt_ref();
  const auto same = [](const auto& root, const page_ref& committed) {
    return root && !root->is_modified() && root->get_page_ref() == committed;
  };
  if (!same(nbt, committed_nbt) || !same(bbt, committed_bbt))
    collect_trees(owner->read_nbt_page(committed_nbt), owner->read_bbt_page(committed_bbt), extents);
  const std::map<uint64_t, uint64_t> moved_fpmaps = displaced_fpmaps(extents);
  rebuild_amap_pages(extents, moved_fpmaps);
  rebuild_map_pages(moved_fpmaps);
  commit(true);
}

namespace {

// Whether an extent of `extents` (which do not overlap) covers a byte of [offset, offset + size).
bool covered(const std::map<uint64_t, uint64_t>& extents, uint64_t offset, uint64_t size) {
  auto after = extents.lower_bound(offset + size);
  if (after == extents.begin()) return false;
  --after;
  return after->first + after->second > offset;
}

}  // namespace

std::map<uint64_t, uint64_t> allocation_map::displaced_fpmaps(const extent_map& extents) const {
  std::map<uint64_t, uint64_t> moved;
  if (amap_count == 0) return moved;
  const uint64_t end = geometry.amap_offset(amap_count - 1) + geometry.period;
  for (uint64_t at = geometry.fpmap_base; at + geometry.page_size <= end; at += geometry.fpmap_period) {
    if (!covered(extents, at, geometry.page_size)) continue;
    const uint64_t fmap_slot = at - geometry.page_size;
    bool fmap_there = false;
    for (const placed_map_page& placed : geometry.map_pages_after(at - 3 * geometry.page_size))
      fmap_there = fmap_there || placed.offset == fmap_slot;
    moved[at] = fmap_there || covered(extents, fmap_slot, geometry.page_size) ? 0 : fmap_slot;
  }
  return moved;
}

template <class K, class V>
void allocation_map::collect_pages(bt_page<K, V>& page, extent_map& extents) {
  if (page.get_address() != 0) extents.emplace(page.get_address(), geometry.page_size);
  if (page.get_level() == 0) return;
  auto& nonleaf = dynamic_cast<bt_nonleaf_page<K, V>&>(page);
  for (size_t i = 0; i < nonleaf.count(); ++i) collect_pages(*nonleaf.get_child_page(i), extents);
}

void allocation_map::collect_trees(const boost::shared_ptr<nbt_page>& nbt, const boost::shared_ptr<bbt_page>& bbt,
                                   extent_map& extents) {
  if (nbt) collect_pages(*nbt, extents);
  if (bbt) {
    collect_pages(*bbt, extents);
    collect_blocks(bbt, extents);
  }
}

void allocation_map::collect_blocks(const boost::shared_ptr<bbt_page>& bbt, extent_map& extents) {
  const boost::shared_ptr<db_context> owner = get_db();
  const auto end = make_btree_iterator(bbt, true);
  for (auto it = make_btree_iterator(bbt, false); !(it == end); ++it)
    extents.emplace(it.value().offset, owner->get_block_disk_size(it.value().stored_size));
}

void allocation_map::rebuild_amap_pages(const extent_map& extents, const std::map<uint64_t, uint64_t>& moved_fpmaps) {
  const boost::shared_ptr<db_context> owner = get_db();
  // Nothing at or before the first AMap page belongs to one.
  auto cursor = extents.upper_bound(disk::amap_first_offset);
  // Set at once, so that a header written by an intermediate commit names every AMap page.
  root.amap_last = geometry.amap_offset(amap_count - 1);
  for (uint64_t k = 0; k < amap_count; ++k) {
    const uint64_t offset = geometry.amap_offset(k);
    boost::shared_ptr<amap_page> fresh = owner->create_amap_page(page_ref{offset, offset});
    keep_page(k, fresh);
    changed_pages.insert(k);
    root.amap_free += fresh->free_bytes();
    // A displaced FPMap page's slot holds what the extents say; the page is where it was.
    for (const auto& [rule_slot, moved_to] : moved_fpmaps) {
      if (geometry.page_index_of(rule_slot) != k) continue;
      fresh->release(rule_slot, geometry.page_size);
      root.amap_free += geometry.page_size;
      if (moved_to != 0) mark_location(moved_to, geometry.page_size);
    }
    for (; cursor != extents.end() && geometry.page_index_of(cursor->first) == k; ++cursor) {
      try {
        mark_location(cursor->first, cursor->second);
      } catch (const std::invalid_argument& e) {
        // A damaged file: the extent overlaps the map pages or runs past the page's range.
        ZT_DIAGNOSTIC_ERROR("%s ERROR: PST allocation map - extent at %llu of %llu bytes not marked: %s\n",
                            static_cast<unsigned long long>(cursor->first),
                            static_cast<unsigned long long>(cursor->second), e.what());
      }
    }
    record_free(k);
    if (cached_count >= cached_pages_limit) commit(false);
  }
  if (cursor != extents.end())
    ZT_DIAGNOSTIC_ERROR("%s ERROR: PST allocation map - extents from %llu lie beyond the last AMap page\n",
                        static_cast<unsigned long long>(cursor->first));
}

void allocation_map::rebuild_map_pages(const std::map<uint64_t, uint64_t>& moved_fpmaps) {
  const boost::shared_ptr<db_context> owner = get_db();
  // Map pages go within the file and within the range that the AMap pages describe. The FMap
  // pages are due already: every AMap page was made anew.
  const uint64_t end = std::min(root.file_eof, root.amap_last + geometry.period);
  for (uint64_t k = 0; k < amap_count; ++k) {
    for (const placed_map_page& placed : geometry.map_pages_after(geometry.amap_offset(k))) {
      if (placed.offset + geometry.page_size > end) continue;
      if (placed.type == page_type_pmap) pmap_pages.push_back(boost::make_shared<pmap_page>(owner, placed.offset));
      if (placed.type != page_type_fpmap) continue;
      const auto moved = moved_fpmaps.find(placed.offset);
      const uint64_t at = moved == moved_fpmaps.end() ? placed.offset : moved->second;
      if (at != 0) fpmap_pages.push_back(boost::make_shared<fpmap_page>(owner, at));
    }
    if (pmap_pages.size() >= cached_pages_limit) commit(false);
  }
}

}  // namespace pstcore
