// Test support: a logger that keeps every line with the destinations it was logged to.
#pragma once

#include <string>
#include <vector>

#include "Common/CommonLib/ILogger.h"

class RecordingLogger : public ZentrelCommon::ILogger {
 public:
  struct Line {
    std::wstring message;
    bool toMemory;
    bool toFile;
  };

  bool Log(const std::wstring& message, bool toMemory, bool toFile) override {
    lines_.push_back({message, toMemory, toFile});
    return true;
  }
  boost::shared_ptr<ZTFileData> GetLogFile() override { return {}; }
  std::string GetLogPath() override { return ""; }
  std::wstring GetLogText(uint64_t) override { return L""; }

  const std::vector<Line>& Lines() const { return lines_; }
  // The messages alone, in order.
  std::vector<std::wstring> Messages() const {
    std::vector<std::wstring> messages;
    for (const Line& line : lines_) messages.push_back(line.message);
    return messages;
  }
  // Every message, each followed by a line break.
  std::wstring Text() const {
    std::wstring text;
    for (const Line& line : lines_) text += line.message + L"\n";
    return text;
  }

 private:
  std::vector<Line> lines_;
};
