// Progress of a long operation as the engine reports it: totals and units done for the current
// folder and for the whole operation, the labels that go with them, a status message and the path
// being opened. Implemented by the user interface's adapters, which forward to their display; the
// engine calls from its worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "Common/CommonLib/ICancelable.h"

namespace ZentrelCommon {

class IProgressPresenter {
 public:
  virtual ~IProgressPresenter() = default;

  // Starts the current folder's progress: `total` units, none done yet.
  virtual void SetCurrentTotal(int64_t total) = 0;
  // Starts the whole operation's progress: `total` units, none done yet.
  virtual void SetOverallTotal(int64_t total) = 0;
  // Adds `units` to the current folder's and to the overall progress.
  virtual void Advance(int64_t units) = 0;
  // Of the item being worked on, `units` are done (never more than it adds when it ends): shown on
  // top of the units done, without counting the item; the next Advance replaces it.
  virtual void ShowItemProgress(int64_t /*units*/) {}
  // The current folder's label.
  virtual void SetCurrentName(const std::wstring& name) = 0;
  // The folder counter's label.
  virtual void SetOverallFoldersLabel(const std::wstring& label) = 0;
  // A status text (the item being worked on, a scanned directory).
  virtual void PostMessage(const std::wstring& message) = 0;
  // The path of the source being opened.
  virtual void PostFilePath(const std::wstring& path) = 0;
};

// One object that reports progress and carries the cancel request of the same operation.
class ICancelableProgressPresenter : public IProgressPresenter, public ICancelable {};

}  // namespace ZentrelCommon
