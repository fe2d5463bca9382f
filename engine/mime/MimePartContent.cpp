#include "engine/mime/MimePartContent.h"

#include <atomic>
#include <boost/algorithm/string/predicate.hpp>
#include <cstring>
#include <memory>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// The code page of text that declares no charset, or one that cannot be converted, and is not
// UTF-8: the usual charset of mail that omits its label.
constexpr int kUndeclaredTextCodePage = 1252;

// Every LF that does not follow a CR gets one, as GMime's unix-to-DOS filter gives it (a lone CR
// stays as it is, nothing is added at the end); in one pass over the text.
std::string UnixToDOS(const std::string& text) {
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

// The content of the part with its transfer encoding undone, in `out`. Base64 and
// quoted-printable bytes are read whole and decoded in one step of GMime's decoder, which gives
// what its filter gives in pieces; other content is read through the decoded stream.
template <class Bytes>
void ReadDecodedContent(GMimePart* part, Bytes& out) {
  out.clear();
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* stream = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding != GMIME_CONTENT_ENCODING_BASE64 && encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
    GObjectHandle<GMimeStream> decoded = AdoptGObject(GetDecodedContentStream(part));
    if (decoded) AppendStream(decoded.get(), out);
    g_mime_stream_reset(stream);
    return;
  }
  g_mime_stream_reset(stream);
  std::string encoded;
  AppendStream(stream, encoded);
  g_mime_stream_reset(stream);
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  out.resize(g_mime_encoding_outlen(&state, encoded.size()));
  auto* decoded = reinterpret_cast<char*>(out.data());
  size_t length = g_mime_encoding_step(&state, encoded.data(), encoded.size(), decoded);
  length += g_mime_encoding_flush(&state, "", 0, decoded + length);
  out.resize(length);
}

}  // namespace

std::string UndeclaredTextToUTF8(std::string text) {
  if (ZentrelStringUtilities::IsValidUTF8(text.data(), text.size())) return text;
  const std::u16string units = ZentrelStringUtilities::MultiBytesToUTF16LEBytes(
      text.data(), text.size(), ZentrelStringUtilities::GetTextEncoding(kUndeclaredTextCodePage));
  return ZentrelStringUtilities::UTF16LEBytesToUTF8(units.data(), units.size() * 2);
}

GMimeStream* GetDecodedContentStream(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return nullptr;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return nullptr;
  g_mime_stream_reset(stream);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
    GMimeStream* filtered = g_mime_stream_filter_new(stream);
    GObjectHandle<GMimeFilter> decoder = AdoptGObject(g_mime_filter_basic_new(encoding, FALSE));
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

}  // namespace

size_t LargePartBytes() { return largePartBytes.load(std::memory_order_relaxed); }

void SetLargePartBytes(size_t bytes) { largePartBytes.store(bytes, std::memory_order_relaxed); }

bool IsLargePart(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* stream = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return false;
  const gint64 length = g_mime_stream_length(stream);
  return length > 0 && static_cast<uint64_t>(length) > LargePartBytes();
}

void ReadDecodedContentInPieces(GMimePart* part, const std::function<void(const unsigned char*, size_t)>& sink) {
  GObjectHandle<GMimeStream> decoded = AdoptGObject(GetDecodedContentStream(part));
  if (!decoded) return;
  std::vector<unsigned char> piece(kDecodedPieceBytes);
  for (ssize_t got; (got = g_mime_stream_read(decoded.get(), reinterpret_cast<char*>(piece.data()), piece.size())) > 0;)
    sink(piece.data(), static_cast<size_t>(got));
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (GMimeStream* stream = content == nullptr ? nullptr : g_mime_data_wrapper_get_stream(content))
    g_mime_stream_reset(stream);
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

  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  const bool utf8 = charset != nullptr && boost::algorithm::iequals(charset, "UTF-8");
  GObjectHandle<GMimeFilter> charsetFilter;
  if (charset != nullptr && !utf8) charsetFilter = AdoptGObject(g_mime_filter_charset_new(charset, "UTF-8"));
  // Text in a charset GMime converts goes through the converting filter chain; UTF-8 text, and
  // text without a charset GMime knows (checked below), is read in one pass.
  if (charsetFilter) {
    GObjectHandle<GMimeStream> stream = AdoptGObject(GetDecodedContentStream(part));
    if (!stream) return {};
    // The transfer decoder's filter stream is ours to extend; the content's own stream is not.
    if (stream.get() == g_mime_data_wrapper_get_stream(content)) {
      stream = AdoptGObject(g_mime_stream_filter_new(stream.get()));
    }
    auto* chain = GMIME_STREAM_FILTER(stream.get());
    g_mime_stream_filter_add(chain, charsetFilter.get());
    GObjectHandle<GMimeFilter> lineEndFilter;
    if (crlf) {
      lineEndFilter = AdoptGObject(g_mime_filter_unix2dos_new(FALSE));
      g_mime_stream_filter_add(chain, lineEndFilter.get());
    }
    std::string text;
    AppendStream(stream.get(), text);
    return text;
  }

  std::string text;
  GetDecodedContent(part, text);
  // Line ends are turned only once the text is UTF-8.
  if (!utf8) text = UndeclaredTextToUTF8(std::move(text));
  return crlf ? UnixToDOS(text) : text;
}

}  // namespace ZentrelMIMEEngineCommon
