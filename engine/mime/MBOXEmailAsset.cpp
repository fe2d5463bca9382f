/*
 * Holds one email message taken from an mbox file and writes it out again, either as an mbox entry
 * or as plain MIME. The text lives in one of two places, a shared byte vector or a span of a file
 * on disk, and a non-empty largeFile_ is what tells the write methods and GetSize which one
 * applies. Both main constructors parse the text with its From-line quoting removed, then settle
 * the envelope date that the entry's first line is later built from.
 */
#include "engine/mime/MBOXEmailAsset.h"

#include <cstring>

#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/ZTFileData.h"
#include "engine/mime/MBOXMessageText.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/NotedFileReads.h"
#include "engine/mime/RawMessageText.h"

namespace ZentrelMIMEEngineCommon {

namespace {

ItemResult MboxNotWritten() { return ItemResult::Failed(L"the mbox file could not be written"); }
ItemResult MessageNotWritten() { return ItemResult::Failed(L"the message could not be written"); }

}  // namespace

// Returns an empty vector when no line is quoted, so the caller can go on using its own bytes
// without a copy. With "a\n>From b\n", "a\n" is copied at the second line, the '>' is skipped, and
// "From b\n" follows at the end.
std::vector<unsigned char> RemoveMBOXQuoting(const std::vector<unsigned char>& text) {
  std::vector<unsigned char> unquoted;
  const char* begin = reinterpret_cast<const char*>(text.data());
  const char* end = begin + text.size();
  // `copied` is where the bytes not yet copied begin; `line` where the line under test begins.
  const char* copied = begin;
  const char* line = begin;
  while (line < end) {
    if (*line == '>' && IsQuotedFromLine(line, static_cast<size_t>(end - line))) {
      if (unquoted.empty()) unquoted.reserve(text.size());
      unquoted.insert(unquoted.end(), copied, line);
      copied = line + 1;
    }
    const void* lf = std::memchr(line, '\n', static_cast<size_t>(end - line));
    if (lf == nullptr) break;
    line = static_cast<const char*>(lf) + 1;
  }
  // Tests copied, not unquoted.empty(): a quote on the very first line moves copied but has put
  // nothing in unquoted yet.
  if (copied != begin) unquoted.insert(unquoted.end(), copied, end);
  return unquoted;
}

MBOXEmailAsset::MBOXEmailAsset(const std::vector<unsigned char>& bytes)
    : MBOXEmailAsset(boost::make_shared<std::vector<unsigned char>>(bytes)) {}

// rawBytes keeps the text as it was given, quoting included; only the parser sees the unquoted
// copy. quoted_ must match the bytes, since the write methods choose between escaping, unescaping
// and plain copying by it.
MBOXEmailAsset::MBOXEmailAsset(boost::shared_ptr<std::vector<unsigned char>> bytes, bool quoted,
                               std::optional<time_t> stored, AssetFlags flags)
    : IAsset(flags), rawBytes(std::move(bytes)), quoted_(quoted) {
  std::vector<unsigned char> unquoted = quoted_ ? RemoveMBOXQuoting(*rawBytes) : std::vector<unsigned char>();
  if (unquoted.empty()) {
    Parse(boost::make_shared<ZTVectorData>(rawBytes));
  } else {
    Parse(boost::make_shared<ZTVectorData>(boost::make_shared<std::vector<unsigned char>>(std::move(unquoted))));
  }
  if (stored && mimeMessage) SetStoredDate(mimeMessage.get(), *stored);
  envelopeDate = BuildSummary();
  // Zero counts as no date, so the envelope line then carries the time at which the asset was
  // built.
  if (envelopeDate == 0) envelopeDate = std::time(nullptr);
}

// Leaves rawBytes unset, so path must not be empty. The file has to stay in place with the same
// content at this span, because each write reads it again.
MBOXEmailAsset::MBOXEmailAsset(const std::string& path, uint64_t offset, uint64_t length, std::vector<uint64_t> quoted,
                               std::optional<time_t> stored, ZTFileData::Opener opener, AssetFlags flags,
                               std::shared_ptr<FileReads> reads)
    : IAsset(flags),
      largeFile_(path),
      largeOpener_(std::move(opener)),
      largeOffset_(offset),
      largeLength_(length),
      largeQuoted_(std::move(quoted)) {
  if (reads) {
    const auto file = boost::make_shared<NotedFileReads>(LargeFile(), std::move(reads));
    // Uses the member largeQuoted_, as the parameter has already been moved from.
    Parse(boost::make_shared<MBOXMessageText>(file, offset, length, largeQuoted_));
    file->ForgetWhatWasRead();
  } else {
    Parse(boost::make_shared<MBOXMessageText>(LargeFile(), offset, length, largeQuoted_));
  }
  if (stored && mimeMessage) SetStoredDate(mimeMessage.get(), *stored);
  envelopeDate = BuildSummary();
  if (envelopeDate == 0) envelopeDate = std::time(nullptr);
}

boost::shared_ptr<ZTFileData> MBOXEmailAsset::LargeFile() const {
  return largeOpener_ ? boost::make_shared<ZTFileData>(largeFile_, largeOpener_)
                      : boost::make_shared<ZTFileData>(largeFile_, 0);
}

// Built on first use and then kept, so a later change to envelopeDate would not show. The line has
// no newline of its own; the caller adds it.
const std::string& MBOXEmailAsset::GetEnvelopeLine() const {
  if (envelopeLine.empty()) envelopeLine = MBOXEnvelopeLine(envelopeDate);
  return envelopeLine;
}

ItemResult MBOXEmailAsset::WriteMBOXEntry(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                          const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  out << GetEnvelopeLine() << '\n';
  if (!largeFile_.empty()) {
    // The text without its quoting, quoted again as it is written.
    WriteMBOXEscapedMessage(boost::make_shared<MBOXMessageText>(LargeFile(), largeOffset_, largeLength_, largeQuoted_),
                            mimeMessage.get(), out);
    out << '\n';
    return out ? ItemResult::Whole() : MboxNotWritten();
  }
  if (!quoted_) {
    WriteMBOXEscapedMessage(boost::make_shared<ZTVectorData>(rawBytes), mimeMessage.get(), out);
    out << '\n';
    return out ? ItemResult::Whole() : MboxNotWritten();
  }
  // These bytes already carry their quoting, so they go out unchanged; escaping them again could
  // add a second '>'. The header the escaping writer would be given the message for is therefore
  // written separately, ahead of the text.
  WriteSynthesizedReceivedHeader(mimeMessage.get(), out);
  out.write(reinterpret_cast<const char*>(rawBytes->data()), static_cast<std::streamsize>(rawBytes->size()));
  out << '\n';
  // Stream errors stick, so one test at the end covers the earlier writes too.
  return out ? ItemResult::Whole() : MboxNotWritten();
}

ItemResult MBOXEmailAsset::WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  if (!largeFile_.empty()) {
    const auto text = boost::make_shared<MBOXMessageText>(LargeFile(), largeOffset_, largeLength_, largeQuoted_);
    return WriteMIMELines(text, out) ? ItemResult::Whole() : MessageNotWritten();
  }
  if (!quoted_) {
    return WriteMIMELines(boost::make_shared<ZTVectorData>(rawBytes), out) ? ItemResult::Whole() : MessageNotWritten();
  }
  return WriteMBOXUnescapedMessage(rawBytes->data(), rawBytes->size(), out) ? ItemResult::Whole() : MessageNotWritten();
}

// For bytes in memory this counts the quoting: ">From b\n" is 8, though WriteMIME would put out 7
// before any line-ending changes.
uint64_t MBOXEmailAsset::GetSize() { return largeFile_.empty() ? rawBytes->size() : largeLength_; }

}  // namespace ZentrelMIMEEngineCommon
