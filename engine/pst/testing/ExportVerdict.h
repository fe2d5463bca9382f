// Test support: the verdict of an export as its brief report or its log says it. The verdict is
// the line that says how the export ended ("Operation completed successfully.", "Operation
// failed. ...", "Operation completed partially: ...", "Operation canceled by user."); a report
// says one, after every line that bears on it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace export_verdict {

// The lines of `text` that say a verdict, in order.
inline std::vector<std::string> VerdictLines(const std::string& text) {
  std::vector<std::string> found;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("Operation ")) found.push_back(std::move(line));
    at = end + 1;
  }
  return found;
}

// Whether `text` says one verdict, beginning with `verdict`, and says it after the last of each of
// `before` (lines the verdict rests on), and before the line that ends the report.
inline ::testing::AssertionResult SaysOneVerdict(const std::string& text, const std::string& verdict,
                                                 const std::vector<std::string>& before = {}) {
  const std::vector<std::string> verdicts = VerdictLines(text);
  if (verdicts.size() != 1 || !verdicts[0].starts_with(verdict)) {
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << verdicts.size() << " verdicts, not one \"" << verdict << "\":";
    for (const std::string& line : verdicts) failure << "\n  " << line;
    return failure << "\nin:\n" << text;
  }
  const size_t said = text.find(verdicts[0]);
  for (const std::string& line : before) {
    const size_t at = text.rfind(line);
    if (at == std::string::npos || at > said) {
      return ::testing::AssertionFailure() << "\"" << line << "\" is not said before the verdict in:\n" << text;
    }
  }
  const size_t ended = text.rfind("Export process ended at: ");
  if (ended == std::string::npos || ended < said) {
    return ::testing::AssertionFailure() << "the verdict is not followed by the end line in:\n" << text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace export_verdict
