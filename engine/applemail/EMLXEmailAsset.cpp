#include "engine/applemail/EMLXEmailAsset.h"

#include <boost/make_shared.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/GMimeStreamZTData.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EmlxPartCompletion.h"
#include "engine/mime/EmlxHelpers.h"
#include "engine/mime/RawMessageText.h"
#include "engine/mime/SourceFiles.h"
#include "engine/mime/emlx_format.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::UTF8ToWString;

// What the constructor reads before the asset exists: IAsset, a virtual base, takes the flags
// first.
struct EMLXEmailAsset::Content {
  std::string path;
  AssetFlags flags = 0;
  std::wstring problem;  // the name of an asset without a message, when something is wrong
  GObjectHandle<GMimeMessage> message;
};

namespace {

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

GObjectHandle<GMimeMessage> ParseBounded(const std::string& path, int64_t start, int64_t length) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  const GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_file_new(file));
  if (!stream) return {};
  g_mime_stream_set_bounds(stream.get(), start, start + length);
  const GObjectHandle<GMimeParser> parser = AdoptGObject(g_mime_parser_new_with_stream(stream.get()));
  return AdoptGObject(g_mime_parser_construct_message(parser.get(), nullptr));
}

}  // namespace

EMLXEmailAsset::EMLXEmailAsset(const std::string& path)
    : EMLXEmailAsset([&path] {
        Content content;
        content.path = path;
        ReadContent(content);
        return content;
      }()) {}

EMLXEmailAsset::EMLXEmailAsset(Content&& content) : IAsset(content.flags), sourcePath_(std::move(content.path)) {
  mimeMessage = std::move(content.message);
  if (mimeMessage) {
    size_ = 1;
    BuildSummary();
  } else {
    name = content.problem;
  }
  if ((GetAssetFlags() & kAssetFlagIncomplete) != 0) name += kPartialDownloadWarning;
}

void EMLXEmailAsset::ReadContent(Content& content) {
  const std::string& path = content.path;
  if (!IsReadableRegularFile(path)) return;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::vector<char> line;
    ReadEmlxByteCountLine(in, line);
    std::string count(line.begin(), line.end());
    while (!count.empty() && IsAsciiSpace(count.back())) count.pop_back();
    size_t first = 0;
    while (first < count.size() && IsAsciiSpace(count[first])) ++first;
    std::optional<int64_t> size = applemail::ParseInt64(count.substr(first));
    if (!size) {
      ZT_DIAGNOSTIC_ERROR("%s ERROR: BadCast: On mimeSize in EMLXEmailAsset\n");
      size = 0;
    }
    if (*size == 0) {
      content.problem = L"Skipped : Blank EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
    }
    in.clear();
    const int64_t start = static_cast<int64_t>(in.tellg());
    in.seekg(0, std::ios::end);
    const int64_t fileSize = static_cast<int64_t>(in.tellg());
    if (start < 0 || fileSize < 0) {
      content.problem = L"Skipped : Unreadable EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
      return;
    }
    if (*size > fileSize - start) {
      // The message ends before its byte count: what is there is not the whole message.
      content.problem = L"Skipped : Truncated EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
      return;
    }
    if (*size > 0) {
      const int64_t trailerStart = start + *size;
      in.seekg(trailerStart);
      std::string trailer;
      trailer.reserve(emlx::kTrailerReserve);
      char block[emlx::kTrailerBlock];
      while (trailer.size() < emlx::kMaxTrailerBytes && in.read(block, sizeof block).gcount() > 0) {
        trailer.append(block, static_cast<size_t>(in.gcount()));
      }
      std::map<std::string, std::string> pairs;
      ReadEmlxPlistTrailer(trailer, pairs);
      const auto flags = pairs.find(emlx::kFlagsKey);
      if (flags != pairs.end() && (std::strtoull(flags->second.c_str(), nullptr, 10) & emlx::kReadFlagBit) != 0) {
        content.flags |= kAssetFlagRead;
      }
      content.message = ParseBounded(path, start, *size);
      if (content.message) {
        const std::string fileName = FileNameOf(path);
        const std::wstring number = UTF8ToWString(StemOf(StemOf(fileName)));
        std::vector<int> partPath;
        if (ReadEmlxMessage(GMIME_OBJECT(content.message.get()), partPath, number, UTF8ToWString(ParentPathOf(path)))) {
          content.flags |= kAssetFlagIncomplete;
        }
      }
    }
  } catch (const std::exception& e) {
    // A failure of the file system fails this message, not the export.
    content.message.reset();
    content.problem = L"Skipped : Unreadable EMLX file: " + UTF8ToWString(path) + L" - " + UTF8ToWString(e.what());
    content.flags |= kAssetFlagIncomplete;
  }
}

OperationResultCode EMLXEmailAsset::WriteMBOXEntry(std::ostream& out,
                                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (!mimeMessage) {
    out << "\n";
    return kOperationSucceeded;
  }
  out << MBOXEnvelopeLine(static_cast<time_t>(GetSentDate())) << '\n';
  const auto bytes = boost::make_shared<std::vector<unsigned char>>();
  const auto text = boost::make_shared<ZTVectorData>(bytes);
  WriteMIME(text, cancelable, logger);
  WriteMBOXEscapedMessage(boost::make_shared<ZTVectorData>(bytes), mimeMessage.get(), out);
  out << "\n";
  return kOperationSucceeded;
}

OperationResultCode EMLXEmailAsset::WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                                              const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                              const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  if (!mimeMessage) return kOperationSucceeded;
  const GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_ztdata_new(out));
  g_mime_object_write_to_stream(GMIME_OBJECT(mimeMessage.get()), nullptr, stream.get());
  g_mime_stream_flush(stream.get());
  return kOperationSucceeded;
}

OperationResultCode EMLXEmailAsset::ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const OperationResultCode result = ParsedEmailAsset::ConvertToPST(store, target, cancelable, logger);
  if (result == kOperationSucceeded && (GetAssetFlags() & kAssetFlagRead) != 0 && target) {
    int32_t flags = 0;
    try {
      flags = pstcore::ReadLongProperty(target->get_property_bag(), pstcore::tag_message_flags);
    } catch (const std::exception&) {
      // No flags written yet: the read bit is the first.
    }
    pstcore::WriteLongProperty(*target, pstcore::tag_message_flags, flags | 0x1);
  }
  return result;
}

}  // namespace ZentrelMIMEEngineCommon
