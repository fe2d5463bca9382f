#include "pst/ndb/crc.h"

#include <zlib.h>

namespace pstcore {

uint32_t compute_crc(const void* bytes, size_t length) {
  if (length == 0) return 0;  // zlib answers its own start value for an empty buffer
  // zlib's CRC-32 inverts the running value on the way in and on the way out; starting it from
  // all ones and inverting its result leaves the bare table CRC from 0 that the format uses.
  const uLong crc = crc32_z(0xFFFFFFFFul, static_cast<const Bytef*>(bytes), length);
  return static_cast<uint32_t>(crc) ^ 0xFFFFFFFFu;
}

}  // namespace pstcore
