// Fuzz target of the compressed-RTF reader: the input is a stream as a PST holds it. It is read
// as it is, and once more with COMPSIZE and the CRC made to match, so that the decoder and the
// picture search see every input. Only CompressedRTFError may leave the reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/converters/CompressedRTF.h"
#include "engine/converters/testing/CompressedRTFStreams.h"

namespace {

void Read(const std::vector<unsigned char>& stream) {
  using namespace ZentrelMIMEEngineCommon;
  std::vector<unsigned char> rtf;
  std::vector<RTFPicture> pictures;
  try {
    DecompressRTF(stream, rtf, pictures);
  } catch (const CompressedRTFError&) {
    return;
  }
  std::vector<unsigned char> out;
  std::vector<RTFPictureAttachment> attachments;
  MakeRTFAttachmentPlaceholders(rtf, pictures, out, attachments);
  for (const RTFPictureAttachment& attachment : attachments) {
    if (attachment.hexText) DecodeRTFHexData(attachment.data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> stream(data, data + size);
  Read(stream);
  converters_testing::FixCompressedRTFHeader(stream);
  Read(stream);
  return 0;
}
