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
  // not take the whole line; the brief report always does. A line held back (by BeginLines or
  // BeginUnsaved) counts as taken; should the file not take it when it is written, the line is
  // counted among the log's lost lines as any other.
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
  // As EndLines; where it ends the outermost pair, the lines may also wait for the next line
  // written to the file and go with it in one write (or at the logger's end, when none comes): for
  // lines that frame others and tell of no work done, such as the heading and the closing lines of
  // a folder. A line that says what was done or saved is never held back by them: the lines
  // waiting go before it, in the same write.
  virtual void EndLinesWithNext() { EndLines(); }
  // An output file (`file`, the caller's own address) holds work that it has not saved yet: from
  // now on, the lines logged to the log file may tell of work that is not in that file. They are
  // held back from the log file, in their order, until no file holds unsaved work: the file's save
  // says so with LogSaved, and a file that gives up its hold without a save (a save that failed,
  // a file closed with nothing to save) with EndUnsaved. A log that ends writes them all. What the
  // brief report and GetLogText show is not held back. So after a crash the log file tells of no
  // work that came after the last save of every file it names.
  virtual void BeginUnsaved(const void* /*file*/) {}
  // The save of `file` is on the disk: `message` is logged to the file (only) as the line that
  // says what it saved, and the lines held for `file` go out with it.
  virtual bool LogSaved(const void* file, const std::wstring& message) {
    EndUnsaved(file);
    return Log(message, false, true);
  }
  virtual void EndUnsaved(const void* /*file*/) {}
};

// BeginLines for the scope's life (ended by EndLinesWithNext when `withNext`); nothing for an empty
// logger.
class LinesTogether {
 public:
  enum class Written { kAtEnd, kWithNextLine };
  explicit LinesTogether(const boost::shared_ptr<ILogger>& logger, Written written = Written::kAtEnd)
      : logger_(logger.get()), withNext_(written == Written::kWithNextLine) {
    if (logger_ != nullptr) logger_->BeginLines();
  }
  ~LinesTogether() {
    if (logger_ == nullptr) return;
    if (withNext_) {
      logger_->EndLinesWithNext();
    } else {
      logger_->EndLines();
    }
  }
  LinesTogether(const LinesTogether&) = delete;
  LinesTogether& operator=(const LinesTogether&) = delete;

 private:
  ILogger* logger_;
  bool withNext_;
};

}  // namespace ZentrelCommon
