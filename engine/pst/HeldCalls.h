// Log and progress calls that a source's iterator makes on the read-ahead thread are kept with the
// item it was working on and made on the export thread when the export reaches that item, so that
// the log and the window see them in the order of a walk made on one thread.
#pragma once

#include <boost/shared_ptr.hpp>
#include <functional>
#include <string>
#include <vector>

#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/IProgressPresenter.h"

namespace ZentrelMIMEEngineCommon {

// While an instance lives, the calls that OrderedLogger and OrderedPresenter receive on the thread
// that made it are kept in it instead of being made; on every other thread they go straight
// through. It belongs to its thread: made, used and destroyed there.
class HeldCalls {
 public:
  // REQUIRES: no other HeldCalls lives on this thread.
  HeldCalls();
  // The calls still held are dropped, not made; calls on this thread go straight through again.
  ~HeldCalls();
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;

  // The calls held since the previous Take, in the order they were made; holding goes on.
  std::vector<std::function<void()>> Take();

  // Runs `call` now, or keeps it when the calling thread's calls are held.
  static void CallInOrder(std::function<void()> call);
  // Whether the calling thread's calls are held.
  static bool Holding();

 private:
  std::vector<std::function<void()>> calls_;
};

// The logger an iterator is given: its lines keep the order of the walk.
class OrderedLogger : public ZentrelCommon::ILogger {
 public:
  // REQUIRES: `logger` is not empty.
  explicit OrderedLogger(boost::shared_ptr<ZentrelCommon::ILogger> logger) : logger_(std::move(logger)) {}

  // A line held for later counts as taken.
  bool Log(const std::wstring& message, bool toMemory, bool toFile) override;
  boost::shared_ptr<ZTFileData> GetLogFile() override { return logger_->GetLogFile(); }
  std::string GetLogPath() override { return logger_->GetLogPath(); }
  std::wstring GetLogText(uint64_t tail) override { return logger_->GetLogText(tail); }

 private:
  boost::shared_ptr<ZentrelCommon::ILogger> logger_;
};

// The presenter an iterator is given: what the window is shown keeps the order of the walk.
class OrderedPresenter : public ZentrelCommon::IProgressPresenter {
 public:
  // REQUIRES: `presenter` is not empty.
  explicit OrderedPresenter(boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter)
      : presenter_(std::move(presenter)) {}

  void SetCurrentTotal(int64_t total) override;
  void SetOverallTotal(int64_t total) override;
  void Advance(int64_t units) override;
  void SetCurrentName(const std::wstring& name) override;
  void SetOverallFoldersLabel(const std::wstring& label) override;
  void PostMessage(const std::wstring& message) override;
  void PostFilePath(const std::wstring& path) override;

 private:
  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
};

}  // namespace ZentrelMIMEEngineCommon
