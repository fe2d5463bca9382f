#include "engine/mime/EMLEmailAsset.h"

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/ZTFileData.h"
#include "engine/mime/RawMessageText.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

EMLEmailAsset::EMLEmailAsset(const std::string& path) {
  description = ZentrelStringUtilities::UTF8ToWString(path);
  readable_ = IsReadableRegularFile(path);
  if (!readable_) return;
  ZTFileData file(path, 0);
  ZTVectorData copy(file);
  rawBytes = copy.Container();
  Parse(boost::make_shared<ZTVectorData>(rawBytes));
  if (mimeMessage) BuildSummary();
}

EMLEmailAsset::EMLEmailAsset(const boost::shared_ptr<std::vector<unsigned char>>& bytes, AssetFlags flags)
    : IAsset(flags), rawBytes(bytes) {
  if (rawBytes) Parse(boost::make_shared<ZTVectorData>(rawBytes));
  if (mimeMessage) BuildSummary();
}

OperationResultCode EMLEmailAsset::WriteMBOXEntry(std::ostream& out,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                  const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  out << MBOXEnvelopeLine(static_cast<time_t>(GetSentDate())) << '\n';
  auto bytes = rawBytes ? rawBytes : boost::make_shared<std::vector<unsigned char>>();
  WriteMBOXEscapedMessage(boost::make_shared<ZTVectorData>(bytes), mimeMessage.get(), out);
  out << "\n\n";
  return out ? kOperationSucceeded : kOperationFailed;
}

OperationResultCode EMLEmailAsset::WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                                             const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                             const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  const size_t size = rawBytes ? rawBytes->size() : 0;
  ZTDataLock<ZTDataStreamOut> output(out);
  const size_t written = size == 0 ? 0 : output.Write(rawBytes->data(), size);
  return written == size ? kOperationSucceeded : kOperationFailed;
}

uint64_t EMLEmailAsset::GetSize() { return rawBytes ? rawBytes->size() : 0; }

}  // namespace ZentrelMIMEEngineCommon
