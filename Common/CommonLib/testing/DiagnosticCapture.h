// Test support: redirects the diagnostic channel into a temporary file for the lifetime of the
// object and hands back what was written.
#pragma once

#include <cstdio>
#include <string>

#include "Common/CommonLib/DiagnosticLog.h"

class DiagnosticCapture {
 public:
  explicit DiagnosticCapture(int level = kDiagnosticError)
      : file_(std::tmpfile()), savedFile_(DiagnosticLogFile), savedLevel_(DiagnosticLogLevel) {
    DiagnosticLogFile = file_;
    DiagnosticLogLevel = level;
  }
  ~DiagnosticCapture() {
    DiagnosticLogFile = savedFile_;
    DiagnosticLogLevel = savedLevel_;
    std::fclose(file_);
  }
  DiagnosticCapture(const DiagnosticCapture&) = delete;
  DiagnosticCapture& operator=(const DiagnosticCapture&) = delete;

  // Everything written so far.
  std::string Text() const {
    std::string text;
    std::rewind(file_);
    char block[4096];
    for (size_t n; (n = std::fread(block, 1, sizeof block, file_)) != 0;) text.append(block, n);
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

  // Number of lines written so far that contain `needle`.
  int Count(const std::string& needle) const {
    const std::string text = Text();
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
  }

 private:
  FILE* file_;
  FILE* savedFile_;
  int savedLevel_;
};
