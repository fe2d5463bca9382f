// The CRC-32 of PST headers, pages and blocks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pstcore {

// The CRC-32 of the reflected polynomial 0xEDB88320 with start value 0 and no final inversion,
// as the PST format computes it.
uint32_t compute_crc(const void* bytes, size_t length);

}  // namespace pstcore
