#include "engine/mime/EMLEmailAsset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/ZTDataCopy.h"
#include "Common/CommonLib/ZTFileData.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/NotedFileReads.h"
#include "engine/mime/RawMessageText.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

EMLEmailAsset::EMLEmailAsset(const std::string& path) {
  // A FIFO of the name does not wait for a writer; it is no regular file.
  const int file = ZTFileSystem::OpenRegularFile(path);
  Read(path, file, file < 0 ? errno : 0, 0, std::nullopt);
}

EMLEmailAsset::EMLEmailAsset(const std::string& path, int file, int openError, uint64_t listedBytes,
                             std::optional<std::pair<dev_t, ino_t>> listedAs) {
  Read(path, file, openError, listedBytes, listedAs);
}

void EMLEmailAsset::Read(const std::string& path, int file, int openError, uint64_t listedBytes,
                         const std::optional<std::pair<dev_t, ino_t>>& listedAs) {
  description = ZentrelStringUtilities::UTF8ToWString(path);
  if (file < 0) {
    readable_ = false;
    readError_ = openError;
    return;
  }
  const auto opened = std::make_shared<const ZTFileSystem::OpenDescriptor>(file);
  // A file of message size is read whole at its one opening.
  auto bytes = boost::make_shared<std::vector<unsigned char>>();
  bool whole = false;
  struct stat status;
  readError_ = ReadSmallRegularFile(file, LargePartBytes(), *bytes, whole, status);
  readable_ = readError_ == 0;
  if (!readable_) return;
  // Held to the larger of its sizes when listed and when opened: a file read whole holds what was
  // read, a large one what it holds now. Another file put in the place of the one listed is held
  // to its own size.
  const auto openedBytes = static_cast<uint64_t>(status.st_size);
  if (listedAs && (listedAs->first != status.st_dev || listedAs->second != status.st_ino)) {
    replaced_.emplace(listedBytes, openedBytes);
    listedBytes = 0;
  }
  const uint64_t held = whole ? bytes->size() : openedBytes;
  if (held < std::max(listedBytes, openedBytes)) {
    cutShort_.emplace(std::max(listedBytes, openedBytes), held);
    AddAssetFlags(kAssetFlagIncomplete);
  }
  // Read again, as often as needed, from what was opened.
  if (whole) {
    rawBytes = std::move(bytes);
  } else if (static_cast<uint64_t>(status.st_size) > LargePartBytes()) {
    largeFile_ = path;
    opened_ = opened;
    // Its parts are read from the file as they are written: a cut meanwhile is told then.
    const auto reads = std::make_shared<FileReads>();
    ReadsPartsFrom(opened, openedBytes, path, reads);
    const auto file = boost::make_shared<NotedFileReads>(boost::make_shared<ZTFileData>(path, opened), reads);
    Parse(file);
    file->ForgetWhatWasRead();
    if (mimeMessage) BuildSummary();
    return;
  } else {
    ZTFileData copied(path, opened);
    ZTVectorData copy(copied);
    rawBytes = copy.Container();
  }
  Parse(boost::make_shared<ZTVectorData>(rawBytes));
  if (mimeMessage) BuildSummary();
}

EMLEmailAsset::EMLEmailAsset(const boost::shared_ptr<std::vector<unsigned char>>& bytes, AssetFlags flags)
    : IAsset(flags), rawBytes(bytes) {
  if (rawBytes) Parse(boost::make_shared<ZTVectorData>(rawBytes));
  if (mimeMessage) BuildSummary();
}

ItemResult EMLEmailAsset::WriteMBOXEntry(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                         const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  out << MBOXEnvelopeLine(static_cast<time_t>(GetSentDate())) << '\n';
  WriteMBOXEscapedMessage(Text(), mimeMessage.get(), out);
  out << "\n\n";
  return out ? ItemResult::Whole() : ItemResult::Failed(L"the mbox file could not be written");
}

boost::shared_ptr<ZTDataStreamIn> EMLEmailAsset::Text() const {
  if (!largeFile_.empty()) {
    return boost::make_shared<ZTFileData>(largeFile_, opened_);
  }
  return boost::make_shared<ZTVectorData>(rawBytes ? rawBytes : boost::make_shared<std::vector<unsigned char>>());
}

ItemResult EMLEmailAsset::WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  if (!largeFile_.empty()) {
    ZTDataLock<ZTDataStreamIn> input(Text());
    ZTDataLock<ZTDataStreamOut> output(out);
    std::function<bool(size_t)> progress;
    return CopyDataWithProgress(input, output, progress) ? ItemResult::Whole()
                                                         : ItemResult::Failed(L"the message could not be copied");
  }
  const size_t size = rawBytes ? rawBytes->size() : 0;
  ZTDataLock<ZTDataStreamOut> output(out);
  const size_t written = size == 0 ? 0 : output.Write(rawBytes->data(), size);
  return written == size ? ItemResult::Whole() : ItemResult::Failed(L"the message could not be written");
}

uint64_t EMLEmailAsset::GetSize() {
  if (!largeFile_.empty()) {
    struct stat status;
    return ::fstat(opened_->fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
  }
  return rawBytes ? rawBytes->size() : 0;
}

}  // namespace ZentrelMIMEEngineCommon
