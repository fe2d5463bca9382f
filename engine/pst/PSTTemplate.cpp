#include "engine/pst/PSTTemplate.h"

#include <zstd.h>

#include <boost/make_shared.hpp>
#include <stdexcept>

// The template generator gives the store this fixed key, so that every build makes the same bytes.
boost::shared_ptr<ZTContainerData<ZTFixedBytes>> MakeTemplateContainer() {
  // The bytes are constant data of the program: a pointer that owns nothing. Nothing writes
  // through this object; it is only read.
  boost::shared_ptr<ZTFixedBytes> bytes(const_cast<ZTFixedBytes*>(&kEmptyPstTemplate), [](ZTFixedBytes*) {});
  return boost::make_shared<ZTContainerData<ZTFixedBytes>>(bytes);
}

boost::shared_ptr<ZStdDecompressionFilter> MakeTemplateDecompressor(boost::shared_ptr<ZTDataStreamIn> upstream,
                                                                    uint64_t sizeHint) {
  return boost::make_shared<ZStdDecompressionFilter>(std::move(upstream), sizeHint);
}

ExpandedTemplate ExpandTemplate() {
  const unsigned long long size = ZSTD_getFrameContentSize(kEmptyPstTemplate.data(), kEmptyPstTemplateFrameSize);
  if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
    throw std::runtime_error("the PST template does not say its size");
  }
  ExpandedTemplate expanded{std::unique_ptr<unsigned char[]>(new unsigned char[size]), static_cast<size_t>(size)};
  const size_t got =
      ZSTD_decompress(expanded.bytes.get(), expanded.size, kEmptyPstTemplate.data(), kEmptyPstTemplateFrameSize);
  if (ZSTD_isError(got) || got != expanded.size) throw std::runtime_error("the PST template does not expand");
  return expanded;
}
