// Test support: reads a stream to its end through a lock, in pieces of a given size.
#pragma once

#include <string>
#include <vector>

#include "Common/CommonLib/ZTContainerData.h"

inline std::string ReadToEnd(const boost::shared_ptr<ZTDataStreamIn>& stream, size_t piece) {
  ZTDataLock<ZTDataStreamIn> holder(stream);
  std::string text;
  std::vector<char> buffer(piece);
  for (size_t got; (got = holder.Read(buffer.data(), piece)) != 0;) text.append(buffer.data(), got);
  return text;
}

inline boost::shared_ptr<ZTStringData> StringData(std::string text) {
  return boost::make_shared<ZTStringData>(boost::make_shared<std::string>(std::move(text)));
}
