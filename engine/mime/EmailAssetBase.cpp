/*
 * Builds a missing description from the subject and sent date that the derived class supplies, and
 * stores it so that later calls return the same text; XML conversion always ends in an exception.
 */
#include "engine/mime/EmailAssetBase.h"

#include <stdexcept>

#include "Common/CommonLib/OutputNames.h"

namespace ZentrelMIMEEngineCommon {

std::wstring EmailAssetBase::GetDescription() {
  if (description.empty()) description = ZTFileSystem::MakeDatedAsciiName(GetSubject(), GetSentDate());
  return description;
}

OperationResultCode EmailAssetBase::ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                                 const boost::shared_ptr<ZentrelCommon::ILogger>&) {
  throw std::runtime_error("EmailAssetBase::ConvertToXML : Not Implemented.");
}

}  // namespace ZentrelMIMEEngineCommon
