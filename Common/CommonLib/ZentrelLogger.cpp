#include "Common/CommonLib/ZentrelLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTLineReader.h"

namespace ZentrelMIMEEngineCommon {
namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t kByteOrderMarkSize = 3;
constexpr size_t kCopyBlockSize = 65536;
// A file is trimmed once it is larger than this many times the limit.
constexpr double kTrimSlack = 1.2;
// How long lines go on through the open handle of a file that still has a name before the path is
// asked again what it names.
constexpr int64_t kPathAskIntervalMilliseconds = 1000;
// Room a held log takes ahead at once, past the line that needs it, so that it asks the system for
// room about once every few lines rather than at every line.
constexpr off_t kReserveBytes = 4 * ZentrelLogger::kKeptBytes;

// Closes a descriptor when the scope ends, unless it was closed before.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Copies everything after the first LF at or after `from` in `in` to `out`. Returns the number
// of bytes copied, or -1 on a read or write error.
int64_t CopyAfterFirstLineEnd(int in, off_t from, int out) {
  if (lseek(in, from, SEEK_SET) != from) return -1;
  const auto block = std::make_unique<char[]>(kCopyBlockSize);
  bool atLineStart = false;
  int64_t copied = 0;
  for (;;) {
    const ssize_t got = ::read(in, block.get(), kCopyBlockSize);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) return copied;
    const char* begin = block.get();
    const char* end = begin + got;
    if (!atLineStart) {
      const char* lineEnd = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(got)));
      if (lineEnd == nullptr) continue;
      atLineStart = true;
      begin = lineEnd + 1;
    }
    if (!WriteAll(out, begin, static_cast<size_t>(end - begin))) return -1;
    copied += end - begin;
  }
}

void ReportTrimFailure(const std::string& path, const char* step, int error) {
  ZT_DIAGNOSTIC_ERROR("%s ERROR: ZentrelLogger - Unable to trim log file %s - %s: %s\n", path.c_str(), step,
                      std::strerror(error));
}

template <class Text>
bool HasLineBreak(const Text& message) {
  return std::any_of(message.begin(), message.end(), [](auto c) { return c == '\r' || c == '\n'; });
}

// `message` appended to `text` with every line break in it (CR LF, a CR or an LF alone) written as
// CR LF, so that the log keeps one line-end convention whatever its callers hand it. Serves wide
// text and UTF-8, whose CR and LF are never part of a longer sequence.
template <class Text>
void AppendWithCrLfLineEnds(const Text& message, Text& text) {
  text.reserve(text.size() + message.size() + 16);
  size_t start = 0;
  for (size_t i = 0; i < message.size(); ++i) {
    const auto c = message[i];
    if (c != '\r' && c != '\n') continue;
    text.append(message, start, i - start);
    text += '\r';
    text += '\n';
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
    start = i + 1;
  }
  text.append(message, start, message.size() - start);
}

// The brief report keeps each character's value in groups of seven bits, the lowest first, every
// byte but a character's last with its high bit set. A character repeated more than
// kShortestKeptRun times is kept once and followed by the count of its repeats in the same groups
// ended by a zero byte: no character's bytes end so (a zero last group follows no other), and a
// rule line of seventy characters takes five bytes.
constexpr size_t kShortestKeptRun = 4;

size_t KeptBytes(uint64_t value) {
  size_t bytes = 1;
  for (; value >= 0x80; value >>= 7) ++bytes;
  return bytes;
}

char* PutKept(uint64_t value, char* out) {
  for (; value >= 0x80; value >>= 7) *out++ = static_cast<char>(0x80 | (value & 0x7F));
  *out++ = static_cast<char>(value);
  return out;
}

// The bytes of `repeats` (one at least) more of the character before: its groups and the zero.
size_t RepeatBytes(uint64_t repeats) { return KeptBytes(repeats) + 1; }

char* PutRepeats(uint64_t repeats, char* out) {
  do {
    *out++ = static_cast<char>(0x80 | (repeats & 0x7F));
    repeats >>= 7;
  } while (repeats != 0);
  *out++ = 0;
  return out;
}

