// The export logger: the brief report in memory and the detailed log file, a UTF-8 text with a
// byte order mark and CR LF line ends. The file stays open from line to line; each line trims it
// when a size limit is set, appends and flushes, so each line has reached the operating system
// when Log returns (the lines between BeginLines and EndLines: when EndLines returns, in one
// write; those ended by EndLinesWithNext: in the write of the next line, before it; those logged
// while an output file holds unsaved work: with the line of its save). A file that
// was deleted or replaced under the logger is taken up again by its path: the next line goes to
// whatever file the path names then. A log made in a folder opened already is held by its
// descriptor instead, and never taken up again by its path.
//
// A held log ends with whole lines, and says why it ends where it does. It keeps room taken on the
// disk past its last line (kKeptBytes at least, taken ahead with fallocate where the file system
// can) and within the process's file-size limit, for the lines that close it. The first line the
// file cannot take whole (a full disk, a used-up quota, the file-size limit, a failed write) is
// cut off where part of it went in, and the log takes no line after it but two from the room kept:
// at once, one that names the cause and says that the lines after it are not in the log; and at
// End, one that says how many lines were lost and how the work ended.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/CommonLib/ILogger.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/SchedulerClock.h"
#include "Common/CommonLib/ZTFileData.h"

namespace ZentrelMIMEEngineCommon {

// The calls by which a held log learns its size, takes room on its disk and writes: each answers as
// the system call it stands for (-1 with errno on failure). A test puts in its own to play a disk
// that fills up.
class LogFileCalls {
 public:
  virtual ~LogFileCalls() = default;
  virtual int Status(int fd, struct stat& status);
  // Takes room for the `length` bytes from `offset` without changing the file's size
  // (fallocate with FALLOC_FL_KEEP_SIZE).
  virtual int Reserve(int fd, off_t offset, off_t length);
  virtual ssize_t Write(int fd, const void* bytes, size_t size);
  // Sets the file's size to `size`, and gives back the room taken past it up to `through`.
  virtual int CutTo(int fd, off_t size, off_t through);
};

class ZentrelLogger : public ZentrelCommon::ILogger {
 public:
  // Nothing is opened but to write the byte order mark into a file that is missing or empty; an
  // existing file is appended to. With `useTimestamps` every line begins with the local time and
  // a TAB. A `sizeLimit` above 0 trims the file before a line once it exceeds 1.2 times the limit.
  // `clock` tells when the path was last asked what it names (tests pass one of their own).
  ZentrelLogger(const std::string& path, bool useTimestamps, int64_t sizeLimit,
                boost::shared_ptr<SchedulerClock> clock = SystemSchedulerClock());
  // The log `name` in the folder open as `folder`, created there when missing and opened through no
  // link, then held by its descriptor for the logger's life: every line goes to that file, whatever
  // the folder's path names meanwhile (a folder removed, or replaced by a link, takes no line
  // elsewhere). Never trimmed. `path` is the log's path as the report names it. A log that cannot
  // be opened fails every line written to the file (FailedLines). `calls` reach the system.
  ZentrelLogger(const ZTFileSystem::OpenDescriptor& folder, const std::string& name, const std::string& path,
                bool useTimestamps, std::shared_ptr<LogFileCalls> calls = std::make_shared<LogFileCalls>());
  // Writes the lines of a BeginLines left without its EndLines, then ends the log as End does with
  // no `ending`.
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
  // The lines wait, held, for the next line written to the file, or for End or the logger's end.
  void EndLinesWithNext() override;
  // Lines held for files with unsaved work are written at the save after which no file holds any
  // (in the write of its line), at EndUnsaved of the last file that held them, at End and at the
  // logger's end; GetLogText shows them after the file's lines. Memory holds them meanwhile: about
  // what a save holds, as files save their work often.
  void BeginUnsaved(const void* file) override;
  bool LogSaved(const void* file, const std::wstring& message) override;
  void EndUnsaved(const void* file) override;

