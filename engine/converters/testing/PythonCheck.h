// Test support: a second reader of converted text, independent of this project: a script run by
// the system's Python with Debian's modules (vobject for vCard, icalendar for iCalendar) on a file
// of the text, as a black box. Where the interpreter or the module is missing, the check is
// reported as not available and the test skips it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace converters_testing {

inline constexpr char kSystemPython[] = "/usr/bin/python3";

// Whether the system's Python can import `module`.
inline bool PythonHas(const std::string& module) {
  if (!std::filesystem::exists(kSystemPython)) return false;
  std::string output;
  return external_tool::Run(kSystemPython, {"-c", "import " + module}, output) == 0;
}

// Runs `script` with the path of a file holding `text` as its one argument; what it printed, or
// none when it failed (its output then in `failure`).
inline std::optional<std::string> RunPython(const std::string& script, const std::string& text, std::string& failure) {
  TempFolder folder;
  const std::string path = folder.Write("input.txt", text);
  std::string output;
  if (external_tool::Run(kSystemPython, {"-c", script, path}, output) != 0) {
    failure = output;
    return std::nullopt;
  }
  return output;
}

}  // namespace converters_testing