// Calls `visit(c, length)` for each run of one character in `text`, in order.
template <class Visit>
void ForEachRun(std::wstring_view text, Visit visit) {
  for (size_t i = 0; i < text.size();) {
    size_t next = i + 1;
    while (next < text.size() && text[next] == text[i]) ++next;
    visit(static_cast<uint64_t>(static_cast<uint32_t>(text[i])), next - i);
    i = next;
  }
}

// `text` appended to `kept` as the brief report keeps it (above).
void AppendKept(std::wstring_view text, std::string& kept) {
  // Measured first, then written in place: most characters are ASCII, one byte each.
  size_t bytes = 0;
  ForEachRun(text, [&bytes](uint64_t value, size_t length) {
    bytes += length > kShortestKeptRun ? KeptBytes(value) + RepeatBytes(length - 1) : KeptBytes(value) * length;
  });
  const size_t at = kept.size();
  kept.resize(at + bytes);
  char* out = kept.data() + at;
  ForEachRun(text, [&out](uint64_t value, size_t length) {
    out = PutKept(value, out);
    if (length > kShortestKeptRun) {
      out = PutRepeats(length - 1, out);
    } else {
      for (size_t i = 1; i < length; ++i) out = PutKept(value, out);
    }
  });
}

// Writes all of `size` bytes through `calls`; `written` counts what went in, also on failure.
bool WriteAll(LogFileCalls& calls, int fd, const char* bytes, size_t size, size_t& written) {
  written = 0;
  while (written < size) {
    const ssize_t done = calls.Write(fd, bytes + written, size - written);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = EIO;
      return false;
    }
    written += static_cast<size_t>(done);
  }
  return true;
}

// What a user reads of a held log's end: the cause of `error` and the system's text.
std::wstring EndCause(int error) {
  const wchar_t* cause = L"The log could not be written";
  if (error == ENOSPC) cause = L"The disk is full";
  if (error == EDQUOT) cause = L"The disk quota of this user is used up";
  if (error == EFBIG)
    cause = L"The log has reached the largest file that this process (its file-size limit) or the disk allows";
  return std::wstring(cause) + L" (" + ZentrelStringUtilities::UTF8ToWString(ZTFileSystem::SystemErrorText(error)) +
         L")";
}

}  // namespace

int LogFileCalls::Status(int fd, struct stat& status) { return ::fstat(fd, &status); }

int LogFileCalls::Reserve(int fd, off_t offset, off_t length) {
  int taken;
  do {
    taken = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
  } while (taken != 0 && errno == EINTR);
  return taken;
}

ssize_t LogFileCalls::Write(int fd, const void* bytes, size_t size) { return ::write(fd, bytes, size); }

int LogFileCalls::CutTo(int fd, off_t size, off_t through) {
  if (::ftruncate(fd, size) != 0) return -1;
  // A size set again drops the room past it on most file systems; the others let a hole be
  // punched there.
  if (through > size) ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size, through - size);
  return 0;
}

bool TrimLogFile(const std::string& path, int64_t limit) {
  if (limit < 1) return false;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  if (!(static_cast<double>(limit) * kTrimSlack < static_cast<double>(status.st_size))) return false;

  const Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0 || fstat(in.get(), &status) != 0) {
    ReportTrimFailure(path, "open", errno);
    return false;
  }
  // Beside the log, so that the rename below replaces it in one step on the same volume.
  std::string temporary = path + ".XXXXXX";
  Descriptor out(mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) {
    ReportTrimFailure(path, "create temporary file", errno);
    return false;
  }
  const auto fail = [&](const char* step) {
    ReportTrimFailure(path, step, errno);
    unlink(temporary.c_str());
    return false;
  };
  if (fchmod(out.get(), status.st_mode & 07777) != 0) return fail("fchmod");
  if (!WriteAll(out.get(), kByteOrderMark, kByteOrderMarkSize)) return fail("write");
  const int64_t copied = CopyAfterFirstLineEnd(in.get(), std::max<off_t>(status.st_size - limit, 0), out.get());
  if (copied < 0) return fail("copy");
  struct stat written {};
  if (fstat(out.get(), &written) != 0) return fail("fstat");
  if (written.st_size != static_cast<off_t>(kByteOrderMarkSize + copied)) {
    errno = EIO;
    return fail("verify");
  }
  if (fsync(out.get()) != 0) return fail("fsync");
  if (!out.Close()) return fail("close");
  if (rename(temporary.c_str(), path.c_str()) != 0) return fail("rename");
  return true;
}

