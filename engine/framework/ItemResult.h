// What writing one item came to, handed on unchanged by every layer: from the conversion or copy
// that wrote it, through the asset and the output folder's import, to the export's summary. It
// keeps its cause: why an item was not written, and each part an item was written without.
//
// "Written, with parts left out" is a result of its own, kOperationWarnings with the parts named;
// no layer turns it into a plain success. Where a layer must answer an import code instead
// (ImportResultOf), the parts travel on in AssetOperationResult::leftOut.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "engine/framework/AssetTypes.h"

namespace ZentrelMIMEEngineCommon {

// Every writer's result is examined: a result dropped is a loss that nobody reports.
class [[nodiscard]] ItemResult {
 public:
  // A result of `code` without a cause: kOperationSucceeded (written whole, the default),
  // kOperationAborted, kOperationFailed or kOperationBusy. kOperationWarnings, which a result has
  // only with a part named, names one ("a part of the item, which its conversion did not name").
  // Any other value is a failure. Explicit: a bare code does not pass for a result where a loss
  // should travel.
  explicit ItemResult(OperationResultCode code = kOperationSucceeded);

  // Written whole.
  static ItemResult Whole() { return ItemResult(kOperationSucceeded); }
  // Not written, for `reason` (words for the log: what could not be read or written, and why).
  static ItemResult Failed(std::wstring reason);

  // Notes a part the item is written without, with why (words for the log: "attachment "a.pdf"
  // could not be read: ..."). A written item becomes one written with loss (kOperationWarnings);
  // a result of another code keeps it, and the part.
  void AddLeftOut(std::wstring part);
  // Notes every part that `inner` (the result of a piece written on its own, such as an attached
  // message) was written without, each after `where`.
  void AddLeftOutOf(const ItemResult& inner, const std::wstring& where);

  OperationResultCode Code() const { return code_; }
  // Whether the item was written: whole (kOperationSucceeded) or with loss (kOperationWarnings).
  bool Written() const { return code_ == kOperationSucceeded || code_ == kOperationWarnings; }
  // Why the item was not written; empty when written or when no reason was given.
  const std::wstring& Reason() const { return reason_; }
  // The parts the item was written without, in the order they were met; empty when whole.
  const std::vector<std::wstring>& LeftOut() const { return leftOut_; }

  // Compares the code: callers keep comparing against kOperationSucceeded and the other codes.
  friend bool operator==(const ItemResult& result, OperationResultCode code) { return result.code_ == code; }

 private:
  OperationResultCode code_;
  std::wstring reason_;
  std::vector<std::wstring> leftOut_;
};

// The code, the reason and the parts left out, in UTF-8 (for test failures and the diagnostic
// channel).
std::ostream& operator<<(std::ostream& out, const ItemResult& result);

// The import code an output folder answers for an item whose writing came to `written`:
// kImportWritten with the parts left out in `leftOut`; kImportRetry for kOperationBusy;
// kImportCancelled for kOperationAborted (the item given up at a stop); kImportFailed otherwise, the reason in `message` (UTF-8). The import codes are the interface's;
// a folder that has its own (a file that has reached its size limit) sets them after.
AssetOperationResult ImportResultOf(const ItemResult& written);

}  // namespace ZentrelMIMEEngineCommon
