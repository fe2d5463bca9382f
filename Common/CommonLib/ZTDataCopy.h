// Bulk copy between two locked data objects.
#pragma once

#include <functional>

#include "Common/CommonLib/ZTData.h"

// Copies `source` to its end into `destination` in blocks of 4096 bytes, then flushes. The
// caller holds both objects locked through the holders. `progress`, when set, is called with each
// block's byte count and cancels the copy by returning true. Returns true when everything was
// copied, flushed and (for a source that knows its size) the total matches that size; false on an
// empty holder, a short write, a cancel or a failed flush. What was written before stays written.
bool CopyDataWithProgress(ZTDataLock<ZTDataStreamIn>& source, ZTDataLock<ZTDataStreamOut>& destination,
                          std::function<bool(size_t)>& progress);