ZentrelLogger::ZentrelLogger(const std::string& path, bool useTimestamps, int64_t sizeLimit,
                             boost::shared_ptr<SchedulerClock> clock)
    : logPath_(path),
      logFile_(boost::make_shared<ZTFileData>(path, 1)),
      useTimestamps_(useTimestamps),
      sizeLimit_(sizeLimit),
      clock_(std::move(clock)) {
  if (logFile_->GetSize() != 0) return;
  const ZTDataLock<ZTFileData> file(logFile_);
  byteOrderMarkPending_ = file.Write(kByteOrderMark, kByteOrderMarkSize) != kByteOrderMarkSize;
}

ZentrelLogger::ZentrelLogger(const ZTFileSystem::OpenDescriptor& folder, const std::string& name,
                             const std::string& path, bool useTimestamps, std::shared_ptr<LogFileCalls> calls)
    : logPath_(path), useTimestamps_(useTimestamps), sizeLimit_(0), calls_(std::move(calls)) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) fileSizeLimit_ = limit.rlim_cur;
  const int fd =
      ::openat(folder.fd, name.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    heldOpenError_ = errno;
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ZentrelLogger - Unable to open log file %s: %s\n", path.c_str(),
                        std::strerror(heldOpenError_));
    return;
  }
  held_ = std::make_shared<const ZTFileSystem::OpenDescriptor>(fd);
  logFile_ = boost::make_shared<ZTFileData>(path, ZTFileData::Reopening(held_));
  struct stat status {};
  const int statusError = calls_->Status(fd, status) != 0 ? errno : 0;
  if (statusError != 0 || !S_ISREG(status.st_mode)) {
    // Only a regular file is a log; what else has the name takes no line.
    heldOpenError_ = statusError != 0 ? statusError : EINVAL;
    held_.reset();
    logFile_.reset();
    return;
  }
  // The room kept is taken before anything is written: a disk without it takes no line but what
  // fits of those that say so.
  heldEnd_ = status.st_size;
  const bool empty = status.st_size == 0;
  byteOrderMarkPending_ = empty;
  if (!TakeRoom(status.st_size, empty ? kByteOrderMarkSize : 0)) {
    EndHeld(errno);
  } else if (empty) {
    byteOrderMarkPending_ = AppendWhole(std::string(kByteOrderMark, kByteOrderMarkSize), 0) != 0;
  }
}

std::string ZentrelLogger::FileLine(const std::wstring& message, const std::string& timestamp) {
  // Converted once; most lines have no timestamp and no break inside, and are taken as they are.
  std::string utf8 = ZentrelStringUtilities::WStringToUTF8(message);
  if (timestamp.empty() && !HasLineBreak(utf8)) {
    utf8 += "\r\n";
    return utf8;
  }
  std::string line = timestamp;
  AppendWithCrLfLineEnds(utf8, line);
  line += "\r\n";
  return line;
}

