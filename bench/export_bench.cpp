// An export into PST files as the application runs it, against a bare GMime parse of the same
// messages. Prints messages per second, MB per second and the peak memory of the export, then the
// time of the bare parse and the ratio of the two.
//
//   export_bench generate mbox|eml|applemail <path> <messages>
//                                         writes the generated corpus (a quarter of the messages
//                                         with a 30 KB attachment); applemail: a Mail folder of
//                                         .emlx files
//   export_bench generate-large mbox|eml <path> <attachment MB>
//                                         writes one message with an attachment of that many MB
//                                         (encoded piece by piece: any size fits in little memory)
//   export_bench mbox|eml <path> <output folder>
//                                         exports it and compares
//   export_bench applemail <folder> <output folder>
//                                         exports any Apple Mail folder as the window would (the
//                                         store its layout calls for)
//   export_bench applemail-vs-eml <work folder> <messages>
//                                         writes the same messages as .emlx and as .eml files and
//                                         exports both side by side; prints the ratio of the times
//   export_bench thunderbird|postbox <path> <output>
//                                         exports a profile folder, or the default profile of a
//                                         folder holding profiles.ini
//   export_bench pst <file> <output folder>
//                                         copies a PST or OST file into new PST files
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_BENCHMARKS=ON
//   cmake --build build/release --target export_bench
#include <fcntl.h>
#include <gmime/gmime.h>
#include <sys/resource.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "Common/CommonLib/GMimeStartup.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailStoreFactory.h"
#include "engine/applemail/testing/GeneratedEmlx.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/GeneratedMail.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBProfiles.h"

namespace {

namespace fs = std::filesystem;
using namespace ZentrelMIMEEngineCommon;
using Clock = std::chrono::steady_clock;

constexpr size_t kBodyBytes = 3000;
constexpr size_t kAttachmentBytes = 30 * 1024;

long PeakMemoryMB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The input files of a source path: the mbox files or the .eml files below it, or the file itself.
std::vector<fs::path> InputFiles(const fs::path& path, const std::string& extension) {
  std::vector<fs::path> files;
  if (fs::is_regular_file(path)) return {path};
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    if (entry.is_regular_file() && entry.path().extension() == extension) files.push_back(entry.path());
  }
  return files;
}

// Parses every message of the files with GMime alone; returns the number of messages.
uint64_t BareParse(const std::vector<fs::path>& files, bool mbox) {
  uint64_t messages = 0;
  for (const fs::path& file : files) {
    GMimeStream* stream = g_mime_stream_fs_open(file.c_str(), O_RDONLY, 0, nullptr);
    if (stream == nullptr) continue;
    GMimeParser* parser = g_mime_parser_new_with_stream(stream);
    g_mime_parser_set_format(parser, mbox ? GMIME_FORMAT_MBOX : GMIME_FORMAT_MESSAGE);
    do {
      GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
      if (message == nullptr) break;
      ++messages;
      g_object_unref(message);
    } while (mbox && !g_mime_parser_eos(parser));
    g_object_unref(parser);
    g_object_unref(stream);
  }
  return messages;
}

void Collect(const boost::shared_ptr<IAssetFolder>& folder, std::vector<boost::shared_ptr<IAssetFolder>>& out) {
  for (const auto& child : folder->GetSubFolders()) {
    out.push_back(child);
    Collect(child, out);
  }
}

// Opens the store and exports all its folders into `output`; false when the store does not open.
bool OpenAndExport(const boost::shared_ptr<AssetStoreBase>& store, const fs::path& output, PSTExportResult& result) {
  if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) return false;
  PSTExportRequest request;
  request.chosenFolder = output.string();
  fs::create_directories(output);
  Collect(store->GetRootFolder(), request.folders);
  result = RunPSTExport(request, nullptr, nullptr);
  store->Close({}, {});
  return true;
}

enum class Kind { kMbox, kEml, kAppleMail };

Kind KindOf(const char* name) {
  if (std::strcmp(name, "mbox") == 0) return Kind::kMbox;
  if (std::strcmp(name, "applemail") == 0) return Kind::kAppleMail;
  return Kind::kEml;
}

// One message (number 0) whose attachment is `megabytes` MB: Inbox.mbox or Inbox/message0.eml.
int GenerateLarge(Kind kind, const fs::path& path, uint64_t megabytes) {
  const uint64_t bytes = megabytes * 1024 * 1024;
  fs::create_directories(kind == Kind::kMbox ? path : path / "Inbox");
  std::ofstream out(kind == Kind::kMbox ? path / "Inbox.mbox" : path / "Inbox" / "message0.eml", std::ios::binary);
  if (kind == Kind::kMbox) out << "From sender@example.com Mon Sep 12 15:04:05 2022\n";
  generated_mail::WriteMessageText(out, 0, kBodyBytes, bytes);
  if (kind == Kind::kMbox) out << "\n";
  return out ? 0 : 1;
}

