// Test support: iCalendar and vCard text as its readers see it: unfolded, and split into lines.
#pragma once

#include <string>
#include <vector>

namespace converters_testing {

// The text with every fold (CR LF and one space) taken out.
inline std::string Unfold(std::string text) {
  for (size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
  return text;
}

// The pieces of the text between CR LF pairs.
inline std::vector<std::string> PhysicalLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2) {
    lines.push_back(text.substr(from, at - from));
  }
  lines.push_back(text.substr(from));
  return lines;
}

}  // namespace converters_testing