bool ZentrelLogger::Log(const std::wstring& rawMessage, bool toMemory, bool toFile) {
  const std::string timestamp = useTimestamps_ ? std::string(DiagnosticTimestamp()) + '\t' : std::string();
  if (toMemory) {
    if (!timestamp.empty()) AppendKept(ZentrelStringUtilities::UTF8ToWString(timestamp), memoryText_);
    // Most lines have no break inside and are kept as they are.
    if (HasLineBreak(rawMessage)) {
      std::wstring line;
      AppendWithCrLfLineEnds(rawMessage, line);
      AppendKept(line, memoryText_);
    } else {
      AppendKept(rawMessage, memoryText_);
    }
    AppendKept(L"\r\n", memoryText_);
  }
  if (!toFile) return true;

  std::string line = FileLine(rawMessage, timestamp);
  if (linesTogether_ > 0 || !unsavedFiles_.empty()) {
    heldLines_ += line;
    ++heldLineCount_;
    return true;
  }
  if (!heldLines_.empty()) {
    // Lines that waited for this one go before it, in its write.
    std::string lines = std::move(heldLines_);
    const uint64_t count = heldLineCount_ + 1;
    heldLines_.clear();
    heldLineCount_ = 0;
    lines += line;
    return WriteLines(std::move(lines), count);
  }
  return WriteLines(std::move(line));
}

std::wstring ZentrelLogger::MemoryText() const {
  // Read twice, to be made at its length at once: the report of a large export is its largest text.
  const auto read = [this](auto character, auto repeats) {
    uint64_t value = 0;
    unsigned shift = 0;
    for (const char byte : memoryText_) {
      const auto bits = static_cast<uint64_t>(static_cast<unsigned char>(byte));
      if (shift < 64) value |= (bits & 0x7F) << shift;
      if ((bits & 0x80) != 0) {
        shift += 7;
        continue;
      }
      if (bits == 0 && shift > 0) {
        repeats(static_cast<size_t>(value));
      } else {
        character(static_cast<wchar_t>(value));
      }
      value = 0;
      shift = 0;
    }
  };
  size_t length = 0;
  read([&length](wchar_t) { ++length; }, [&length](size_t repeats) { length += repeats; });
  std::wstring text(length, L'\0');
  wchar_t* next = text.data();
  read([&next](wchar_t c) { *next++ = c; },
       [&next](size_t repeats) {
         next = std::fill_n(next, repeats, next[-1]);
       });
  return text;
}

ZentrelLogger::~ZentrelLogger() {
  // The top of the logger's life: a failure to write only loses the lines held.
  try {
    if (!heldLines_.empty()) WriteLines(std::move(heldLines_), heldLineCount_);
    End(std::wstring());
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ZentrelLogger - the last lines of the log could not be written: %s\n", e.what());
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ZentrelLogger - the last lines of the log could not be written\n");
  }
}

void ZentrelLogger::EndLines() {
  if (linesTogether_ == 0 || --linesTogether_ > 0) return;
  WriteHeldLines();
}

void ZentrelLogger::EndLinesWithNext() {
  if (linesTogether_ > 0) --linesTogether_;
}

void ZentrelLogger::BeginUnsaved(const void* file) {
  if (std::find(unsavedFiles_.begin(), unsavedFiles_.end(), file) == unsavedFiles_.end()) unsavedFiles_.push_back(file);
}

bool ZentrelLogger::LogSaved(const void* file, const std::wstring& message) {
  // Taken out first, so that the line goes with those held in one write once no file holds more.
  std::erase(unsavedFiles_, file);
  return Log(message, false, true);
}

void ZentrelLogger::EndUnsaved(const void* file) {
  std::erase(unsavedFiles_, file);
  WriteHeldLines();
}

void ZentrelLogger::WriteHeldLines() {
  if (linesTogether_ > 0 || !unsavedFiles_.empty() || heldLines_.empty()) return;
  std::string lines = std::move(heldLines_);
  const uint64_t count = heldLineCount_;
  heldLines_.clear();
  heldLineCount_ = 0;
  // Called as a scope ends, an exception's unwinding among them: a failure to write loses only
  // these lines, as a failed Log would.
  try {
    WriteLines(std::move(lines), count);
  } catch (const std::exception& e) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ZentrelLogger - lines of the log could not be written: %s\n", e.what());
  } catch (...) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: ZentrelLogger - lines of the log could not be written\n");
  }
}

