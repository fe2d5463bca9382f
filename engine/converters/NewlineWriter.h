// Text written with one kind of line end: every line end of the input (CR LF, a lone CR or a lone
// LF) becomes the writer's newline, and with mbox quoting every line that begins with zero or more
// ">" and then "From " (exact case) gets one more ">" in front. Input comes in pieces of any size;
// a line end split between two pieces counts once. Only the start of a line that may still turn
// out to need the ">" is held back: a count of ">" and at most four letters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>
#include <string>

#include "Common/CommonLib/ZTData.h"

namespace ZentrelMIMEEngineCommon {

class NewlineWriter {
 public:
  // `out` and `newline` outlive the writer.
  NewlineWriter(std::ostream& out, const char* newline, bool quoteFrom);
  NewlineWriter(const NewlineWriter&) = delete;
  NewlineWriter& operator=(const NewlineWriter&) = delete;

  void Write(const char* data, size_t size);
  // Writes what is held back. A last line without a line end gets none.
  void Finish();
  // Whether what was written so far is empty or ends with a line end.
  bool AtLineStart() const { return atLineStart_; }

 private:
  void EndLine(char terminator);
  void ReleaseHeld();

  std::ostream& out_;
  const char* newline_;
  const bool quoteFrom_;
  // At the start of a line, while it may still begin with ">"s and "From ".
  bool matching_;
  uint64_t quotes_ = 0;
  size_t fromLetters_ = 0;
  bool afterCR_ = false;
  bool atLineStart_ = true;
};

// A stream buffer that writes what it is given through a NewlineWriter: text made with CR LF line
// ends (iCalendar, for one) written with a converter's newline. Unbuffered; Finish at the end.
class NewlineBuffer : public std::streambuf {
 public:
  NewlineBuffer(std::ostream& out, const char* newline, bool quoteFrom) : writer_(out, newline, quoteFrom) {}
  void Finish() { writer_.Finish(); }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* bytes, std::streamsize count) override;

 private:
  NewlineWriter writer_;
};

// Copies `source` (locked by the holder) to its end through a NewlineWriter. True when what it
// wrote is empty or ends with a line end.
bool CopyWithNewlines(const ZTDataLock<ZTDataStreamIn>& source, std::ostream& out, const char* newline, bool quoteFrom);
// The same from the current position of a stream.
bool CopyWithNewlines(std::istream& source, std::ostream& out, const char* newline, bool quoteFrom);

// The encoded text of a body in an mbox entry: every line end becomes `newline`, and "From "
// lines are quoted.
void EscapeMboxFromLines(ZTDataLock<ZTDataStreamIn> source, std::ostream& out, const std::string& newline);

}  // namespace ZentrelMIMEEngineCommon
