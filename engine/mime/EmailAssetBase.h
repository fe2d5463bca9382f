// The base of every e-mail asset: the asset type, the Message-ID, the name and the description
// over three members the derived classes fill, and the XML conversion that no mail supports.
#pragma once

#include <string>

#include "engine/framework/IAsset.h"

namespace ZentrelMIMEEngineCommon {

class EmailAssetBase : public IEmailAsset {
 public:
  std::string GetID() override { return id; }
  std::wstring GetName() override { return name; }
  // The description member; when it is empty, it is first made from the subject and the sent
  // date (an ASCII file-name form, MakeDatedAsciiName) and kept.
  std::wstring GetDescription() override;
  // Throws std::runtime_error "EmailAssetBase::ConvertToXML : Not Implemented.".
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

 protected:
  EmailAssetBase() = default;

  std::wstring name;
  std::string id;
  std::wstring description;
};

}  // namespace ZentrelMIMEEngineCommon
