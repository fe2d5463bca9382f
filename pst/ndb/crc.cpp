#include "pst/ndb/crc.h"

#include <libdeflate.h>

namespace pstcore {

uint32_t compute_crc(const void* bytes, size_t length) {
  if (length == 0) return 0;
  // libdeflate's CRC-32 (the same function as zlib's, folded with carry-less multiplication where
  // the processor has it) inverts the running value on the way in and on the way out; starting it
  // from all ones and inverting its result leaves the bare table CRC from 0 that the format uses.
  return libdeflate_crc32(0xFFFFFFFFu, bytes, length) ^ 0xFFFFFFFFu;
}

}  // namespace pstcore
