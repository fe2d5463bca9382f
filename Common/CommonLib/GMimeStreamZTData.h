// A GMime stream whose bytes are those of a data object: a message in a container, a file, a
// window into an mbox file, a filter. Any number of GMime streams (substreams included) may share
// one object, each with its own position: every transfer locks the object, moves a seekable object
// to the stream's position and reads or writes straight into GMime's buffer.
//
// The end of the data is the first read that delivers nothing: it returns 0, and eos is true from
// then on (or once the position reaches the end bound). Failures (a missing interface, a failed
// seek, a failed write, an exception from the object) return -1.
//
// The object's lock is not recursive: a thread must not use such a stream while it holds the
// object locked itself.
#pragma once

#include <gmime/gmime.h>

#include "Common/CommonLib/ZTData.h"

#define GMIME_TYPE_STREAM_ZTDATA (g_mime_stream_ztdata_get_type())

GType g_mime_stream_ztdata_get_type();

// A new stream over `object` with bounds 0 and -1 (none), or NULL when `object` is empty. The caller
// owns the returned reference (g_object_unref); the stream holds a share of the object until it is
// finalized.
GMimeStream* g_mime_stream_ztdata_new(boost::shared_ptr<ZTLockable> object);
