// Test support: programs run as black boxes, such as the independent PST readers readpst (always
// with "-j 0") and pffexport: whether one is installed, and one run of it through the shell with
// every argument quoted, so that paths with spaces or quotes reach it whole.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace external_tool {

// `text` as one shell word: in single quotes, each single quote within written as '\''.
inline std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Whether `program` is found on the PATH.
inline bool OnPath(const std::string& program) {
  return std::system(("command -v " + Quoted(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// The command line that runs `program` with `arguments`, each quoted.
inline std::string CommandLine(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = Quoted(program);
  for (const std::string& argument : arguments) line += " " + Quoted(argument);
  return line;
}

// Runs `program` with `arguments` and waits for it; answers its exit status (-1 when it could not
// be started or did not exit) and puts what it printed on both streams in `output`.
inline int Run(const std::string& program, const std::vector<std::string>& arguments, std::string& output) {
  output.clear();
  FILE* pipe = popen((CommandLine(program, arguments) + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::array<char, 4096> buffer{};
  for (size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) != 0;) output.append(buffer.data(), got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace external_tool
