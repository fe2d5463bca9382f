// Compressed RTF bodies (CompressedRTFFormat.h describes the stream): checked, expanded, and the
// picture groups of the RTF found on the way.
#pragma once

#include <stdexcept>
#include <vector>

#include "engine/converters/RTFPictures.h"

namespace ZentrelMIMEEngineCommon {

// A compressed-RTF stream that cannot be read; what() is one of the texts below.
class CompressedRTFError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr char kCompressedRTFInvalidHeader[] = "Invalid compressed-RTF header";
inline constexpr char kCompressedRTFSizeMismatch[] = "compressed-RTF data size mismatch";
inline constexpr char kCompressedRTFCRCFailed[] = "compressed-RTF CRC32 failed";

// Replaces the content of `rtf` by the RTF of the stream and appends the pictures found in it
// to `pictures`.
// - Shorter than the header: "Invalid compressed-RTF header". COMPSIZE other than the stream's
//   length minus 4: "compressed-RTF data size mismatch".
// - Uncompressed data ("MELA") is the RTF as it is; its CRC field is not read, since the format
//   has writers store 0 there. No picture is searched for.
// - Any other stream must carry the CRC of its data: "compressed-RTF CRC32 failed" otherwise.
// - LZFu data: a RAWSIZE that the data cannot give, or data that ends before RAWSIZE bytes exist,
//   is "compressed-RTF data size mismatch"; nothing is allocated before RAWSIZE is checked.
//   Decoding stops as soon as RAWSIZE bytes exist; a reference that would pass that end copies
//   only up to it. The RTF is exactly RAWSIZE bytes.
// - Any other COMPTYPE leaves `rtf` and `pictures` as they were.
// Throws CompressedRTFError, leaving `rtf` and `pictures` as they were, and std::bad_alloc.
void DecompressRTF(const std::vector<unsigned char>& compressed, std::vector<unsigned char>& rtf,
                   std::vector<RTFPicture>& pictures);

}  // namespace ZentrelMIMEEngineCommon