int Generate(Kind kind, const fs::path& path, uint64_t count) {
  if (kind == Kind::kAppleMail) {
    generated_mail::WriteAppleMailFolder(path, "Inbox", 0, count, kBodyBytes, kAttachmentBytes);
    return 0;
  }
  if (kind == Kind::kMbox) {
    fs::create_directories(path);
    generated_mail::WriteMbox(path / "Inbox.mbox", 0, count, kBodyBytes, kAttachmentBytes);
  } else {
    generated_mail::WriteEmlFolder(path / "Inbox", 0, count, kBodyBytes, kAttachmentBytes);
  }
  return 0;
}

struct Exported {
  PSTExportResult result;
  double seconds = 0;
  double megabytes = 0;
};

// Opens the source as the window would and exports every folder of it into `output`.
bool Export(Kind kind, const fs::path& path, const fs::path& output, Exported& exported) {
  const std::vector<fs::path> files = InputFiles(path, kind == Kind::kMbox  ? ".mbox"
                                                       : kind == Kind::kEml ? ".eml"
                                                                            : ".emlx");
  uint64_t bytes = 0;
  for (const fs::path& file : files) bytes += fs::file_size(file);
  exported.megabytes = static_cast<double>(bytes) / (1024.0 * 1024.0);

  const Clock::time_point exportStart = Clock::now();
  boost::shared_ptr<AssetStoreBase> store;
  switch (kind) {
    case Kind::kMbox:
      store = boost::make_shared<MBOXAssetStore>(path.string(), L"MBOX Files", "", kStoreMBOXFiles);
      break;
    case Kind::kEml:
      store = boost::make_shared<EMLAssetStore>(path.string(), L"EML Files", false, "");
      break;
    case Kind::kAppleMail:
      store = CreateAppleMailStore(path.string(), L"Apple Mail Database", "", 0, nullptr);
      break;
  }
  if (!store || !OpenAndExport(store, output, exported.result)) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    return false;
  }
  exported.seconds = Seconds(exportStart);
  return true;
}

int Run(Kind kind, const fs::path& path, const fs::path& output) {
  Exported exported;
  if (!Export(kind, path, output, exported)) return 1;
  const PSTExportResult& result = exported.result;
  const double exportSeconds = exported.seconds;
  const double megabytes = exported.megabytes;
  const long peak = PeakMemoryMB();
  if (result.outcome.code != kOperationSucceeded) {
    std::fprintf(stderr, "export ended with %u:\n%s\n", result.outcome.code,
                 ZentrelStringUtilities::WStringToUTF8(result.briefReport).c_str());
  }
  const auto written = static_cast<double>(result.outcome.processedCount);
  std::printf("export: %lld messages, %.1f MB in %.2f s: %.0f messages/s, %.1f MB/s, peak memory %ld MB\n",
              static_cast<long long>(result.outcome.processedCount), megabytes, exportSeconds, written / exportSeconds,
              megabytes / exportSeconds, peak);

  if (kind == Kind::kAppleMail) return result.outcome.code == kOperationSucceeded ? 0 : 1;
  const Clock::time_point parseStart = Clock::now();
  const uint64_t parsed = BareParse(InputFiles(path, kind == Kind::kMbox ? ".mbox" : ".eml"), kind == Kind::kMbox);
  const double parseSeconds = Seconds(parseStart);
  std::printf("bare GMime parse: %llu messages in %.2f s: %.0f messages/s, %.1f MB/s\n",
              static_cast<unsigned long long>(parsed), parseSeconds, static_cast<double>(parsed) / parseSeconds,
              megabytes / parseSeconds);
  std::printf("export / parse: %.2f; per message %.1f us\n", exportSeconds / parseSeconds,
              written > 0 ? exportSeconds * 1e6 / written : 0.0);
  return result.outcome.code == kOperationSucceeded ? 0 : 1;
}

// The profile folder of `path`: the default profile (else the first) of the profiles.ini it holds,
// or `path` itself.
fs::path ProfileFolder(const fs::path& path) {
  std::ifstream ini(path / "profiles.ini", std::ios::binary);
  if (!ini) return path;
  std::list<TBProfileInfo> profiles;
  ReadProfilesIni(ini, profiles, path.string());
  if (profiles.empty()) return path;
  const TBProfileInfo* chosen = &profiles.front();
  for (const TBProfileInfo& profile : profiles) {
    if (profile.isDefault) chosen = &profile;
  }
  return ProfileFolderOf(*chosen, path.string());
}

