// The export as a process of its own (export_bench), stopped from outside: by SIGTERM, SIGINT or
// SIGHUP once it has written its first item, killed then, and held to a file-size limit by the
// system. The test waits for the line the program prints, or for the process's end, never on the
// clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/CommonLib/OutputNames.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "pst/testing/PstChecker.h"

namespace {

namespace fs = std::filesystem;

// A running export_bench with its standard output on a pipe.
class BenchProcess {
 public:
  // Runs export_bench with `args`; `prepare` runs in the child before the program starts.
  BenchProcess(const std::vector<std::string>& args, void (*prepare)() = nullptr) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      // The stop signals as a terminal leaves them, whatever this test program was started with
      // (a signal ignored at the start stays ignored in the export).
      for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
      if (prepare) prepare();
      std::vector<char*> argv{const_cast<char*>(EXPORT_BENCH)};
      for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(EXPORT_BENCH, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = ::fdopen(out[0], "r");
  }
  ~BenchProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (output_) std::fclose(output_);
  }

  // Reads lines until one equals `wanted`; false at the end of the output.
  bool WaitForLine(const std::string& wanted) {
    char line[4096];
    while (std::fgets(line, sizeof line, output_) != nullptr) {
      std::string text(line);
      all_ += text;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text == wanted) return true;
    }
    return false;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  // The rest of the output, and the status the process ended with.
  int Wait() {
    char line[4096];
    while (output_ && std::fgets(line, sizeof line, output_) != nullptr) all_ += line;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    return status;
  }
  const std::string& Output() const { return all_; }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  bool waited_ = false;
  std::string all_;
};

std::vector<fs::path> FilesIn(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().extension() == extension) files.push_back(entry.path());
  return files;
}

// What a detailed log tells of what its PST file holds: the count of the last "Saved to disk" line
// (0 without one), the items it lists and counts before that line, and the lines about an item or
// a folder after it. A log cut anywhere tells of nothing past its last save.
struct SavedInLog {
  uint64_t saved = 0;
  uint64_t listed = 0;
  uint64_t counted = 0;
  std::vector<std::string> toldPast;
};

SavedInLog ReadSavedInLog(const std::string& log) {
  SavedInLog read;
  uint64_t listed = 0;
  uint64_t counted = 0;
  for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = log.substr(at, end - at);
    const auto startsWith = [&line](const char* start) { return line.rfind(start, 0) == 0; };
    if (startsWith("Saved to disk: ")) {
      read.saved = std::stoull(line.substr(line.find(" holds the ") + 11));
      read.listed = listed;
      read.counted = counted;
      read.toldPast.clear();
      continue;
    }
    if (startsWith("Subject : ")) ++listed;
    if (startsWith("Processed Item Count: ")) counted += std::stoull(line.substr(22));
    if (startsWith("Subject : ") || startsWith("Saved As: ") || startsWith("Processed Item Count: ")) {
      read.toldPast.push_back(line);
    }
  }
  return read;
}

class ExportBenchTest : public testing::Test {
 protected:
  // Folders of mbox files that take the export a while: it is stopped long before their end.
  fs::path ManyFolders() {
    const fs::path source = temp.Path() / "source";
    BenchProcess generate({"generate-folders", "mbox", source.string(), "40", "100"});
    EXPECT_EQ(0, generate.Wait());
    return source;
  }

  const TestDeadline deadline{std::chrono::seconds(280)};
  TempFolder temp;
};

// Sends `signal` to `bench` once it has printed `line`, and expects the run to end by its own exit,
// not by the signal, as a stopped export: no success, its output naming the signal.
void ExpectStoppedBySignalAfter(BenchProcess& bench, const std::string& line, int signal) {
  ASSERT_TRUE(bench.WaitForLine(line)) << bench.Output();
  bench.Signal(signal);
  const int status = bench.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself:\n" << bench.Output();
  EXPECT_NE(0, WEXITSTATUS(status)) << "a stopped export is no success";
  EXPECT_NE(bench.Output().find("export: stopped by signal " + std::to_string(signal)), std::string::npos)
      << bench.Output();
}

