// A message cut out of an mbox file. The asset keeps the bytes as the mbox held them (LF line
// ends, "From " lines still quoted) and parses the message with that quoting removed, so quotes
// never reach the converted message.
#pragma once

#include <boost/shared_ptr.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/ZTFileData.h"
#include "engine/mime/ParsedEmailAsset.h"

namespace ZentrelMIMEEngineCommon {

class MBOXEmailAsset : public ParsedEmailAsset {
 public:
  // Copies `bytes` (the caller's vector is left as it is and may be reused at once), parses the
  // copy, and builds the summary; the envelope line is "From - " and the sent date (the time of
  // loading when there is none).
  explicit MBOXEmailAsset(const std::vector<unsigned char>& bytes);
  // The same over bytes the asset shares with the caller, who changes them no more. Without
  // `quoted` the bytes carry no mbox quoting (their writer left a body line "From " as it was, so
  // a ">From " line is the message's own text): they are parsed and written out as they are.
  // `stored` is the date its envelope line gives (when the mbox stored it): the message's date
  // where it carries none of its own (SetStoredDate). The asset's flag word is `flags`.
  explicit MBOXEmailAsset(boost::shared_ptr<std::vector<unsigned char>> bytes, bool quoted = true,
                          std::optional<time_t> stored = std::nullopt, AssetFlags flags = 0);
  // A large message read from the mbox file itself (MBOXMessageText): `length` bytes from
  // `offset`, the quoting ">" at the file offsets `quoted` dropped; parsed from the file, which the
  // message then reads its parts from. Its line ends are those of the file.
  // The file is opened by `opener` (by its path when it is empty) each time it is read; the reads
  // of the parse and of the parts are noted in `reads` when it is given (ReadsPartsFrom).
  MBOXEmailAsset(const std::string& path, uint64_t offset, uint64_t length, std::vector<uint64_t> quoted,
                 std::optional<time_t> stored = std::nullopt, ZTFileData::Opener opener = {}, AssetFlags flags = 0,
                 std::shared_ptr<FileReads> reads = nullptr);

  // The envelope line, the synthesized Received line when one is due, the stored bytes unchanged
  // (quoted first when they carry no quoting) and one LF. kOperationFailed when the stream fails.
  ItemResult WriteMBOXEntry(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                            const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // The bytes with one quoting level removed (when they carry quoting) and CR LF line ends;
  // kOperationFailed when the output takes fewer bytes than it is given.
  ItemResult WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  uint64_t GetSize() override;

  // Formatted on the first call: only an import into an mbox needs it.
  const std::string& GetEnvelopeLine() const;

 private:
  // The date the envelope line shows.
  time_t envelopeDate;
  mutable std::string envelopeLine;
  // Shared with the GMime stream the message was parsed from, so that the message never outlives
  // the bytes it may refer to; empty for a large message.
  boost::shared_ptr<std::vector<unsigned char>> rawBytes;
  bool quoted_ = true;
  // The large message's file, as a data object of its own.
  boost::shared_ptr<ZTFileData> LargeFile() const;

  // A large message: where its bytes lie in which file, and the quoting bytes dropped from them.
  std::string largeFile_;
  ZTFileData::Opener largeOpener_;
  uint64_t largeOffset_ = 0;
  uint64_t largeLength_ = 0;
  std::vector<uint64_t> largeQuoted_;
};

// The mbox text with one ">" removed from every line made of one or more ">" and "From "; empty
// when no line is quoted (the text then parses as it is).
std::vector<unsigned char> RemoveMBOXQuoting(const std::vector<unsigned char>& text);

}  // namespace ZentrelMIMEEngineCommon
