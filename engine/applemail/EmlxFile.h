// The steps of reading an Apple Mail ".emlx" file (emlx_format.h) before its message is parsed,
// each usable on its own: opening the file's bytes, reading the byte count of its first line,
// finding where the message ends and the trailing property list begins, and reading the flags of
// that list. EMLXEmailAsset puts them together.
#pragma once

#include <gmime/gmime.h>
#include <sys/stat.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>

#include "Common/CommonLib/PathAccess.h"
#include "engine/mime/GMimeHandle.h"

namespace ZentrelMIMEEngineCommon::emlx {

// The bytes of an .emlx file ready to be read: a file of up to the in-memory limit read whole
// (`memory` holds the bytes, and the message is parsed from it), a larger one read from the file
// itself (`memory` empty, so that its bytes are never held twice).
struct EmlxInput {
  GObjectHandle<GMimeStream> memory;
  std::unique_ptr<std::streambuf> buffer;
  // The file of a larger one, as it was opened: every read of it reads what was opened.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> file;
};

// The input of the file opened as `file` when it is a regular file; nothing when it is no regular
// file or cannot be read. Files of up to `inMemoryBytes` bytes are read whole. `status`, when
// given, is the file's status as its opener took it (fstat of `file`): the file is measured by it,
// not asked again.
std::optional<EmlxInput> OpenEmlxInput(const std::shared_ptr<const ZTFileSystem::OpenDescriptor>& file,
                                       size_t inMemoryBytes, const struct stat* status = nullptr);

// The byte count of the first line of `in`, which is left at the second line: white space around
// it allowed, an optional sign and decimal digits within the signed 64-bit range. Nothing (and a
// diagnostic line) when the line holds anything else.
std::optional<int64_t> ReadByteCount(std::istream& in);

// Where the message of a file ends and what follows it.
struct MessageExtent {
  // The message's length from its start; 0 for a blank file, negative for none.
  int64_t length = 0;
  // The trailing property list, empty without one.
  std::string trailer;
  // What the log must say when the byte count does not match the message.
  std::optional<std::string> note;
};

// The extent of the message that begins at `start` in `in` (a file of `fileSize` bytes) with the
// byte count `count` of its first line (0 for a blank or unreadable count). The count holds when
// the message it gives ends where the property list begins, or at the end of a file without one;
// otherwise the message is taken up to the property list (or, without one, up to the end of the
// file) and `note` names `path` and the mismatch.
MessageExtent LocateMessage(std::istream& in, int64_t start, int64_t fileSize, int64_t count, const std::string& path);

// The value of the trailer's "flags" key as an unsigned decimal number (its leading digits);
// nothing when the trailer has no such key or its value begins with no digit (a list cut short).
std::optional<uint64_t> TrailerFlags(const std::string& trailer);

}  // namespace ZentrelMIMEEngineCommon::emlx
