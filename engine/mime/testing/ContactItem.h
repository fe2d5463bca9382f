// Test support: an item that is not mail, for the import paths that refuse such items.
#pragma once

#include "engine/framework/IAsset.h"

namespace ZentrelMIMEEngineCommon::testing {

// Answers every call with a fixed value and keeps no state, so one object can be passed to several
// calls in any order. The writers all report failure at once and leave the stream or PST they are
// given untouched.
class ContactItem : public IContactAsset {
 public:
  // The one getter with a value to recognise the item by; description, ID and size are empty or
  // zero.
  std::wstring GetName() override { return L"Card"; }
  std::wstring GetDescription() override { return L""; }
  uint64_t GetSize() override { return 0; }
  OperationResultCode ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return kOperationFailed;
  }
  std::string GetID() override { return ""; }
  ItemResult WriteVCard(std::ostream&, int32_t, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                        const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return ItemResult(kOperationFailed);
  }
  // None of the arguments is read, so a test may pass null for the PST and the pointers.
  ItemResult ConvertToPST(pstcore::pst*, const boost::shared_ptr<pstcore::message>&,
                          const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                          const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return ItemResult(kOperationFailed);
  }
};

}  // namespace ZentrelMIMEEngineCommon::testing
