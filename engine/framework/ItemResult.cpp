/*
 * Keeps a result's code and its list of parts in step, so that kOperationWarnings comes with at
 * least one part, and derives the printed text and the import answer from them.
 */
#include "engine/framework/ItemResult.h"

#include <ostream>
#include <utility>

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {

ItemResult::ItemResult(OperationResultCode code) : code_(code) {
  switch (code) {
    case kOperationSucceeded:
    case kOperationAborted:
    case kOperationFailed:
    case kOperationBusy:
      break;
    case kOperationWarnings:
      leftOut_.push_back(L"a part of the item, which its conversion did not name");
      break;
    // A number outside the named codes, such as 7, must not pass for a written item.
    default:
      code_ = kOperationFailed;
      break;
  }
}

ItemResult ItemResult::Failed(std::wstring reason) {
  ItemResult result(kOperationFailed);
  result.reason_ = std::move(reason);
  return result;
}

void ItemResult::AddLeftOut(std::wstring part) {
  // Only plain success changes, so a failed or busy item never turns into a written one.
  if (code_ == kOperationSucceeded) code_ = kOperationWarnings;
  leftOut_.push_back(std::move(part));
}

void ItemResult::AddLeftOutOf(const ItemResult& inner, const std::wstring& where) {
  // `inner` must be another object, since the list walked here would otherwise grow under the
  // loop. Its code and reason are not taken over: a failed `inner` without parts changes nothing.
  for (const std::wstring& part : inner.leftOut_) AddLeftOut(where + part);
}

std::ostream& operator<<(std::ostream& out, const ItemResult& result) {
  out << "code " << result.Code();
  if (!result.Reason().empty()) out << ", " << ZentrelStringUtilities::WStringToUTF8(result.Reason());
  for (const std::wstring& part : result.LeftOut()) {
    out << "; left out: " << ZentrelStringUtilities::WStringToUTF8(part);
  }
  return out;
}

AssetOperationResult ImportResultOf(const ItemResult& written) {
  if (written.Written()) return {kImportWritten, "", "", written.LeftOut()};
  if (written.Code() == kOperationBusy) return {kImportRetry, "", ""};
  if (written.Code() == kOperationAborted) return {kImportCancelled, "", ""};
  return {kImportFailed, ZentrelStringUtilities::WStringToUTF8(written.Reason()), ""};
}

}  // namespace ZentrelMIMEEngineCommon
