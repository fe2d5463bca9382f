#include "engine/mime/MimePartContent.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/make_shared.hpp>

#include "Common/CommonLib/GMimeStreamZTData.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// The code page of text that declares no charset, or one that cannot be converted, and is not
// UTF-8: the usual charset of mail that omits its label.
constexpr int kUndeclaredTextCodePage = 1252;

// Copies the whole stream into a string through a data object over it.
std::string ReadWholeStream(GMimeStream* stream) {
  auto text = boost::make_shared<std::string>();
  GObjectHandle<GMimeStream> sink = AdoptGObject(g_mime_stream_ztdata_new(boost::make_shared<ZTStringData>(text)));
  g_mime_stream_write_to_stream(stream, sink.get());
  return std::move(*text);
}

// Text whose charset is not known: kept when it is UTF-8 already, else read in the fallback
// code page.
std::string UndeclaredTextToUTF8(std::string text) {
  if (ZentrelStringUtilities::IsValidUTF8(text.data(), text.size())) return text;
  const std::u16string units = ZentrelStringUtilities::MultiBytesToUTF16LEBytes(
      text.data(), text.size(), ZentrelStringUtilities::GetTextEncoding(kUndeclaredTextCodePage));
  return ZentrelStringUtilities::UTF16LEBytesToUTF8(units.data(), units.size() * 2);
}

// Runs the whole text through GMime's unix-to-DOS filter in one step.
std::string UnixToDOS(const std::string& text) {
  if (text.empty()) return text;
  GObjectHandle<GMimeFilter> filter = AdoptGObject(g_mime_filter_unix2dos_new(FALSE));
  char* out = nullptr;
  size_t outLength = 0;
  size_t outPrespace = 0;
  g_mime_filter_complete(filter.get(), const_cast<char*>(text.data()), text.size(), 0, &out, &outLength, &outPrespace);
  return std::string(out, outLength);
}

}  // namespace

GMimeStream* GetDecodedContentStream(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return nullptr;
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return nullptr;
  g_mime_stream_reset(stream);
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_BASE64:
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE: {
      GMimeStream* filtered = g_mime_stream_filter_new(stream);
      GObjectHandle<GMimeFilter> decoder = AdoptGObject(g_mime_filter_basic_new(encoding, FALSE));
      g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered), decoder.get());
      return filtered;
    }
    default:
      g_object_ref(stream);
      return stream;
  }
}

std::string GetDecodedPartText(GMimePart* part, bool crlf) {
  GObjectHandle<GMimeStream> stream = AdoptGObject(GetDecodedContentStream(part));
  if (!stream) return {};

  GObjectHandle<GMimeFilter> charsetFilter;
  bool charsetKnown = false;
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  if (charset != nullptr && boost::algorithm::iequals(charset, "UTF-8")) {
    charsetKnown = true;
  } else if (charset != nullptr) {
    charsetFilter = AdoptGObject(g_mime_filter_charset_new(charset, "UTF-8"));
    charsetKnown = static_cast<bool>(charsetFilter);
  }

  // Line ends are turned only once the text is UTF-8: in the filter chain when the charset is
  // known, else after the whole text was checked.
  GObjectHandle<GMimeFilter> lineEndFilter;
  if (crlf && charsetKnown) lineEndFilter = AdoptGObject(g_mime_filter_unix2dos_new(FALSE));

  if (charsetFilter || lineEndFilter) {
    // The transfer decoder's filter stream is ours to extend; the content's own stream is not.
    const bool ownFilterStream = stream.get() != g_mime_data_wrapper_get_stream(g_mime_part_get_content(part));
    if (!ownFilterStream) stream = AdoptGObject(g_mime_stream_filter_new(stream.get()));
    auto* chain = GMIME_STREAM_FILTER(stream.get());
    if (charsetFilter) g_mime_stream_filter_add(chain, charsetFilter.get());
    if (lineEndFilter) g_mime_stream_filter_add(chain, lineEndFilter.get());
  }

  std::string text = ReadWholeStream(stream.get());
  if (charsetKnown) return text;
  text = UndeclaredTextToUTF8(std::move(text));
  return crlf ? UnixToDOS(text) : text;
}

}  // namespace ZentrelMIMEEngineCommon