// Stops the export of `args` (its output folder last) with `signal` once it has written its first
// item, and expects it ended as Stop ends it: at once as a stopped export, its file holding exactly
// what its log last says was saved (fewer than `total` items, more than none) and following the
// format, its log with its end.
void ExpectStoppedAsStopDoes(const std::vector<std::string>& args, int signal, uint64_t total) {
  SCOPED_TRACE(strsignal(signal));
  const fs::path output = args.back();
  BenchProcess bench(args);
  ExpectStoppedBySignalAfter(bench, "export: first item written", signal);
  if (::testing::Test::HasFatalFailure()) return;

  const std::vector<fs::path> logs = FilesIn(output, ".txt");
  ASSERT_EQ(1u, logs.size());
  const std::string log = TempFolder::ReadFile(logs.front().string());
  EXPECT_NE(log.find("canceled"), std::string::npos) << "the log ends as a stopped export:\n"
                                                     << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_NE(log.rfind("Export process ended at:"), std::string::npos);
  const std::vector<fs::path> files = FilesIn(output, ".pst");
  ASSERT_EQ(1u, files.size());
  const pst_testing::PstCheckResult checked = pst_testing::InspectPstFile(files.front().string());
  EXPECT_TRUE(checked.faults.empty()) << checked.faults.front();
  // What the last save holds, as the log says: fewer than all, more than none.
  const size_t saved = log.rfind("Saved to disk: ");
  ASSERT_NE(saved, std::string::npos);
  const size_t holds = log.find(" holds the ", saved);
  const uint64_t held = std::stoull(log.substr(holds + 11));
  EXPECT_GT(held, 0u);
  EXPECT_LT(held, total);
  EXPECT_NE(log.find("Total number of items processed: " + std::to_string(held)), std::string::npos);
  EXPECT_EQ(std::vector<std::string>{}, ReadSavedInLog(log).toldPast);
}

// Each stop signal stops the export as Stop does.
TEST_F(ExportBenchTest, AStopSignalStopsTheExportAsStopDoes) {
  const fs::path source = ManyFolders();
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const fs::path output = temp.Path() / ("out" + std::to_string(signal));
    ExpectStoppedAsStopDoes({"export-only", "mbox", source.string(), output.string()}, signal, 4000);
  }
}

// A stop signal while the source is loaded, before the export begins: the run ends as a stopped
// export, by its own exit and with a word, not by the signal.
TEST_F(ExportBenchTest, AStopSignalWhileTheSourceLoadsEndsTheRunAsStopped) {
  const fs::path output = temp.Path() / "loading";
  BenchProcess bench({"export-only", "mbox", ManyFolders().string(), output.string()});
  ExpectStoppedBySignalAfter(bench, "export: loading the source", SIGTERM);
}

// An export killed once it has written its first item leaves a log that tells of no item and no
// folder past the last save it reports, nor of more items than that save holds: the lines about
// the work after a save reach the log file with the save that holds it.
TEST_F(ExportBenchTest, AKilledExportLeavesALogThatTellsOfNothingPastItsLastSave) {
  const fs::path output = temp.Path() / "killed";
  BenchProcess bench({"export-only", "mbox", ManyFolders().string(), output.string()});
  ASSERT_TRUE(bench.WaitForLine("export: first item written")) << bench.Output();
  bench.Signal(SIGKILL);
  const int status = bench.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << bench.Output();
  const std::vector<fs::path> logs = FilesIn(output, ".txt");
  ASSERT_EQ(1u, logs.size());
  const std::string log = TempFolder::ReadFile(logs.front().string());
  const SavedInLog read = ReadSavedInLog(log);
  EXPECT_EQ(std::vector<std::string>{}, read.toldPast) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  EXPECT_LE(read.listed, read.saved);
  EXPECT_LE(read.counted, read.saved);
}