  // The brief report: every message logged to memory, each followed by CR LF.
  std::wstring MemoryText() const;
  // The bytes the brief report takes in memory.
  size_t MemoryBytes() const { return memoryText_.size(); }
  // The lines the file did not take whole, and the system's reason of the first of them (0 when it
  // gave none).
  uint64_t FailedLines() const { return failedLines_; }
  int FirstFailure() const { return firstFailure_; }
  // Whether the log's path names, through no link, the file held by its descriptor; true for a log
  // taken up by its path, and for one never opened.
  bool StillAtPath() const;
  // For a held log that lines were lost from (FailedLines), writes its last line from the room
  // kept for it, once: the cause, how many lines are not in the log, and `ending`, a sentence
  // that says how the work ended. Gives back the room taken past the last line. Nothing else for a
  // log taken up by its path. REQUIRES: `ending` of a few hundred bytes at most.
  void End(const std::wstring& ending);

  // Room kept past a held log's last line for the lines that close it.
  static constexpr off_t kKeptBytes = 4096;

 private:
  // Appends `text`, whole lines, to the file; false when the file did not take all of it, which
  // is counted (FailedLines) with `lines` lines.
  bool WriteLines(std::string text, uint64_t lines = 1);
  // Writes the lines held, when no pair is open and no file holds unsaved work; a failure loses
  // only them.
  void WriteHeldLines();
  // The same through the held descriptor, and by the path.
  bool WriteHeld(std::string text);
  bool WriteByPath(std::string text);
  // `message` as a line of the file: `timestamp`, the text with CR LF line breaks, CR LF.
  static std::string FileLine(const std::wstring& message, const std::string& timestamp);
  // Takes room for `size` bytes after `end`, the held file's size, and kKeptBytes past them; false
  // (errno set) when the disk or the file-size limit has no room for that.
  bool TakeRoom(off_t end, size_t size);
  // The held file's size: the one kept, else asked of the system (false, errno set, when it
  // cannot tell).
  bool HeldEnd(off_t& end);
  // Appends `text` to the held file whose size is `end`; where it does not go in whole, cuts off
  // what part of it went in and answers the system's reason (0 when it went in).
  int AppendWhole(const std::string& text, off_t end);
  // Ends the held log for the system's reason `error`: it takes no line after the one it says so in.
  void EndHeld(int error);
  // Writes a closing line from the room kept, at the held file's end.
  void AppendClosingLine(const std::wstring& message);

  // The brief report, each character kept in as few bytes as its value needs (seven bits to a
  // byte, the last byte of a character with its high bit clear): a report that names folders deep
  // in a tree holds each of their paths whole, and at four bytes a character it was the largest
  // thing an export kept.
  std::string memoryText_;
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
  // The BeginLines not yet ended, and the lines held for the file: by them, by the files with
  // unsaved work, or waiting for the next line after EndLinesWithNext.
  int linesTogether_ = 0;
  // The files of BeginUnsaved not saved since (a few at most: the output files open at once).
  std::vector<const void*> unsavedFiles_;
  std::string heldLines_;
  uint64_t heldLineCount_ = 0;
  // The log file held open by its descriptor; empty for a log taken up by its path.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> held_;
  int heldOpenError_ = 0;
  std::shared_ptr<LogFileCalls> calls_;
  // The held file's size as the logger's own writes left it, which is where the next line goes;
  // unknown (-1) after a write that failed, until the file is asked again.
  off_t heldEnd_ = -1;
  // The end of the room taken for the held file, and whether its file system takes room ahead.
  off_t reservedTo_ = 0;
  bool canReserve_ = true;
  // The largest file this process may write (RLIMIT_FSIZE), as it was when the log was opened.
  rlim_t fileSizeLimit_ = RLIM_INFINITY;
  // The system's reason of the line that ended the held log (0 while it takes lines), and whether
  // End wrote its last line.
  int endedBy_ = 0;
  bool ended_ = false;
  uint64_t failedLines_ = 0;
  int firstFailure_ = 0;
};

// Rewrites the log at `path` as a byte order mark followed by its last lines: the bytes after the
// first LF within its last `limit` bytes. Only a file larger than 1.2 times the limit is trimmed.
// The new text is written to a temporary file beside the log, checked, and renamed over the log,
// so a failure at any step leaves the log as it was (and is written to the diagnostic channel).
// True when the log was replaced.
bool TrimLogFile(const std::string& path, int64_t limit);

}  // namespace ZentrelMIMEEngineCommon
