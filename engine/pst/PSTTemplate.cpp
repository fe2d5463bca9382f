#include "engine/pst/PSTTemplate.h"

#include <boost/make_shared.hpp>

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
