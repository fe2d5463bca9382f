/*
 * Lets GMime read and write one of the program's data objects as a stream, by filling in the
 * method table of a GObject subclass. A stream has its own position and bounds, while its
 * substreams share the same ZTDataTarget and so the same object. Reads, writes and flushes go
 * through Transfer, which locks the object, moves it to the stream's position if it can seek, and
 * turns standard exceptions into -1. Seeking just changes the stream's own position, which the
 * next transfer applies.
 */
#include "Common/CommonLib/GMimeStreamZTData.h"

#include <boost/make_shared.hpp>
#include <exception>
#include <tuple>

#include "Common/CommonLib/DiagnosticLog.h"

// The data object of a stream with its interfaces, looked up once when the stream is made rather
// than on every transfer. Substreams share it.
struct ZTDataTarget {
  explicit ZTDataTarget(const boost::shared_ptr<ZTLockable>& data)
      : object(data),
        interfaces(dynamic_cast<ZTDataStreamIn*>(data.get()), dynamic_cast<ZTDataStreamOut*>(data.get()),
                   dynamic_cast<ZTDataSeekable*>(data.get()), dynamic_cast<ZTResetable*>(data.get())) {}

  boost::shared_ptr<ZTLockable> object;
  std::tuple<ZTDataStreamIn*, ZTDataStreamOut*, ZTDataSeekable*, ZTResetable*> interfaces;
};

struct GMimeStreamZTData {
  // Must stay the first member: the casts between GMimeStream and this struct rely on both
  // starting at the same address.
  GMimeStream parent;
  // Held by pointer because GObject allocates the struct without running C++ constructors or
  // destructors; NewStream makes the shared_ptr and StreamFinalize deletes it.
  boost::shared_ptr<ZTDataTarget>* data;
  // Set by a read that delivered nothing; cleared when the position is moved.
  gboolean ended;
};

struct GMimeStreamZTDataClass {
  GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(GMimeStreamZTData, g_mime_stream_ztdata, GMIME_TYPE_STREAM)

namespace {

GMimeStreamZTData* Self(GMimeStream* stream) { return reinterpret_cast<GMimeStreamZTData*>(stream); }

template <class T>
T* As(GMimeStream* stream) {
  // Null when the object lacks the interface, so callers test the result. Lookup by type works
  // because the four pointer types differ.
  return std::get<T*>((*Self(stream)->data)->interfaces);
}

bool HasEndBound(GMimeStream* stream) { return stream->bound_end != -1; }

// Runs a transfer under the object's lock. An exception from the object (the decompression
// filter's) must not unwind through GMime's C frames: it is logged and the transfer fails.
template <class F>
ssize_t Transfer(GMimeStream* stream, const char* what, F transfer) {
  try {
    ZTDataLock<ZTLockable> token((*Self(stream)->data)->object);
    // Another stream over the same object may have moved it since this one's last transfer. An
    // object that cannot seek is used from where it stands.
    if (auto* seekable = As<ZTDataSeekable>(stream)) {
      if (seekable->Seek(stream->position, 0) != stream->position) return -1;
    }
    return transfer();
  } catch (const std::exception& error) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: GMimeStreamZTData - %s failed: %s\n", what, error.what());
    return -1;
  }
}

// `len` lowered so that the transfer stops at the end bound.
size_t ClampToBound(GMimeStream* stream, size_t len) {
  // With position 90, end bound 100 and `len` 64 this gives 10. The position must be below the
  // bound, as both callers check first: a negative difference would wrap to a huge unsigned value.
  if (HasEndBound(stream)) len = std::min<uint64_t>(len, stream->bound_end - stream->position);
  return len;
}

ssize_t StreamRead(GMimeStream* stream, char* buffer, size_t len) {
  return Transfer(stream, "read", [&]() -> ssize_t {
    auto* in = As<ZTDataStreamIn>(stream);
    if (in == nullptr) return -1;
    if (HasEndBound(stream) && stream->position >= stream->bound_end) {
      Self(stream)->ended = TRUE;
      return 0;
    }
    len = ClampToBound(stream, len);
    // A request for no bytes returns here, so that its empty result is not taken for the end of
    // the data.
    if (len == 0) return 0;
    const size_t got = in->Read(buffer, len);
    if (got == 0) {
      Self(stream)->ended = TRUE;
      return 0;
    }
    stream->position += static_cast<gint64>(got);
    return static_cast<ssize_t>(got);
  });
}

ssize_t StreamWrite(GMimeStream* stream, const char* buffer, size_t len) {
  return Transfer(stream, "write", [&]() -> ssize_t {
    auto* out = As<ZTDataStreamOut>(stream);
    if (out == nullptr) return -1;
    if (HasEndBound(stream) && stream->position >= stream->bound_end) return 0;
    len = ClampToBound(stream, len);
    if (len == 0) return 0;
    const size_t written = out->Write(buffer, len);
    // The object accepting nothing counts as a failure, unlike a write at the end bound, which
    // returns 0.
    if (written == 0) return -1;
    stream->position += static_cast<gint64>(written);
    return static_cast<ssize_t>(written);
  });
}

// 0 when the object has nothing to flush or flushed; -1 when its flush failed.
int StreamFlush(GMimeStream* stream) {
  if (As<ZTDataStreamOut>(stream) == nullptr) return 0;
  const ssize_t result =
      Transfer(stream, "flush", [&]() -> ssize_t { return As<ZTDataStreamOut>(stream)->Flush() ? 0 : -1; });
  return result == 0 ? 0 : -1;
}

// The object may be shared with other streams, so closing leaves it alone; this stream's hold on
// it ends in StreamFinalize.
int StreamClose(GMimeStream*) { return 0; }

gboolean StreamEos(GMimeStream* stream) {
  if (HasEndBound(stream) && stream->position >= stream->bound_end) return TRUE;
  // Without an end bound, the end shows only after a read that returned nothing: reading the last
  // byte does not set the flag.
  return Self(stream)->ended;
}

gint64 StartOf(GMimeStream* stream) { return stream->bound_start == -1 ? 0 : stream->bound_start; }

int StreamReset(GMimeStream* stream) {
  // This resets the shared object itself. If it throws, the stream's position and end flag stay as
  // they were; an object without the interface has just those two set back.
  if (auto* resetable = As<ZTResetable>(stream)) {
    try {
      ZTDataLock<ZTLockable> token((*Self(stream)->data)->object);
      resetable->Reset();
    } catch (const std::exception& error) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: GMimeStreamZTData - reset failed: %s\n", error.what());
      return -1;
    }
  }
  stream->position = StartOf(stream);
  Self(stream)->ended = FALSE;
  return 0;
}

