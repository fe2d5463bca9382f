// A message kept as one RFC 822 text: read from an .eml file, or handed over as bytes by another
// source. The bytes are kept as they are and parsed once.
#pragma once

#include <sys/types.h>

#include <boost/shared_ptr.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/PathAccess.h"
#include "engine/mime/ParsedEmailAsset.h"

namespace ZentrelMIMEEngineCommon {

class EMLEmailAsset : public ParsedEmailAsset {
 public:
  // Reads the file at `path` (UTF-8) whole and parses it; the description is the path. A file
  // larger than LargePartBytes() is not read whole: the message is parsed from the file, which it
  // then reads from. A path that is not a readable regular file gives an asset without bytes or
  // message, for which IsReadable answers false.
  explicit EMLEmailAsset(const std::string& path);
  // The same of the file at `path` opened already as `file` (taken by the asset, which closes it);
  // `file` is -1, with `openError` the errno, when it could not be opened. A file that holds fewer
  // than `listedBytes` (its size when it was listed), or whose reading ends before its size when it
  // was opened, was cut meanwhile: the asset is marked incomplete (CutShort). A file opened that is
  // another than the one listed (`listedAs`, its device and inode then) replaced it: it is read as
  // it is, and Replaced says so.
  EMLEmailAsset(const std::string& path, int file, int openError, uint64_t listedBytes = 0,
                std::optional<std::pair<dev_t, ino_t>> listedAs = std::nullopt);
  // Shares `bytes` without copying and parses them; the asset's flag word is `flags`.
  EMLEmailAsset(const boost::shared_ptr<std::vector<unsigned char>>& bytes, AssetFlags flags);

  // An envelope line dated with the sent date (the time of writing when there is none), the text
  // with LF line ends and quoted "From " lines, and two LF. kOperationFailed when the stream fails.
  ItemResult WriteMBOXEntry(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                            const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // The bytes unchanged; kOperationFailed when the output takes fewer.
  ItemResult WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  uint64_t GetSize() override;

  // False when the asset was to be read from a file that could not be read.
  bool IsReadable() const { return readable_; }
  // Why the file could not be read: the errno of its opening or reading, ENODEV when it is no
  // regular file; 0 when it was read.
  int ReadError() const { return readError_; }
  // Of a file cut while it was exported: the bytes it was to hold and those read (a large file: its
  // size when opened); nothing for a file read whole.
  const std::optional<std::pair<uint64_t, uint64_t>>& CutShort() const { return cutShort_; }
  // Of a file that another replaced since it was listed: the bytes of the one listed and of the one
  // read.
  const std::optional<std::pair<uint64_t, uint64_t>>& Replaced() const { return replaced_; }

 private:
  // Reads the open file `file` (-1: it could not be opened, for `openError`).
  void Read(const std::string& path, int file, int openError, uint64_t listedBytes,
            const std::optional<std::pair<dev_t, ino_t>>& listedAs);
  // The bytes of the message, the file's (rawBytes empty) when it is large.
  boost::shared_ptr<ZTDataStreamIn> Text() const;

  boost::shared_ptr<std::vector<unsigned char>> rawBytes;
  // The file of a large message, and the file opened once: every read of it reads what was opened.
  std::string largeFile_;
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> opened_;
  bool readable_ = true;
  int readError_ = 0;
  std::optional<std::pair<uint64_t, uint64_t>> cutShort_;
  std::optional<std::pair<uint64_t, uint64_t>> replaced_;
};

}  // namespace ZentrelMIMEEngineCommon
