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
#include "pst/messaging/name_id_map.h"

// The frame, followed by zero bytes up to the array's fixed size; nothing reads past the frame.
extern const ZTFixedBytes kEmptyPstTemplate;
// The bytes of the frame itself.
extern const size_t kEmptyPstTemplateFrameSize;

// The record key of the template's message store: every new file from it is given a record key of
// its own in its place (PSTAssetStore::Open).
inline constexpr const std::array<uint8_t, 16>& kEmptyPstRecordKey = EmptyPstTemplate::kStoreRecordKey;

// What tells this application's own output files from other PST files: a named property of the
// message store in a property set of this application's own, {5B1C8A4E-2F0D-4C6B-9E3A-7D41C2B8F906}
// with LID 1, PT_LONG 1, given to every new file.
inline constexpr pstcore::guid kOwnFileMarkSet{
    {0x4E, 0x8A, 0x1C, 0x5B, 0x0D, 0x2F, 0x6B, 0x4C, 0x9E, 0x3A, 0x7D, 0x41, 0xC2, 0xB8, 0xF9, 0x06}};
inline constexpr uint32_t kOwnFileMarkLid = 1;

// A read-only data object over the template bytes, at position 0. It does not own the bytes.
boost::shared_ptr<ZTContainerData<ZTFixedBytes>> MakeTemplateContainer();

// A decompressor that expands the frame read from `upstream`; `sizeHint` is what it reports as
// its size. Throws as ZStdDecompressionFilter's constructor does.
boost::shared_ptr<ZStdDecompressionFilter> MakeTemplateDecompressor(boost::shared_ptr<ZTDataStreamIn> upstream,
                                                                    uint64_t sizeHint);
