/*
 * Moves blocks between the two locked holders until a read gives 0; the flush and the byte total
 * then decide the result.
 */
#include "Common/CommonLib/ZTDataCopy.h"

bool CopyDataWithProgress(ZTDataLock<ZTDataStreamIn>& source, ZTDataLock<ZTDataStreamOut>& destination,
                          std::function<bool(size_t)>& progress) {
  if (!source || !destination) return false;
  unsigned char block[4096];
  uint64_t total = 0;
  for (size_t got; (got = source.Read(block, sizeof block)) != 0;) {
    if (destination.Write(block, got) < got) return false;
    // Runs after the write, so progress counts only delivered bytes.
    if (progress && progress(got)) return false;
    total += got;
  }
  if (!destination.Flush()) return false;
  const uint64_t size = source.GetSize();
  if (size == 0 || size == kUnknownDataSize) return true;
  return total == size;
}
