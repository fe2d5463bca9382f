#include "engine/mime/MimePartContent.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "Common/CommonLib/CharsetDetection.h"
#include "Common/CommonLib/ItemProgress.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/TextCodecs.h"
#include "engine/mime/GMimeHandle.h"
#include "engine/mime/TransferDecodeFilter.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// Reads what remains of the stream into `out`, appended, with room made once for the length the
// stream tells.
template <class Bytes>
void AppendStream(GMimeStream* stream, Bytes& out) {
  const gint64 length = g_mime_stream_length(stream);
  if (length > 0) out.reserve(out.size() + static_cast<size_t>(length));
  char block[16384];
  for (ssize_t got; (got = g_mime_stream_read(stream, block, sizeof block)) > 0;) {
    out.insert(out.end(), block, block + got);
  }
}

// The pieces in which a large part's content is decoded.
constexpr size_t kDecodedPieceBytes = 256 * 1024;

// The key under which KeepDecodedContent keeps a part's decoded content with the part.
constexpr char kKeptContentKey[] = "mailconv-decoded-content";

// `encoded` with the transfer encoding undone, in `out`, in one step of the decoder that the
// decoding filter runs in pieces.
template <class Bytes>
void DecodeWhole(GMimeContentEncoding encoding, const std::string& encoded, Bytes& out) {
  const auto* text = reinterpret_cast<const unsigned char*>(encoded.data());
  const auto decode = [&](auto decoder) {
    out.resize(decoder.MaxDecodedSize(encoded.size()));
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    size_t length = decoder.Step(text, encoded.size(), bytes);
    length += decoder.Finish(bytes + length);
    out.resize(length);
  };
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_BASE64:
      decode(Base64Decoder());
      return;
    case GMIME_CONTENT_ENCODING_UUENCODE:
      decode(UUDecoder());
      return;
    default: {
      GMimeEncoding state;
      g_mime_encoding_init_decode(&state, encoding);
      out.resize(g_mime_encoding_outlen(&state, encoded.size()));
      auto* decoded = reinterpret_cast<char*>(out.data());
      size_t length = g_mime_encoding_step(&state, encoded.data(), encoded.size(), decoded);
      length += g_mime_encoding_flush(&state, "", 0, decoded + length);
      out.resize(length);
    }
  }
}

bool IsTransferEncoded(GMimeContentEncoding encoding) {
  return encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
         encoding == GMIME_CONTENT_ENCODING_UUENCODE;
}

// The content of the part with its transfer encoding undone, in `out`. Encoded content is read
// whole and decoded in one step, which gives what the decoding filter gives in pieces; other
// content is read through the decoded stream.
template <class Bytes>
void ReadDecodedContent(GMimePart* part, Bytes& out) {
  out.clear();
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* stream = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (!IsTransferEncoded(encoding)) {
    GObjectHandle<GMimeStream> decoded = AdoptGObject(GetDecodedContentStream(part));
    if (decoded) AppendStream(decoded.get(), out);
    g_mime_stream_reset(stream);
    return;
  }
  g_mime_stream_reset(stream);
  std::string encoded;
  AppendStream(stream, encoded);
  g_mime_stream_reset(stream);
  DecodeWhole(encoding, encoded, out);
}

}  // namespace

// Every LF that does not follow a CR gets one, as GMime's unix-to-DOS filter gives it (a lone CR
// stays as it is, nothing is added at the end); in one pass over the text.
std::string WithCRLF(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  std::string dos;
  dos.reserve(text.size() + text.size() / 32 + 16);
  const char* copied = begin;
  for (const char* lf; (lf = static_cast<const char*>(std::memchr(copied, '\n', end - copied))) != nullptr;) {
    dos.append(copied, lf);
    if (lf == begin || lf[-1] != '\r') dos += '\r';
    dos += '\n';
    copied = lf + 1;
  }
  dos.append(copied, end);
  return dos;
}

std::string UndeclaredTextToUTF8(std::string text) {
  return ZentrelStringUtilities::TextToUTF8(std::move(text), std::string());
}

GMimeStream* GetDecodedContentStream(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return nullptr;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return nullptr;
  g_mime_stream_reset(stream);
  if (IsTransferEncoded(encoding)) {
    GMimeStream* filtered = g_mime_stream_filter_new(stream);
    GObjectHandle<GMimeFilter> decoder = AdoptGObject(NewTransferDecodeFilter(encoding));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), decoder.get());
    return filtered;
  }
  g_object_ref(stream);
  return stream;
}

void GetDecodedContent(GMimePart* part, std::string& out) { ReadDecodedContent(part, out); }

void GetDecodedContent(GMimePart* part, std::vector<unsigned char>& out) {
  if (auto* kept = static_cast<std::vector<unsigned char>*>(g_object_steal_data(G_OBJECT(part), kKeptContentKey))) {
    out = std::move(*kept);
    delete kept;
    return;
  }
  ReadDecodedContent(part, out);
}

