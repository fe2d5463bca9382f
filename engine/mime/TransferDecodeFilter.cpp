/*
 * Decodes base64 and uuencoded content as a GMime stream filter that takes its input piece by
 * piece. NewTransferDecodeFilter chooses the decoder; GMime then calls in through the class's
 * function table, where step and completion share one routine. The decoder belongs to the filter,
 * so its state carries over from one piece to the next until a reset.
 */
#include "engine/mime/TransferDecodeFilter.h"

#include <variant>

#include "Common/CommonLib/TextCodecs.h"

namespace {

using Decoder = std::variant<Base64Decoder, UUDecoder>;

}  // namespace

// GObject allocates this struct and runs no C++ constructor or destructor on it, hence the plain
// pointer; the parent has to stay the first member for the casts between the two types to hold.
struct MailconvDecodeFilter {
  GMimeFilter parent;
  // Owned; made with the filter and deleted when it is finalized.
  Decoder* decoder;
};

struct MailconvDecodeFilterClass {
  GMimeFilterClass parent_class;
};

G_DEFINE_TYPE(MailconvDecodeFilter, mailconv_decode_filter, GMIME_TYPE_FILTER)

namespace {

MailconvDecodeFilter* Self(GMimeFilter* filter) { return reinterpret_cast<MailconvDecodeFilter*>(filter); }

GMimeFilter* NewFilter(Decoder decoder) {
  auto* filter = static_cast<MailconvDecodeFilter*>(g_object_new(mailconv_decode_filter_get_type(), nullptr));
  filter->decoder = new Decoder(decoder);
  return GMIME_FILTER(filter);
}

size_t MaxDecodedSize(const Decoder& decoder, size_t length) {
  return std::visit([length](const auto& d) { return d.MaxDecodedSize(length); }, decoder);
}

void Decode(GMimeFilter* filter, char* in, size_t length, bool complete, char** out, size_t* outLength,
            size_t* outPrespace) {
  Decoder& decoder = *Self(filter)->decoder;
  // The size is set before outbuf is read, since growing may replace the buffer. Nothing grows it
  // again below, so the bound has to cover the bytes of Finish as well.
  g_mime_filter_set_size(filter, MaxDecodedSize(decoder, length), FALSE);
  auto* bytes = reinterpret_cast<unsigned char*>(filter->outbuf);
  size_t written =
      std::visit([&](auto& d) { return d.Step(reinterpret_cast<const unsigned char*>(in), length, bytes); }, decoder);
  if (complete) written += std::visit([&](auto& d) { return d.Finish(bytes + written); }, decoder);
  *out = filter->outbuf;
  *outLength = written;
  *outPrespace = filter->outpre;
}

void FilterStep(GMimeFilter* filter, char* in, size_t length, size_t, char** out, size_t* outLength,
                size_t* outPrespace) {
  Decode(filter, in, length, false, out, outLength, outPrespace);
}

void FilterComplete(GMimeFilter* filter, char* in, size_t length, size_t, char** out, size_t* outLength,
                    size_t* outPrespace) {
  Decode(filter, in, length, true, out, outLength, outPrespace);
}

void FilterReset(GMimeFilter* filter) {
  Decoder& decoder = *Self(filter)->decoder;
  // A fresh decoder of the same kind takes the old one's place; the lambda names Decoder as its
  // return type because std::visit needs one type for both alternatives.
  decoder = std::visit([](const auto& d) -> Decoder { return std::decay_t<decltype(d)>(); }, decoder);
}

GMimeFilter* FilterCopy(GMimeFilter* filter) {
  const Decoder& decoder = *Self(filter)->decoder;
  // The copy keeps the kind of decoder but not its state.
  return NewFilter(std::visit([](const auto& d) -> Decoder { return std::decay_t<decltype(d)>(); }, decoder));
}

void FilterFinalize(GObject* object) {
  auto* filter = reinterpret_cast<MailconvDecodeFilter*>(object);
  delete filter->decoder;
  filter->decoder = nullptr;
  // The parent's finalize comes last, as it releases the rest of the object.
  G_OBJECT_CLASS(mailconv_decode_filter_parent_class)->finalize(object);
}

}  // namespace

static void mailconv_decode_filter_class_init(MailconvDecodeFilterClass* klass) {
  GMimeFilterClass* filterClass = GMIME_FILTER_CLASS(klass);
  filterClass->copy = FilterCopy;
  filterClass->filter = FilterStep;
  filterClass->complete = FilterComplete;
  filterClass->reset = FilterReset;
  G_OBJECT_CLASS(klass)->finalize = FilterFinalize;
}

// Runs inside g_object_new, before NewFilter sets the decoder.
static void mailconv_decode_filter_init(MailconvDecodeFilter* filter) { filter->decoder = nullptr; }

namespace ZentrelMIMEEngineCommon {

GMimeFilter* NewTransferDecodeFilter(GMimeContentEncoding encoding) {
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_BASE64:
      return NewFilter(Base64Decoder());
    case GMIME_CONTENT_ENCODING_UUENCODE:
      return NewFilter(UUDecoder());
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      // FALSE asks GMime's own filter to decode rather than encode.
      return g_mime_filter_basic_new(encoding, FALSE);
    default:
      return nullptr;
  }
}

}  // namespace ZentrelMIMEEngineCommon
