#include "engine/pst/PSTAssetStore.h"

#include <boost/make_shared.hpp>

#include "Common/CommonLib/ZTFileData.h"
#include "engine/pst/PSTTemplate.h"

void PSTAssetStore::CreateFromTemplate(const std::string& path) {
  ZTDataLock<ZTDataStreamIn> source(MakeTemplateDecompressor(MakeTemplateContainer(), kUnknownDataSize));
  // Mode 1: read-write with a shared lock; the file is created by the first write. A file that
  // cannot be opened takes no bytes, and the copy still runs to the end of the frame.
  ZTDataLock<ZTDataWritable> target(boost::make_shared<ZTFileData>(path, 1));
  unsigned char buffer[4096];
  for (size_t got; (got = source.Read(buffer, sizeof buffer)) != 0;) target.Write(buffer, got);
}
