// Test support: the answer the PST library gives to damaged or unexpected input, as exceptions.h
// documents it: an exception of its own (pst_error: database_corrupt and its kinds, key_not_found
// of any key, ...). A sweep over damaged bytes takes these as a clean refusal. Anything else is a
// fault of the reader and fails the test: a standard exception (std::out_of_range from a
// container, std::length_error, std::bad_alloc for a size believed that the file cannot back,
// std::bad_cast, std::bad_variant_access), an exception of no standard kind.
#pragma once

#include "pst/ndb/exceptions.h"

namespace pst_testing {

// Runs `read`; answers whether it refused with one of the library's own exceptions (false when it
// returned). Any other exception passes through.
template <class Read>
bool RefusedCleanly(Read&& read) {
  try {
    read();
    return false;
  } catch (const pstcore::pst_error&) {
  }
  return true;
}

}  // namespace pst_testing
