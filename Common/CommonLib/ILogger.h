// The export log: one call per event of an export, to the brief report kept in memory, to the
// detailed log file, or to both.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

class ZTFileData;

namespace ZentrelCommon {

class ILogger {
 public:
  virtual ~ILogger() = default;
  // Appends the message as one line to each destination asked for. False when the log file did
  // not take the whole line; the brief report always does.
  virtual bool Log(const std::wstring& message, bool toMemory, bool toFile) = 0;
  virtual boost::shared_ptr<ZTFileData> GetLogFile() = 0;
  virtual std::string GetLogPath() = 0;
  // The complete lines of the log file within about the last `tail` bytes.
  virtual std::wstring GetLogText(uint64_t tail) = 0;
  // The lines logged to the file from BeginLines to the matching EndLines may be written together
  // at EndLines, in their order, instead of each as it comes: for lines logged one after another
  // with no work between them. Pairs may nest. Each line is written at once by default.
  virtual void BeginLines() {}
  virtual void EndLines() {}
};

// BeginLines for the scope's life; nothing for an empty logger.
class LinesTogether {
 public:
  explicit LinesTogether(const boost::shared_ptr<ILogger>& logger) : logger_(logger.get()) {
    if (logger_ != nullptr) logger_->BeginLines();
  }
  ~LinesTogether() {
    if (logger_ != nullptr) logger_->EndLines();
  }
  LinesTogether(const LinesTogether&) = delete;
  LinesTogether& operator=(const LinesTogether&) = delete;

 private:
  ILogger* logger_;
};

}  // namespace ZentrelCommon
