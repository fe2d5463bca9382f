#include "engine/applemail/EMLXEmailAsset.h"

#include <atomic>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/GMimeStreamZTData.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/ZTFileData.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/EmlxFile.h"
#include "engine/applemail/EmlxPartCompletion.h"
#include "engine/mime/EmlxHelpers.h"
#include "engine/mime/NotedFileReads.h"
#include "engine/mime/RawMessageText.h"
#include "engine/mime/SourceFiles.h"
#include "engine/mime/emlx_format.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::UTF8ToWString;

// What the constructor reads before the asset exists: IAsset, a virtual base, takes the flags
// first.
struct EMLXEmailAsset::Content {
  std::string path;
  // The file opened already; empty when it could not be opened.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> file;
  // The file's status as its opener took it, when it was handed over.
  std::optional<struct stat> status;
  std::string boundary;
  AssetFlags flags = 0;
  std::wstring problem;  // the name of an asset without a message, when something is wrong
  GObjectHandle<GMimeMessage> message;
  std::vector<std::string> notes;
  MessageStates states;
  // Of a message parsed from the file: the byte it runs to, read as it is written, and what the
  // reads of a large file found.
  uint64_t partsEnd = 0;
  std::shared_ptr<FileReads> reads;
};

namespace {

std::atomic<size_t> gInMemoryFileBytes{kEmlxInMemoryFileBytes};

// The bytes [start, start + length) of `stream`, parsed as a message. The message reads its part
// contents through substreams of `stream`, which it keeps.
GObjectHandle<GMimeMessage> ParseBounded(const GObjectHandle<GMimeStream>& stream, int64_t start, int64_t length) {
  if (!stream) return {};
  g_mime_stream_set_bounds(stream.get(), start, start + length);
  g_mime_stream_seek(stream.get(), start, GMIME_STREAM_SEEK_SET);
  const GObjectHandle<GMimeParser> parser = AdoptGObject(g_mime_parser_new_with_stream(stream.get()));
  return AdoptGObject(g_mime_parser_construct_message(parser.get(), nullptr));
}

// The same from the file opened as `opened` (named `path`), its reads noted in `reads`.
GObjectHandle<GMimeMessage> ParseBounded(const std::string& path,
                                         const std::shared_ptr<const ZTFileSystem::OpenDescriptor>& opened,
                                         const std::shared_ptr<FileReads>& reads, int64_t start, int64_t length) {
  const auto file = boost::make_shared<NotedFileReads>(boost::make_shared<ZTFileData>(path, opened), reads);
  GObjectHandle<GMimeMessage> message = ParseBounded(AdoptGObject(g_mime_stream_ztdata_new(file)), start, length);
  file->ForgetWhatWasRead();
  return message;
}

}  // namespace

EMLXEmailAsset::EMLXEmailAsset(const std::string& path, const std::string& boundary)
    : EMLXEmailAsset([&path, &boundary] {
        Content content;
        content.path = path;
        content.boundary = boundary;
        // The file the caller names itself, opened as a chosen file is: a regular file, never
        // waited for.
        if (const int fd = ZTFileSystem::OpenRegularFile(path); fd >= 0) {
          content.file = std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
        }
        ReadContent(content);
        return content;
      }()) {}

EMLXEmailAsset::EMLXEmailAsset(const std::string& path, const std::string& boundary,
                               std::shared_ptr<const ZTFileSystem::OpenDescriptor> file,
                               const std::optional<struct stat>& status)
    : EMLXEmailAsset([&path, &boundary, &file, &status] {
        Content content;
        content.path = path;
        content.boundary = boundary;
        content.file = std::move(file);
        content.status = status;
        ReadContent(content);
        return content;
      }()) {}

EMLXEmailAsset::EMLXEmailAsset(Content&& content)
    : IAsset(content.flags), sourcePath_(std::move(content.path)), notes_(std::move(content.notes)) {
  mimeMessage = std::move(content.message);
  SetSourceStates(std::move(content.states));
  if (content.partsEnd != 0) ReadsPartsFrom(content.file, content.partsEnd, sourcePath_, content.reads);
  if (mimeMessage) {
    size_ = 1;
    BuildSummary();
  } else {
    name = content.problem;
  }
  if ((GetAssetFlags() & kAssetFlagIncomplete) != 0) name += kPartialDownloadWarning;
}

