// The GMime filter that undoes a part's transfer encoding. Base64 and uuencode are decoded by
// Base64Decoder and UUDecoder (TextCodecs.h), which keep what GMime's own decoders lose: the last
// one or two bytes of base64 written without its "=" padding, and every line of uuencode after the
// first whose trailing blanks were stripped in transit. Quoted-printable is GMime's.
#pragma once

#include <gmime/gmime.h>

namespace ZentrelMIMEEngineCommon {

// A new decoding filter for the encoding (base64, quoted-printable or uuencode); the caller owns
// the reference. NULL for any other encoding, which needs no decoding.
GMimeFilter* NewTransferDecodeFilter(GMimeContentEncoding encoding);

}  // namespace ZentrelMIMEEngineCommon