// Exports every folder of an opened store and prints what it did.
int RunStore(const std::string& what, const boost::shared_ptr<AssetStoreBase>& store, const fs::path& output) {
  const Clock::time_point exportStart = Clock::now();
  PSTExportResult result;
  if (!OpenAndExport(store, output, result)) {
    std::fprintf(stderr, "cannot open %s\n", store->GetSourcePath().c_str());
    return 1;
  }
  const double seconds = Seconds(exportStart);
  std::printf("%s: %lld messages (%lld failed, %lld skipped) in %.2f s: %.0f messages/s, peak memory %ld MB\n",
              what.c_str(), static_cast<long long>(result.outcome.processedCount),
              static_cast<long long>(result.outcome.failedCount), static_cast<long long>(result.outcome.skippedCount),
              seconds, static_cast<double>(result.outcome.processedCount) / seconds, PeakMemoryMB());
  if (result.outcome.code != kOperationSucceeded) {
    std::fprintf(stderr, "export ended with %u:\n%s\n", result.outcome.code,
                 ZentrelStringUtilities::WStringToUTF8(result.briefReport).c_str());
  }
  return result.outcome.code == kOperationSucceeded ? 0 : 1;
}

// Exports a Thunderbird or Postbox profile as the window does.
int RunProfile(bool postbox, const fs::path& path, const fs::path& output) {
  const fs::path profile = ProfileFolder(path);
  const auto store = boost::make_shared<TBAssetStore>(
      profile.string(), postbox ? L"Postbox Database" : L"Thunderbird Database", "", postbox, true);
  return RunStore(std::string(postbox ? "Postbox" : "Thunderbird") + " export of " + profile.string(), store, output);
}

// Copies every folder of a PST or OST file, read as a source, into new PST files.
int RunPST(const fs::path& path, const fs::path& output) {
  const auto store = boost::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, kInMemoryStateDatabase);
  return RunStore("PST copy of " + path.string(), store, output);
}

// The same messages as an Apple Mail folder and as an EML folder, exported one after the other
// (each twice, alternating, the faster run of each kept).
int CompareAppleMailWithEml(const fs::path& work, uint64_t count) {
  const fs::path appleMail = work / "Mail";
  const fs::path eml = work / "EML";
  Generate(Kind::kAppleMail, appleMail, count);
  Generate(Kind::kEml, eml, count);
  double best[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    for (const Kind kind : {Kind::kEml, Kind::kAppleMail}) {
      const fs::path output = work / ("out-" + std::to_string(round) + (kind == Kind::kEml ? "-eml" : "-applemail"));
      Exported exported;
      if (!Export(kind, kind == Kind::kEml ? eml : appleMail, output, exported)) return 1;
      if (exported.result.outcome.processedCount != static_cast<int64_t>(count)) {
        std::fprintf(stderr, "%lld of %llu messages exported\n",
                     static_cast<long long>(exported.result.outcome.processedCount),
                     static_cast<unsigned long long>(count));
        return 1;
      }
      double& kept = best[kind == Kind::kEml ? 0 : 1];
      kept = kept == 0 ? exported.seconds : std::min(kept, exported.seconds);
      fs::remove_all(output);
    }
  }
  std::printf("EML folder export: %llu messages in %.2f s\n", static_cast<unsigned long long>(count), best[0]);
  std::printf("Apple Mail folder export: %llu messages in %.2f s\n", static_cast<unsigned long long>(count), best[1]);
  std::printf("Apple Mail / EML: %.2f\n", best[1] / best[0]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  InitializeGMime();
  if (argc == 5 && std::strcmp(argv[1], "generate-large") == 0) {
    return GenerateLarge(KindOf(argv[2]), argv[3], std::stoull(argv[4]));
  }
  if (argc == 5 && std::strcmp(argv[1], "generate") == 0) {
    return Generate(KindOf(argv[2]), argv[3], std::stoull(argv[4]));
  }
  if (argc == 4 && std::strcmp(argv[1], "applemail-vs-eml") == 0) {
    return CompareAppleMailWithEml(argv[2], std::stoull(argv[3]));
  }
  if (argc == 4 && (std::strcmp(argv[1], "mbox") == 0 || std::strcmp(argv[1], "eml") == 0 ||
                    std::strcmp(argv[1], "applemail") == 0)) {
    return Run(KindOf(argv[1]), argv[2], argv[3]);
  }
  if (argc == 4 && (std::strcmp(argv[1], "thunderbird") == 0 || std::strcmp(argv[1], "postbox") == 0)) {
    return RunProfile(std::strcmp(argv[1], "postbox") == 0, argv[2], argv[3]);
  }
  if (argc == 4 && std::strcmp(argv[1], "pst") == 0) return RunPST(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: export_bench mbox|eml|applemail <path> <output folder>\n"
               "       export_bench thunderbird|postbox <profiles folder or profile folder> <output folder>\n"
               "       export_bench pst <PST or OST file> <output folder>\n"
               "       export_bench generate mbox|eml|applemail <path> <messages>\n"
               "       export_bench generate-large mbox|eml <path> <attachment MB>\n"
               "       export_bench applemail-vs-eml <work folder> <messages>\n");
  return 2;
}
