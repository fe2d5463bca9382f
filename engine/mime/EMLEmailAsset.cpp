#include "engine/mime/EMLEmailAsset.h"

#include <filesystem>
#include <functional>

#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/ZTDataCopy.h"
#include "Common/CommonLib/ZTFileData.h"
#include "engine/mime/MimePartContent.h"
#include "engine/mime/RawMessageText.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

EMLEmailAsset::EMLEmailAsset(const std::string& path) {
  description = ZentrelStringUtilities::UTF8ToWString(path);
  // A file of message size is read whole at its one opening.
  auto bytes = boost::make_shared<std::vector<unsigned char>>();
  bool whole = false;
  readable_ = ReadSmallRegularFile(path, LargePartBytes(), *bytes, whole) == 0;
  if (!readable_) return;
  if (whole) {
    rawBytes = std::move(bytes);
  } else {
    struct stat status;
    if (ZTFileSystem::StatusOfPath(path, status) == 0 && static_cast<uint64_t>(status.st_size) > LargePartBytes()) {
      largeFile_ = path;
      Parse(boost::make_shared<ZTFileData>(path, 0));
      if (mimeMessage) BuildSummary();
      return;
    }
    ZTFileData file(path, 0);
    ZTVectorData copy(file);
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
  return out ? kOperationSucceeded : kOperationFailed;
}

boost::shared_ptr<ZTDataStreamIn> EMLEmailAsset::Text() const {
  if (!largeFile_.empty()) return boost::make_shared<ZTFileData>(largeFile_, 0);
  return boost::make_shared<ZTVectorData>(rawBytes ? rawBytes : boost::make_shared<std::vector<unsigned char>>());
}

ItemResult EMLEmailAsset::WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  if (!largeFile_.empty()) {
    ZTDataLock<ZTDataStreamIn> input(Text());
    ZTDataLock<ZTDataStreamOut> output(out);
    std::function<bool(size_t)> progress;
    return CopyDataWithProgress(input, output, progress) ? kOperationSucceeded : kOperationFailed;
  }
  const size_t size = rawBytes ? rawBytes->size() : 0;
  ZTDataLock<ZTDataStreamOut> output(out);
  const size_t written = size == 0 ? 0 : output.Write(rawBytes->data(), size);
  return written == size ? kOperationSucceeded : kOperationFailed;
}

uint64_t EMLEmailAsset::GetSize() {
  if (!largeFile_.empty()) {
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(largeFile_, error);
    return error ? 0 : size;
  }
  return rawBytes ? rawBytes->size() : 0;
}

}  // namespace ZentrelMIMEEngineCommon
