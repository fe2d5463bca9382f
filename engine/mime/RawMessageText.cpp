#include "engine/mime/RawMessageText.h"

#include <boost/make_shared.hpp>
#include <cstring>
#include <functional>
#include <string>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/GMimeStreamZTData.h"
#include "Common/CommonLib/ItemProgress.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/ZTLineReader.h"
#include "engine/mime/MessageDates.h"
#include "engine/mime/ParseRepairs.h"

namespace ZentrelMIMEEngineCommon {

namespace {

constexpr int32_t kMboxDateCapacity = 256;
// The blocks in which WriteMIMELines reads its text.
constexpr size_t kMIMELineReadBlock = 64 * 1024;

constexpr char kFrom[] = "From ";
constexpr size_t kFromLength = 5;
constexpr char kSynthesizedReceived[] =
    "Received: (Synthesized by Zentrel MIME Converter Same as Date. Ignore in case of forensic analysis.); ";

// The number of ">" at the start of the text.
size_t QuoteDepth(const char* text, size_t length) {
  size_t depth = 0;
  while (depth < length && text[depth] == '>') ++depth;
  return depth;
}

// Whether the line could be taken for an envelope line: ">"s (maybe none) and then "From ".
bool IsEnvelopeLike(const char* text, size_t length) {
  const size_t depth = QuoteDepth(text, length);
  return length - depth >= kFromLength && std::memcmp(text + depth, kFrom, kFromLength) == 0;
}

// The text of a large message, which reports how far its parse has read (ItemProgress) until
// EndParse; then only a window onto the text. ParseMessageStream reads the text twice (it counts
// the lines that delimit parts before it parses): the parse is done when it has read twice the
// text's size.
class ParsedText : public ZTDataReadable {
 public:
  ParsedText(boost::shared_ptr<ZTDataReadable> text, uint64_t size) : text_(std::move(text)), parsed_(2 * size) {}

  void Lock() override { text_->Lock(); }
  void Unlock() override { text_->Unlock(); }
  uint64_t GetSize() override { return text_->GetSize(); }
  int64_t Seek(int64_t offset, int whence) override { return text_->Seek(offset, whence); }
  size_t Read(void* buffer, size_t count) override {
    const size_t got = text_->Read(buffer, count);
    read_ += got;
    if (parsing_ && read_ >= reportAt_) {
      reportAt_ = read_ + ZentrelCommon::ItemProgress::kReportStepBytes;
      ZentrelCommon::ItemProgress::Report(ZentrelCommon::ItemProgress::Phase::kParse, read_, parsed_);
    }
    return got;
  }

  // The parse is over: the reads that follow are the conversion's, on any thread.
  void EndParse() { parsing_ = false; }

 private:
  const boost::shared_ptr<ZTDataReadable> text_;
  const uint64_t parsed_;
  uint64_t read_ = 0;
  uint64_t reportAt_ = 0;
  bool parsing_ = true;
};

}  // namespace

std::string MBOXEnvelopeLine(time_t date) {
  if (date == 0) date = std::time(nullptr);
  char formatted[kMboxDateCapacity] = {};
  FormatMboxDate(&date, formatted, kMboxDateCapacity, nullptr);
  return std::string("From - ") + formatted;
}

GObjectHandle<GMimeMessage> ParseMessageData(const boost::shared_ptr<ZTLockable>& data) {
  // Where a thread shows the progress of its item, the parse of a large one is shown as it goes.
  boost::shared_ptr<ParsedText> reported;
  if (ZentrelCommon::ItemProgress::Current() != nullptr) {
    if (const auto text = boost::dynamic_pointer_cast<ZTDataReadable>(data)) {
      const uint64_t size = ZTDataLock<ZTDataReadable>(text).GetSize();
      if (size != kUnknownDataSize && size >= ZentrelCommon::ItemProgress::kReportedBytes) {
        reported = boost::make_shared<ParsedText>(text, size);
      }
    }
  }
  GObjectHandle<GMimeStream> stream =
      AdoptGObject(g_mime_stream_ztdata_new(reported ? boost::shared_ptr<ZTLockable>(reported) : data));
  if (!stream) return {};
  GObjectHandle<GMimeMessage> message = ParseMessageStream(stream.get());
  if (reported) reported->EndParse();
  return message;
}

void WriteSynthesizedReceivedHeader(GMimeMessage* message, std::ostream& out) {
  if (message == nullptr) return;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int count = g_mime_header_list_get_count(headers);
  for (int i = 0; i < count; ++i) {
    const char* name = g_mime_header_get_name(g_mime_header_list_get_header_at(headers, i));
    if (name == nullptr) continue;
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "Received-SPF")) {
      const time_t sent = static_cast<time_t>(GetMessageDate(message));
      if (sent != 0) out << kSynthesizedReceived << FormatRFC822Date(&sent, nullptr) << '\n';
      return;
    }
    if (ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "Received")) return;
  }
}