// So do they the export of a Thunderbird profile and the copy of a PST file, which the program
// opens and exports along a way of their own.
TEST_F(ExportBenchTest, AStopSignalStopsTheExportOfAProfileOrOfAPSTFileAsStopDoes) {
  const fs::path profile = temp.Path() / "profile";
  BenchProcess generate({"generate-folders", "thunderbird", profile.string(), "40", "100"});
  ASSERT_EQ(0, generate.Wait());
  const fs::path whole = temp.Path() / "whole";
  BenchProcess exported({"export-only", "mbox", ManyFolders().string(), whole.string()});
  ASSERT_EQ(0, exported.Wait()) << exported.Output();
  const std::vector<fs::path> files = FilesIn(whole, ".pst");
  ASSERT_EQ(1u, files.size());

  const struct {
    const char* kind;
    fs::path source;
    int signal;
  } exports[] = {{"thunderbird", profile, SIGTERM}, {"pst", files.front(), SIGINT}};
  for (const auto& e : exports) {
    SCOPED_TRACE(e.kind);
    const fs::path output = temp.Path() / (std::string("out-") + e.kind);
    ExpectStoppedAsStopDoes({e.kind, e.source.string(), output.string()}, e.signal, 4000);
  }
}

// A file grown past the size the process may write (RLIMIT_FSIZE, SIGXFSZ left as the system
// sets it): the process ignores SIGXFSZ itself and reports the failed write. The export reports
// it as it reports a full disk, naming the file-size limit, and leaves no part of a PST file by its
// name (here the template itself does not fit); the conversion names each file it could not write.
TEST_F(ExportBenchTest, AFileSizeLimitIsReportedAsAFullDiskIs) {
  const fs::path source = temp.Path() / "source";
  fs::create_directories(source);
  {
    std::FILE* mbox = std::fopen((source / "Inbox.mbox").c_str(), "w");
    std::fputs("From a@example.com Mon Sep 12 15:04:05 2022\nSubject: One\n\n", mbox);
    for (int i = 0; i < 2000; ++i) std::fputs("A line of the body of the one message, to make it long.\n", mbox);
    std::fclose(mbox);
  }
  const auto limited = [] {
    // Past the log's lines, short of the whole template and of the converted message.
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, SIG_DFL);
  };
  const fs::path output = temp.Path() / "out";
  BenchProcess bench({"export-only", "mbox", source.string(), output.string()}, limited);
  int status = bench.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself:\n" << bench.Output();
  EXPECT_NE(0, WEXITSTATUS(status));
  EXPECT_EQ(FilesIn(output, ".pst"), std::vector<fs::path>{});
  const std::vector<fs::path> logs = FilesIn(output, ".txt");
  ASSERT_EQ(1u, logs.size()) << "the export had begun";
  const std::string log = TempFolder::ReadFile(logs.front().string());
  EXPECT_NE(log.find(": File too large\r\nThe PST file has reached the largest file that this process may write "
                     "(its file-size limit, ulimit -f)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Operation failed"), std::string::npos) << log;

  // The same message in a PST file, converted under the limit: each file it cannot write is named.
  const fs::path whole = temp.Path() / "whole";
  BenchProcess exported({"export-only", "mbox", source.string(), whole.string()});
  ASSERT_EQ(0, exported.Wait()) << exported.Output();
  const std::vector<fs::path> files = FilesIn(whole, ".pst");
  ASSERT_EQ(1u, files.size());
  const fs::path converted = temp.Path() / "converted";
  BenchProcess convert({"convert", files.front().string(), converted.string()}, [] {
    const rlimit small{16 * 1024, 16 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
  });
  status = convert.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself:\n" << convert.Output();
  EXPECT_EQ(1, WEXITSTATUS(status)) << convert.Output();
  EXPECT_NE(convert.Output().find("1 failed"), std::string::npos) << convert.Output();
}

}  // namespace