bool ZentrelLogger::WriteLines(std::string text, uint64_t lines) {
  errno = 0;
  int error = heldOpenError_;
  bool written = false;
  if (held_) {
    written = WriteHeld(std::move(text));
    if (!written) error = errno;
  } else if (heldOpenError_ == 0) {
    written = WriteByPath(std::move(text));
    if (!written) error = logFile_->OpenError() != 0 ? logFile_->OpenError() : errno;
  }
  if (!written) {
    if (failedLines_ == 0) firstFailure_ = error;
    failedLines_ += lines;
  }
  return written;
}

bool ZentrelLogger::WriteHeld(std::string text) {
  if (endedBy_ != 0) {
    errno = endedBy_;
    return false;
  }
  off_t end = 0;
  int error = HeldEnd(end) ? 0 : errno;
  if (error == 0 && byteOrderMarkPending_ && end == 0) text.insert(0, kByteOrderMark, kByteOrderMarkSize);
  if (error == 0) error = TakeRoom(end, text.size()) ? AppendWhole(text, end) : errno;
  if (error == 0) {
    byteOrderMarkPending_ = false;
    return true;
  }
  EndHeld(error);
  errno = error;
  return false;
}

bool ZentrelLogger::TakeRoom(off_t end, size_t size) {
  const off_t through = end + static_cast<off_t>(size) + kKeptBytes;
  if (fileSizeLimit_ != RLIM_INFINITY && static_cast<rlim_t>(through) > fileSizeLimit_) {
    errno = EFBIG;
    return false;
  }
  if (through <= reservedTo_ || !canReserve_) return true;
  // Room ahead for the next lines too where the disk has it; else the least the log needs.
  for (const off_t ahead : {through - kKeptBytes + kReserveBytes, through}) {
    if (calls_->Reserve(held_->fd, end, ahead - end) == 0) {
      reservedTo_ = ahead;
      return true;
    }
    if (errno != ENOSPC && errno != EDQUOT && errno != EFBIG) break;
  }
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return false;
  // A file system that takes no room ahead (or no file system: a device): the lines are written
  // without it, and a full disk may leave less room than the closing lines need.
  canReserve_ = false;
  return true;
}

bool ZentrelLogger::HeldEnd(off_t& end) {
  if (heldEnd_ < 0) {
    struct stat status {};
    if (calls_->Status(held_->fd, status) != 0) return false;
    heldEnd_ = status.st_size;
  }
  end = heldEnd_;
  return true;
}

int ZentrelLogger::AppendWhole(const std::string& text, off_t end) {
  size_t written = 0;
  if (WriteAll(*calls_, held_->fd, text.data(), text.size(), written)) {
    heldEnd_ = end + static_cast<off_t>(text.size());
    return 0;
  }
  const int error = errno;
  heldEnd_ = -1;
  // A size set again gives back the room taken past it, which is taken anew for the next line.
  if (written > 0 && calls_->CutTo(held_->fd, end, reservedTo_) == 0) reservedTo_ = 0;
  return error;
}

void ZentrelLogger::EndHeld(int error) {
  endedBy_ = error != 0 ? error : EIO;
  AppendClosingLine(L"[Error] " + EndCause(endedBy_) + L": the lines logged after this one are not in this log.");
}

void ZentrelLogger::AppendClosingLine(const std::wstring& message) {
  off_t end = 0;
  if (!HeldEnd(end)) return;
  std::string line = FileLine(message, useTimestamps_ ? std::string(DiagnosticTimestamp()) + '\t' : std::string());
  if (byteOrderMarkPending_ && end == 0) line.insert(0, kByteOrderMark, kByteOrderMarkSize);
  if (AppendWhole(line, end) == 0) byteOrderMarkPending_ = false;
}

void ZentrelLogger::End(const std::wstring& ending) {
  // The log ends: no line waits any longer for a save.
  unsavedFiles_.clear();
  WriteHeldLines();
  if (!held_) return;
  if (endedBy_ != 0 && !ended_) {
    ended_ = true;
    AppendClosingLine(L"[Error] " + EndCause(endedBy_) + L": " + std::to_wstring(failedLines_) +
                      L" lines of this log could not be written." + (ending.empty() ? L"" : L" " + ending));
  }
  off_t end = 0;
  if (reservedTo_ > 0 && HeldEnd(end) && calls_->CutTo(held_->fd, end, reservedTo_) == 0) reservedTo_ = 0;
}