void WriteMBOXEscapedMessage(const boost::shared_ptr<ZTDataStreamIn>& text, GMimeMessage* message, std::ostream& out) {
  ZTDataLock<ZTDataStreamIn> input(text);
  ZTLineReader reader(input);
  std::string entry;
  const uint64_t size = input.GetSize();
  if (size != kUnknownDataSize) entry.reserve(size + size / 64 + 16);
  WriteSynthesizedReceivedHeader(message, out);
  bool headerTested = message != nullptr;
  for (;;) {
    const size_t start = entry.size();
    const bool terminated = reader.ReadLine(entry);
    const size_t length = entry.size() - start;
    if (!terminated && length == 0) break;
    if (!headerTested && length == 0) {
      // The end of the header block: the synthesized line depends on those headers only.
      headerTested = true;
      auto header = boost::make_shared<ZTStringData>(boost::make_shared<std::string>(entry));
      GObjectHandle<GMimeMessage> parsed = ParseMessageData(header);
      WriteSynthesizedReceivedHeader(parsed.get(), out);
    }
    if (IsEnvelopeLike(entry.data() + start, length)) entry.insert(start, 1, '>');
    if (!terminated) break;
    entry += '\n';
  }
  out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
}

namespace {

// Writes the lines of `reader` with CR LF after every line that had a line end; `before` runs ahead
// of each line.
bool WriteLinesWithCRLF(ZTLineReader& reader, const boost::shared_ptr<ZTDataStreamOut>& out,
                        const std::function<void()>& before) {
  ZTDataLock<ZTDataStreamOut> output(out);
  bool complete = true;
  const ZTLineReader::Sink sink = [&](const unsigned char* line, size_t length) {
    const size_t written = output.Write(line, length);
    complete = complete && written == length;
    return written;
  };
  for (;;) {
    before();
    if (!reader.ReadLine(sink)) break;
    complete = output.Write("\r\n", 2) == 2 && complete;
  }
  return complete;
}

}  // namespace

bool WriteMBOXUnescapedMessage(const unsigned char* bytes, size_t count,
                               const boost::shared_ptr<ZTDataStreamOut>& out) {
  ZTLineReader reader(bytes, count);
  const char* text = reinterpret_cast<const char*>(bytes);
  return WriteLinesWithCRLF(reader, out, [&] {
    const uint64_t at = reader.Offset();
    if (IsQuotedFromLine(text + at, count - at)) reader.Skip(1);
  });
}

bool WriteMIMELines(const boost::shared_ptr<ZTDataStreamIn>& text, const boost::shared_ptr<ZTDataStreamOut>& out) {
  ZTLineReader reader{ZTDataLock<ZTDataStreamIn>(text), kMIMELineReadBlock};
  return WriteLinesWithCRLF(reader, out, [] {});
}

bool IsQuotedFromLine(const char* text, size_t length) {
  return length != 0 && text[0] == '>' && IsEnvelopeLike(text, length);
}

}  // namespace ZentrelMIMEEngineCommon
