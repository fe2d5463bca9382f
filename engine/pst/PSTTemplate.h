// The empty Unicode PST that every output file starts from, carried in the application as one
// zstd frame (built by engine/pst/template), and the data objects that read it.
#pragma once

#include <array>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>

#include "Common/CommonLib/ZStdDecompressionFilter.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "engine/pst/template/EmptyPstGenerator.h"

// The frame, followed by zero bytes up to the array's fixed size; nothing reads past the frame.
extern const ZTFixedBytes kEmptyPstTemplate;
// The bytes of the frame itself.
extern const size_t kEmptyPstTemplateFrameSize;

// The record key of the template's message store, which tells this application's own output
// files from other PST files.
inline constexpr const std::array<uint8_t, 16>& kEmptyPstRecordKey = EmptyPstTemplate::kStoreRecordKey;

// A read-only data object over the template bytes, at position 0. It does not own the bytes.
boost::shared_ptr<ZTContainerData<ZTFixedBytes>> MakeTemplateContainer();

// A decompressor that expands the frame read from `upstream`; `sizeHint` is what it reports as
// its size. Throws as ZStdDecompressionFilter's constructor does.
boost::shared_ptr<ZStdDecompressionFilter> MakeTemplateDecompressor(boost::shared_ptr<ZTDataStreamIn> upstream,
                                                                    uint64_t sizeHint);