size_t SetEmlxInMemoryLimit(size_t bytes) { return gInMemoryFileBytes.exchange(bytes); }

void EMLXEmailAsset::ReadContent(Content& content) {
  const std::string& path = content.path;
  if (!content.file) return;
  std::optional<emlx::EmlxInput> input =
      emlx::OpenEmlxInput(content.file, gInMemoryFileBytes.load(), content.status ? &*content.status : nullptr);
  if (!input) return;
  try {
    std::istream in(input->buffer.get());
    const int64_t count = emlx::ReadByteCount(in).value_or(0);
    in.clear();
    const int64_t start = static_cast<int64_t>(in.tellg());
    in.seekg(0, std::ios::end);
    const int64_t fileSize = static_cast<int64_t>(in.tellg());
    if (start < 0 || fileSize < 0) {
      content.problem = L"Skipped : Unreadable EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
      return;
    }
    emlx::MessageExtent extent = emlx::LocateMessage(in, start, fileSize, count, path);
    if (extent.note) content.notes.push_back(std::move(*extent.note));
    if (extent.length < 0) return;
    if (extent.length == 0) {
      content.problem = L"Skipped : Blank EMLX file: " + UTF8ToWString(path);
      content.flags |= kAssetFlagIncomplete;
      return;
    }
    if (const std::optional<uint64_t> flags = emlx::TrailerFlags(extent.trailer)) {
      content.states = StatesOfEmlxFlags(*flags);
      if ((*flags & emlx::kReadFlagBit) != 0) content.flags |= kAssetFlagRead;
    }
    if (!input->memory) content.reads = std::make_shared<FileReads>();
    content.message = input->memory ? ParseBounded(input->memory, start, extent.length)
                                    : ParseBounded(path, input->file, content.reads, start, extent.length);
    // A file that ends before the message its count gives, with no property list after it, was cut;
    // a large one is read from as the message is written. Either is looked at again then.
    const bool endsEarly = count > fileSize - start && start + extent.length == fileSize;
    if (content.message && (endsEarly || !input->memory)) {
      content.partsEnd = static_cast<uint64_t>(start + (endsEarly ? count : extent.length));
    }
    if (content.message) CompleteParts(content);
  } catch (const std::exception& e) {
    // A failure of the file system fails this message, not the export.
    content.message.reset();
    content.problem = L"Skipped : Unreadable EMLX file: " + UTF8ToWString(path) + L" - " + UTF8ToWString(e.what());
    content.flags |= kAssetFlagIncomplete;
  }
}

void EMLXEmailAsset::CompleteParts(Content& content) {
  const std::string fileName = FileNameOf(content.path);
  const std::wstring number = UTF8ToWString(StemOf(StemOf(fileName)));
  std::vector<int> partPath;
  EmlxCompletion completion;
  completion.boundary = content.boundary;
  if (ReadEmlxMessage(GMIME_OBJECT(content.message.get()), partPath, number, UTF8ToWString(ParentPathOf(content.path)),
                      completion)) {
    content.flags |= kAssetFlagIncomplete;
  }
  content.notes.insert(content.notes.end(), completion.notes.begin(), completion.notes.end());
}

ItemResult EMLXEmailAsset::WriteMBOXEntry(std::ostream& out,
                                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                          const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (!mimeMessage) {
    out << "\n";
    return ItemResult::Whole();
  }
  out << MBOXEnvelopeLine(static_cast<time_t>(GetSentDate())) << '\n';
  const auto bytes = boost::make_shared<std::vector<unsigned char>>();
  const auto text = boost::make_shared<ZTVectorData>(bytes);
  ItemResult written = WriteMIME(text, cancelable, logger);
  if (!written.Written()) return written;
  WriteMBOXEscapedMessage(boost::make_shared<ZTVectorData>(bytes), mimeMessage.get(), out);
  out << "\n";
  if (!out) return ItemResult::Failed(L"the mbox file could not be written");
  return written;
}

ItemResult EMLXEmailAsset::WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  if (!mimeMessage) return ItemResult::Whole();
  const GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_ztdata_new(out));
  if (g_mime_object_write_to_stream(GMIME_OBJECT(mimeMessage.get()), nullptr, stream.get()) < 0 ||
      g_mime_stream_flush(stream.get()) != 0) {
    return ItemResult::Failed(L"the message could not be written");
  }
  return ItemResult::Whole();
}

}  // namespace ZentrelMIMEEngineCommon
