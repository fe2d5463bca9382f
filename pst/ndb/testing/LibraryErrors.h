// Test support: the exceptions with which the PST library refuses damaged or unexpected input, as
// its headers document them: database_corrupt and its kinds, key_not_found of a node, block,
// heap or property id, and the standard runtime and logic errors (out_of_range, length_error,
// invalid_argument, ...). A sweep over damaged bytes takes these as a clean answer. Anything
// else is a fault of the reader and fails the test: std::bad_alloc (a size believed that the
// file cannot back), std::bad_cast or std::bad_variant_access, an exception of no standard kind.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "pst/ndb/exceptions.h"

namespace pst_testing {

// Runs `read`; answers whether it refused with one of the library's documented exceptions
// (false when it returned). Any other exception passes through.
template <class Read>
bool RefusedCleanly(Read&& read) {
  try {
    read();
    return false;
  } catch (const pstcore::database_corrupt&) {
  } catch (const pstcore::key_not_found<uint16_t>&) {
  } catch (const pstcore::key_not_found<uint32_t>&) {
  } catch (const pstcore::key_not_found<uint64_t>&) {
  } catch (const std::runtime_error&) {
  } catch (const std::logic_error&) {
  }
  return true;
}

}  // namespace pst_testing
