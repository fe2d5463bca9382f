// The export logger: the brief report in memory and the detailed log file, a UTF-8 text with a
// byte order mark and CR LF line ends. The file stays open from line to line; each line trims it
// when a size limit is set, appends and flushes, so each line has reached the operating system
// when Log returns (the lines between BeginLines and EndLines: when EndLines returns, in one
// write). A file that was deleted or replaced under the logger is taken up again by its
// path: the next line goes to whatever file the path names then.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/SchedulerClock.h"
#include "Common/CommonLib/ZTFileData.h"

namespace ZentrelMIMEEngineCommon {

class ZentrelLogger : public ZentrelCommon::ILogger {
 public:
  // Nothing is opened but to write the byte order mark into a file that is missing or empty; an
  // existing file is appended to. With `useTimestamps` every line begins with the local time and
  // a TAB. A `sizeLimit` above 0 trims the file before a line once it exceeds 1.2 times the limit.
  // `clock` tells when the path was last asked what it names (tests pass one of their own).
  ZentrelLogger(const std::string& path, bool useTimestamps, int64_t sizeLimit,
                boost::shared_ptr<SchedulerClock> clock = SystemSchedulerClock());
  // Writes the lines of a BeginLines left without its EndLines.
  ~ZentrelLogger() override;
  ZentrelLogger(const ZentrelLogger&) = delete;
  ZentrelLogger& operator=(const ZentrelLogger&) = delete;

  // Every line break inside the message is written as CR LF, like the line's own end. The brief
  // report has no lock: one thread logs, and the report is read when it has finished.
  bool Log(const std::wstring& message, bool toMemory, bool toFile) override;
  boost::shared_ptr<ZTFileData> GetLogFile() override { return logFile_; }
  std::string GetLogPath() override { return logPath_; }
  // Lines within the last `tail` bytes, each followed by CR LF. The first line reached is dropped,
  // as the seek may have cut it (so the file's first line never appears), and so is a last line
  // without a line end.
  std::wstring GetLogText(uint64_t tail) override;
  void BeginLines() override { ++linesTogether_; }
  void EndLines() override;

  // The brief report: every message logged to memory, each followed by CR LF.
  const std::wstring& MemoryText() const { return memoryText_; }

 private:
  // Appends `text`, whole lines, to the file; false when the file did not take all of it.
  bool WriteLines(std::string text);

  std::wstring memoryText_;
  std::string logPath_;
  boost::shared_ptr<ZTFileData> logFile_;
  bool useTimestamps_;
  int64_t sizeLimit_;
  // The byte order mark could not be written at construction; it goes before the first line.
  bool byteOrderMarkPending_ = false;
  // Whether the log file's handle is open on the file below, found at the path after a line was
  // written; lines go on through the handle only while the path names that same file.
  bool writing_ = false;
  dev_t writingDevice_ = 0;
  ino_t writingInode_ = 0;
  boost::shared_ptr<SchedulerClock> clock_;
  // When the path was last asked what it names, on the clock's monotonic scale.
  int64_t pathAskedAt_ = 0;
  // The BeginLines not yet ended, and the lines they hold for the file.
  int linesTogether_ = 0;
  std::string heldLines_;
};

// Rewrites the log at `path` as a byte order mark followed by its last lines: the bytes after the
// first LF within its last `limit` bytes. Only a file larger than 1.2 times the limit is trimmed.
// The new text is written to a temporary file beside the log, checked, and renamed over the log,
// so a failure at any step leaves the log as it was (and is written to the diagnostic channel).
// True when the log was replaced.
bool TrimLogFile(const std::string& path, int64_t limit);

}  // namespace ZentrelMIMEEngineCommon
