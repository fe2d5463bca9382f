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
};

}  // namespace ZentrelCommon