bool ZentrelLogger::WriteByPath(std::string line) {
  const ZTDataLock<ZTFileData> file(logFile_);
  // The handle stays open from line to line while it writes the file the path names. A file
  // deleted or replaced meanwhile (renamed over) has no name left, which the handle's own status
  // shows without a look-up of the path; the path is then asked what it names now, as it is when
  // the handle is not open yet, and at least once a second (a file renamed away, as a log rotation
  // does, still has a name). The file is let go when the path names another file or none, or when
  // it is about to be trimmed (the trim replaces it by its path), and the append below opens what
  // the path names then.
  const int64_t now = clock_->MonotonicMilliseconds();
  struct stat status {};
  bool present = writing_ && now - pathAskedAt_ < kPathAskIntervalMilliseconds && logFile_->OpenFileStatus(status) &&
                 status.st_nlink > 0;
  if (!present) {
    pathAskedAt_ = now;
    present = stat(logPath_.c_str(), &status) == 0;
    if (!present || !writing_ || status.st_dev != writingDevice_ || status.st_ino != writingInode_) {
      file.Reset();
      writing_ = false;
    }
  }
  if (present && sizeLimit_ > 0 && static_cast<double>(sizeLimit_) * kTrimSlack < static_cast<double>(status.st_size)) {
    file.Reset();
    writing_ = false;
    TrimLogFile(logPath_, sizeLimit_);
  }
  file.Seek(0, 2);
  if (byteOrderMarkPending_ && file.GetSize() == 0) line.insert(0, kByteOrderMark, kByteOrderMarkSize);
  const bool written = file.Write(line.data(), line.size()) == line.size();
  const bool flushed = file.Flush();
  if (written) byteOrderMarkPending_ = false;
  if (written && !writing_ && logFile_->OpenFileStatus(status)) {
    writing_ = true;
    writingDevice_ = status.st_dev;
    writingInode_ = status.st_ino;
  }
  return written && flushed;
}

bool ZentrelLogger::StillAtPath() const {
  if (!held_) return true;
  struct stat heldStatus {};
  struct stat named {};
  return ::fstat(held_->fd, &heldStatus) == 0 && ::lstat(logPath_.c_str(), &named) == 0 &&
         heldStatus.st_dev == named.st_dev && heldStatus.st_ino == named.st_ino;
}

std::wstring ZentrelLogger::GetLogText(uint64_t tail) {
  if (!logFile_) return {};
  WriteHeldLines();
  // Lines still held for a save are shown after those of the file, as the file will have them.
  // The tail of them, when they alone fill it, as the tail of a file: its first line reached dropped.
  if (tail <= heldLines_.size()) {
    const size_t cut = heldLines_.find('\n', heldLines_.size() - tail);
    return ZentrelStringUtilities::UTF8ToWString(cut == std::string::npos ? std::string() : heldLines_.substr(cut + 1));
  }
  tail -= heldLines_.size();
  // A held log is read as it is now: opened again from its descriptor, its size measured anew.
  if (held_) logFile_->Reset();
  const ZTDataLock<ZTDataReadable> file(logFile_);
  const auto back = static_cast<int64_t>(std::min<uint64_t>(tail, std::numeric_limits<int64_t>::max()));
  file.Seek(-back, 2);
  ZTLineReader reader(file.Cast<ZTDataStreamIn>());
  std::string line;
  reader.ReadLine(line);
  std::string text;
  for (line.clear(); reader.ReadLine(line); line.clear()) {
    text += line;
    text += "\r\n";
  }
  text += heldLines_;
  return ZentrelStringUtilities::UTF8ToWString(text);
}

}  // namespace ZentrelMIMEEngineCommon
