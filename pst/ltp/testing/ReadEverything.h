// Fuzz support: every property of a property object and every cell of a table read through each
// of their readers. A read that fails with one of the library's own errors (LibraryErrors.h) has
// given its answer; any other exception, running out of memory included, is a failure of the
// reader and is passed on.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "pst/ltp/property_bag.h"
#include "pst/ltp/table.h"
#include "pst/ndb/testing/LibraryErrors.h"

namespace pst_testing {

// Runs `read`, taking a documented refusal as its answer.
template <class Read>
void Attempt(Read&& read) {
  RefusedCleanly(read);
}

// Reads each property in every form the interface offers.
inline void ReadProperties(pstcore::const_property_object& object) {
  std::vector<pstcore::prop_tag> tags;
  Attempt([&] { tags = object.get_prop_list(); });
  for (const pstcore::prop_tag tag : tags) {
    Attempt([&] { object.get_prop_type(tag); });
    Attempt([&] { object.prop_exists(tag); });
    Attempt([&] { object.size(tag); });
    Attempt([&] { object.get_value_1(tag); });
    Attempt([&] { object.get_value_2(tag); });
    Attempt([&] { object.get_value_4(tag); });
    Attempt([&] { object.get_value_8(tag); });
    Attempt([&] { object.get_value_variable(tag); });
    Attempt([&] { pstcore::const_property_object::read_prop_wstring(object, tag); });
    Attempt([&] { pstcore::const_property_object::read_prop_time_t(object, tag); });
    Attempt([&] {
      pstcore::prop_stream stream(object.open_prop_stream(tag));
      char block[4096];
      while (stream.read(block, sizeof block) || stream.gcount() > 0) {
      }
    });
  }
}

// Reads the table's layout and the cells of its first `max_rows` rows.
inline void ReadTable(const boost::shared_ptr<pstcore::table_impl>& table, uint64_t max_rows = 2000) {
  if (!table) return;
  uint64_t rows = 0;
  Attempt([&] { rows = table->size(); });
  Attempt([&] { table->get_prop_list(); });
  for (uint64_t row = 0; row < std::min(rows, max_rows); ++row) {
    Attempt([&] { table->get_row_id(row); });
    pstcore::const_table_row cells(row, table);
    ReadProperties(cells);
  }
}

}  // namespace pst_testing