// The object's size when it can tell it, else -1.
gint64 KnownSize(GMimeStream* stream) {
  auto* in = As<ZTDataStreamIn>(stream);
  if (in == nullptr) return -1;
  const uint64_t size = in->GetSize();
  return size == kUnknownDataSize ? -1 : static_cast<gint64>(size);
}

// Only the stream's position moves; the next transfer moves the object.
gint64 StreamSeek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence) {
  if (As<ZTDataSeekable>(stream) == nullptr) return -1;
  gint64 target;
  switch (whence) {
    case GMIME_STREAM_SEEK_CUR:
      target = stream->position + offset;
      break;
    case GMIME_STREAM_SEEK_END: {
      // With an end bound of 100, an offset of -10 gives 90. Without a bound the object's size is
      // used, and the seek fails if that is unknown.
      const gint64 end = HasEndBound(stream) ? stream->bound_end : KnownSize(stream);
      if (end < 0) return -1;
      target = end + offset;
      break;
    }
    default:
      // Offsets count from the start of the object, not of the substream: in one bounded 50 to
      // 100, offset 0 is refused and 50 is its first byte.
      target = offset;
      break;
  }
  if (target < StartOf(stream) || (HasEndBound(stream) && target > stream->bound_end)) return -1;
  stream->position = target;
  Self(stream)->ended = FALSE;
  return target;
}

gint64 StreamTell(GMimeStream* stream) { return stream->position; }

gint64 StreamLength(GMimeStream* stream) {
  // Bounds of 50 and 100 give 50 without asking the object for its size.
  if (stream->bound_start != -1 && HasEndBound(stream)) return stream->bound_end - stream->bound_start;
  const gint64 size = KnownSize(stream);
  // Also catches an unknown size, since -1 lies below any start.
  if (size < StartOf(stream)) return -1;
  return size - StartOf(stream);
}

GMimeStream* NewStream(const boost::shared_ptr<ZTDataTarget>& target, gint64 start, gint64 end) {
  auto* self = static_cast<GMimeStreamZTData*>(g_object_new(GMIME_TYPE_STREAM_ZTDATA, nullptr));
  // Sets the bounds and puts the position at `start`, so a substream begins reading at its own
  // first byte.
  g_mime_stream_construct(&self->parent, start, end);
  self->data = new boost::shared_ptr<ZTDataTarget>(target);
  return &self->parent;
}

GMimeStream* StreamSubstream(GMimeStream* stream, gint64 start, gint64 end) {
  return NewStream(*Self(stream)->data, start, end);
}

void StreamFinalize(GObject* object) {
  auto* self = reinterpret_cast<GMimeStreamZTData*>(object);
  // Drops this stream's share of the target; the object lives on while a substream or another
  // owner holds it.
  delete self->data;
  self->data = nullptr;
  // The parent's finalize comes last, once the subclass has released what it added.
  G_OBJECT_CLASS(g_mime_stream_ztdata_parent_class)->finalize(object);
}

}  // namespace

static void g_mime_stream_ztdata_class_init(GMimeStreamZTDataClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = StreamFinalize;
  GMimeStreamClass* stream = &klass->parent_class;
  stream->read = StreamRead;
  stream->write = StreamWrite;
  stream->flush = StreamFlush;
  stream->close = StreamClose;
  stream->eos = StreamEos;
  stream->reset = StreamReset;
  stream->seek = StreamSeek;
  stream->tell = StreamTell;
  stream->length = StreamLength;
  stream->substream = StreamSubstream;
}

static void g_mime_stream_ztdata_init(GMimeStreamZTData* self) {
  // Runs inside g_object_new, before NewStream stores the target.
  self->data = nullptr;
  self->ended = FALSE;
}

GMimeStream* g_mime_stream_ztdata_new(boost::shared_ptr<ZTLockable> object) {
  if (!object) return nullptr;
  // An end of -1 means no bound, so the length and seeks from the end rely on the object's own
  // size.
  return NewStream(boost::make_shared<ZTDataTarget>(object), 0, -1);
}