namespace {

std::atomic<size_t> largePartBytes{kDefaultLargePartBytes};
std::atomic<size_t> largeBodyBytes{kDefaultLargeBodyBytes};

}  // namespace

size_t LargePartBytes() { return largePartBytes.load(std::memory_order_relaxed); }

void SetLargePartBytes(size_t bytes) { largePartBytes.store(bytes, std::memory_order_relaxed); }

size_t LargeBodyBytes() { return largeBodyBytes.load(std::memory_order_relaxed); }

void SetLargeBodyBytes(size_t bytes) { largeBodyBytes.store(bytes, std::memory_order_relaxed); }

uint64_t StoredContentBytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* stream = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return 0;
  const gint64 length = g_mime_stream_length(stream);
  return length > 0 ? static_cast<uint64_t>(length) : 0;
}

bool IsLargePart(GMimePart* part) { return StoredContentBytes(part) > LargePartBytes(); }

void ReadDecodedContentInPieces(GMimePart* part, const std::function<void(const unsigned char*, size_t)>& sink) {
  GObjectHandle<GMimeStream> decoded = AdoptGObject(GetDecodedContentStream(part));
  if (!decoded) return;
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* stream = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
  // The content is a window onto the message's text: where it has been read to in the text, of the
  // text's length, is how far the writing of the message has come.
  GMimeStream* text = stream;
  while (text != nullptr && text->super_stream != nullptr) text = text->super_stream;
  const gint64 textLength = text == nullptr ? -1 : g_mime_stream_length(text);
  const bool reported = ZentrelCommon::ItemProgress::Current() != nullptr &&
                        textLength >= static_cast<gint64>(ZentrelCommon::ItemProgress::kReportedBytes);
  gint64 reportAt = 0;
  std::vector<unsigned char> piece(kDecodedPieceBytes);
  for (ssize_t got;
       (got = g_mime_stream_read(decoded.get(), reinterpret_cast<char*>(piece.data()), piece.size())) > 0;) {
    sink(piece.data(), static_cast<size_t>(got));
    if (reported) {
      const gint64 at = g_mime_stream_tell(stream);
      if (at >= reportAt) {
        reportAt = at + static_cast<gint64>(ZentrelCommon::ItemProgress::kReportStepBytes);
        ZentrelCommon::ItemProgress::Report(ZentrelCommon::ItemProgress::Phase::kWrite, static_cast<uint64_t>(at),
                                            static_cast<uint64_t>(textLength));
      }
    }
  }
  if (stream != nullptr) g_mime_stream_reset(stream);
}

size_t KeepDecodedContent(GMimePart* part) {
  if (IsLargePart(part)) return 0;
  auto kept = std::make_unique<std::vector<unsigned char>>();
  ReadDecodedContent(part, *kept);
  const size_t size = kept->size();
  g_object_set_data_full(G_OBJECT(part), kKeptContentKey, kept.release(),
                         [](gpointer bytes) { delete static_cast<std::vector<unsigned char>*>(bytes); });
  return size;
}

std::string GetDecodedPartText(GMimePart* part, bool crlf) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr || g_mime_data_wrapper_get_stream(content) == nullptr) return {};

  std::string text;
  GetDecodedContent(part, text);
  const char* label = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  const std::string charset = label != nullptr ? label : "";
  const bool utf8 = ZentrelStringUtilities::EqualsIgnoringASCIICase(charset, "UTF-8");
  // Text well-formed in a charset GMime converts goes through GMime's converter; UTF-8 text, text
  // in a charset only ICU knows by that name (aliases such as "unicode-1-1-utf-7", which Exchange
  // writes), text without a charset either knows, and text whose bytes are not in the charset it
  // names (checked where ICU knows that charset) are read without losing a byte (TextToUTF8, which
  // converts what is well-formed in the charset named).
  GObjectHandle<GMimeFilter> charsetFilter;
  if (!charset.empty() && !utf8 &&
      (ZentrelStringUtilities::IsValidInCharset(text.data(), text.size(), charset) ||
       !ZentrelStringUtilities::IsKnownCharset(charset))) {
    charsetFilter = AdoptGObject(g_mime_filter_charset_new(charset.c_str(), "UTF-8"));
  }
  if (charsetFilter) {
    GObjectHandle<GMimeStream> source = AdoptGObject(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_filter_new(source.get()));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(stream.get()), charsetFilter.get());
    std::string converted;
    AppendStream(stream.get(), converted);
    text = std::move(converted);
  } else {
    text = ZentrelStringUtilities::TextToUTF8(std::move(text), charset);
  }
  // Line ends are turned only once the text is UTF-8.
  return crlf ? WithCRLF(text) : text;
}

}  // namespace ZentrelMIMEEngineCommon
