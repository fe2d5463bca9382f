// The export folder or its PST file taken away while an export runs, end to end: removed, replaced
// by a link to another folder or by another file, and its log made to fail. The log stays in the
// folder the export made and takes no line through a link; the report names what happened, never
// says that the export succeeded, and lists no file that the export's folder does not hold.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IOutputStoreProvider.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/ExportVerdict.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;

using export_verdict::SaysOneVerdict;

// The export's own provider, with `hook` run once before the output folder of the item numbered
// `at` (from 1) is asked for, and `closed` run once its stores are closed.
class HookedProvider : public IOutputStoreProvider {
 public:
  HookedProvider(boost::shared_ptr<IOutputStoreProvider> inner, int at, std::function<void()> hook,
                 std::function<void()> closed)
      : inner_(std::move(inner)), at_(at), hook_(std::move(hook)), closed_(std::move(closed)) {}

  OperationResultCode GetOutputFolder(const boost::shared_ptr<IAssetFolder>& sourceFolder,
                                      const boost::shared_ptr<IAsset>& asset, bool mergeAll,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      boost::shared_ptr<IAssetFolderMutable>& outputFolder) override {
    if (asset && ++asked_ == at_ && hook_) hook_();
    return inner_->GetOutputFolder(sourceFolder, asset, mergeAll, cancelable, logger, outputFolder);
  }
  std::vector<boost::shared_ptr<IAssetStore>> GetOutputStores() override { return inner_->GetOutputStores(); }
  OperationResultCode CloseOutputStores(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                        const boost::shared_ptr<void>& handle) override {
    const OperationResultCode closed = inner_->CloseOutputStores(presenter, handle);
    if (closed_) std::exchange(closed_, nullptr)();
    return closed;
  }

 private:
  boost::shared_ptr<IOutputStoreProvider> inner_;
  int at_;
  int asked_ = 0;
  std::function<void()> hook_;
  std::function<void()> closed_;
};

// The descriptors of this process open on `path`.
std::vector<int> DescriptorsOn(const fs::path& path) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target == path) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class OutputPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source_);
    std::string mailbox;
    for (int i = 1; i <= 3; ++i) {
      mailbox += "From a@example.com Mon Sep 12 15:04:05 2022\nFrom: a@example.com\nSubject: message " +
                 std::to_string(i) + "\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n\nBody " + std::to_string(i) + ".\n\n";
    }
    std::ofstream(source_ / "Inbox.mbox", std::ios::binary) << mailbox;
    fs::create_directories(chosen_);
  }

  // Exports the mailbox with `hook` run before the output folder of the item numbered `at` is asked
  // for (the second: once the file is made), and `closed` once the output files are closed.
  PSTExportResult Export(const std::function<void(const fs::path& exportFolder)>& hook,
                         const std::function<void(const fs::path& exportFolder)>& closed = {}, int at = 2) {
    return ExportWith([&hook, &closed, at](const std::string& exportFolder, const std::vector<AssetType>& merged,
                                           uint64_t maxBytes,
                                           const std::wstring& baseName) -> boost::shared_ptr<IOutputStoreProvider> {
      return boost::make_shared<HookedProvider>(
          MakePSTOutputProvider(exportFolder, merged, maxBytes, baseName), at,
          [hook, exportFolder] { hook(exportFolder); },
          closed ? std::function<void()>([closed, exportFolder] { closed(exportFolder); }) : nullptr);
    });
  }

  // Exports the mailbox into the output files of `makeProvider`.
  PSTExportResult ExportWith(const OutputProviderFactory& makeProvider) {
    const auto store = boost::make_shared<MBOXAssetStore>(source_.string(), L"MBOX Files", "", kStoreMBOXFiles);
    EXPECT_EQ(kOperationSucceeded, store->Open({}, {}, {}, {}, false, 0, {}, {}));
    PSTExportRequest request;
    request.chosenFolder = chosen_.string();
    for (const auto& folder : store->GetRootFolder()->GetSubFolders()) request.folders.push_back(folder);
    request.wholeStores = {store};
    const PSTExportResult result = RunPSTExport(request, nullptr, nullptr, makeProvider);
    store->Close({}, {});
    return result;
  }

  // Makes the mailbox six messages of about 400 KB each.
  void WriteLargeMessages() {
    std::string big;
    for (int i = 1; i <= 6; ++i) {
      big += "From a@example.com Mon Sep 12 15:04:05 2022\nFrom: a@example.com\nSubject: large " + std::to_string(i) +
             "\nDate: Mon, 12 Sep 2022 15:04:05 +0000\n\n";
      for (int line = 0; line < 4000; ++line) big += std::to_string(i * line) + std::string(96, 'x') + "\n";
      big += "\n";
    }
    std::ofstream(source_ / "Inbox.mbox", std::ios::binary | std::ios::trunc) << big;
  }

  TempFolder temp_;
  const fs::path source_ = temp_.Path() / "source";
  const fs::path chosen_ = temp_.Path() / "chosen";
};

// The export folder removed while the export runs: the files written into it are lost, and the
// export fails, saying so; it does not list what the path holds afterwards.
TEST_F(OutputPlaceTest, AnExportFolderRemovedWhileTheExportRunsFailsTheExport) {
  const PSTExportResult result = Export([](const fs::path& exportFolder) { fs::remove_all(exportFolder); });
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationFailed, result.outcome.code) << brief;
  EXPECT_NE(std::string::npos, brief.find("[Error] The export folder " + result.exportFolder +
                                          " was removed or replaced while the export ran"))
      << brief;
  EXPECT_TRUE(result.pstFiles.empty());
  // The report says one verdict, the failure, after what the failure rests on.
  EXPECT_TRUE(SaysOneVerdict(brief, "Operation failed", {"[Error] The export folder "}));
}

// The export folder moved while the export runs: the report and the log, which went with it, say
// where it is now; one removed names no place.
TEST_F(OutputPlaceTest, AnExportFolderMovedWhileTheExportRunsIsNamedWhereItIsNow) {
  fs::path moved;
  const PSTExportResult result = Export([&](const fs::path& exportFolder) {
    moved = exportFolder.string() + " moved";
    fs::rename(exportFolder, moved);
  });
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationFailed, result.outcome.code) << brief;
  const std::string now = "The folder the export made is now at " + moved.string() + ".";
  EXPECT_NE(std::string::npos, brief.find(now)) << brief;
  EXPECT_NE(std::string::npos, Read(moved / std::string(kDetailedLogName)).find(now));
  const PSTExportResult removed = Export([](const fs::path& exportFolder) { fs::remove_all(exportFolder); });
  EXPECT_EQ(std::string::npos, ZentrelStringUtilities::WStringToUTF8(removed.briefReport).find("is now at"));
}

// The export folder replaced by a link to another folder: no line of the log and no file goes
// through the link; the log the export began holds every line, up to the end, in the folder the
// export made; nothing of the other folder is listed as the export's, and the export fails.
TEST_F(OutputPlaceTest, AnExportFolderReplacedByALinkTakesNothingThroughIt) {
  const fs::path other = temp_.Path() / "other";
  fs::create_directories(other);
  std::ofstream(other / "decoy.pst") << "not the export's";
  fs::path moved;
  const PSTExportResult result = Export([&](const fs::path& exportFolder) {
    moved = exportFolder.string() + " moved";
    fs::rename(exportFolder, moved);
    fs::create_directory_symlink(other, exportFolder);
  });
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationFailed, result.outcome.code) << brief;
  EXPECT_NE(std::string::npos, brief.find("was removed or replaced while the export ran")) << brief;
  EXPECT_TRUE(result.pstFiles.empty());
  std::vector<std::string> inOther;
  for (const auto& entry : fs::directory_iterator(other)) inOther.push_back(entry.path().filename().string());
  EXPECT_EQ(std::vector<std::string>{"decoy.pst"}, inOther);
  const std::string log = Read(moved / std::string(kDetailedLogName));
  EXPECT_NE(std::string::npos, log.find("Export process ended at")) << log;
  EXPECT_NE(std::string::npos, log.find("was removed or replaced while the export ran")) << log;
  for (const std::string* text : {&brief, &log}) {
    EXPECT_TRUE(SaysOneVerdict(*text, "Operation failed", {"was removed or replaced while the export ran"}));
  }
}

// The export folder replaced by a link to another folder before the PST file is made in it: no file
// is made through the link, and the export fails, naming the folder as replaced.
TEST_F(OutputPlaceTest, AnExportFolderReplacedByALinkBeforeTheFileIsMadeTakesNoFile) {
  const fs::path other = temp_.Path() / "other";
  fs::create_directories(other);
  const PSTExportResult result = Export(
      [&](const fs::path& exportFolder) {
        fs::rename(exportFolder, exportFolder.string() + " moved");
        fs::create_directory_symlink(other, exportFolder);
      },
      {}, 1);
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationFailed, result.outcome.code) << brief;
  EXPECT_NE(std::string::npos, brief.find("was removed or replaced while the export ran")) << brief;
  EXPECT_TRUE(result.pstFiles.empty());
  EXPECT_TRUE(fs::is_empty(other));
}

// The export folder removed, or replaced by another folder, before the PST file is made in it: the
// file is not made at the folder's path (which is not made again), nothing is put into the other
// folder, and the export fails, naming the folder as removed or replaced.
TEST_F(OutputPlaceTest, AnExportFolderRemovedOrReplacedBeforeTheFileIsMadeTakesNoFileAtItsPath) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by a folder" : "removed");
    fs::path folder;
    const PSTExportResult result = Export(
        [&](const fs::path& exportFolder) {
          folder = exportFolder;
          if (!replaced) {
            fs::remove_all(exportFolder);
            return;
          }
          fs::rename(exportFolder, exportFolder.string() + " moved");
          fs::create_directory(exportFolder);
        },
        {}, 1);
    const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
    EXPECT_EQ(kOperationFailed, result.outcome.code) << brief;
    EXPECT_NE(std::string::npos, brief.find("was removed or replaced while the export ran")) << brief;
    EXPECT_TRUE(result.pstFiles.empty());
    if (replaced) {
      EXPECT_TRUE(fs::is_empty(folder));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    }
    fs::remove_all(chosen_);
    fs::create_directories(chosen_);
  }
}

// A PST output store over a file that another program makes at its path after the provider chose
// the name and before the store makes it (once, at the first file of the export): a copy of
// `decoy`.
class NameTakenStore : public PSTAssetStore {
 public:
  using PSTAssetStore::PSTAssetStore;
  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                           int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                           const boost::shared_ptr<void>& handle2) override {
    if (!taken) {
      taken = true;
      fs::copy_file(decoy, GetSourcePath());
    }
    return PSTAssetStore::Open(options, presenter, cancelable, logger, createIfMissing, reservedFlag, handle1, handle2);
  }
  static inline fs::path decoy;
  static inline bool taken = false;
};

// Another program makes a file at the name the next output file is to take, after it was chosen:
// the export does not write into that file, but makes its own under the next free name, and
// holds every message there.
TEST_F(OutputPlaceTest, AFileMadeAtTheChosenNameByAnotherProgramIsNotWrittenInto) {
  NameTakenStore::decoy = temp_.Path() / "decoy.pst";
  PSTAssetStore::CreateFromTemplate(NameTakenStore::decoy.string());
  NameTakenStore::taken = false;
  const PSTExportResult result = ExportWith(MakePSTOutputProvider<NameTakenStore>);
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  ASSERT_TRUE(NameTakenStore::taken);
  const fs::path folder = result.exportFolder;
  EXPECT_TRUE(Read(NameTakenStore::decoy) == Read(folder / "mbox Export.pst")) << "the file put there was written";
  EXPECT_EQ(3, result.outcome.processedCount) << brief;
  const auto own = std::find_if(result.pstFiles.begin(), result.pstFiles.end(), [&](const PSTOutputFile& file) {
    return file.path == (folder / "mbox Export (1).pst").string();
  });
  ASSERT_NE(result.pstFiles.end(), own) << brief;
  EXPECT_EQ(3, own->messages) << brief;
}

// Another program puts a PST file into the export folder beside the export's, under the name the
// next file of a split would take: the report lists the files the export wrote, not that one, and
// counts none of its messages as the export's.
TEST_F(OutputPlaceTest, APSTFilePutBesideTheExportsIsNotListedAsOneOfIt) {
  const fs::path decoy = temp_.Path() / "decoy.pst";
  PSTAssetStore::CreateFromTemplate(decoy.string());
  fs::path put;
  const PSTExportResult result = Export([&](const fs::path& exportFolder) {
    put = exportFolder / "mbox Export (1).pst";
    fs::copy_file(decoy, put);
  });
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationSucceeded, result.outcome.code) << brief;
  ASSERT_EQ(1u, result.pstFiles.size()) << brief;
  EXPECT_EQ((fs::path(result.exportFolder) / "mbox Export.pst").string(), result.pstFiles[0].path);
  EXPECT_EQ(3, result.pstFiles[0].messages);
  EXPECT_EQ(std::string::npos, brief.find(put.string())) << brief;
}

// The PST file taken away while the export runs: removed, and replaced by another PST file of the
// same name. The report names the file as no longer at its path and fails the export; it neither
// lists the file put there as the export's nor blames a failed write for the messages it lacks.
TEST_F(OutputPlaceTest, APSTFileRemovedOrReplacedWhileTheExportRunsFailsTheExport) {
  const fs::path decoy = temp_.Path() / "decoy.pst";
  PSTAssetStore::CreateFromTemplate(decoy.string());
  const struct {
    const char* name;
    bool replaced;
  } cases[] = {{"removed", false}, {"replaced", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file;
    const PSTExportResult result = Export([&](const fs::path& exportFolder) {
      file = exportFolder / "mbox Export.pst";
      ASSERT_TRUE(fs::is_regular_file(file));
      if (c.replaced) {
        fs::copy_file(decoy, exportFolder / "other", fs::copy_options::overwrite_existing);
        fs::rename(exportFolder / "other", file);
      } else {
        fs::remove(file);
      }
    });
    const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
    EXPECT_EQ(kOperationFailed, result.outcome.code) << brief;
    EXPECT_EQ(3, result.outcome.processedCount);
    EXPECT_NE(std::string::npos, brief.find("[Error] The PST file " + file.string() +
                                            " is no longer at its path: it was removed or replaced while the export "
                                            "ran."))
        << brief;
    EXPECT_TRUE(result.pstFiles.empty()) << result.pstFiles.front().path;
    EXPECT_EQ(std::string::npos, brief.find("when writing to it failed")) << brief;
    // The report and the log say one verdict, the failure, after the file's line.
    EXPECT_TRUE(SaysOneVerdict(brief, "Operation failed", {"is no longer at its path"}));
    EXPECT_TRUE(SaysOneVerdict(Read(result.logPath), "Operation failed", {"is no longer at its path"}));
    EXPECT_EQ(c.replaced, fs::exists(file));
  }
}

// The PST file holds fewer messages once closed than the export wrote into it (its content lost
// after the walk, the file itself still the one written): the export, whose walk went well, fails,
// and its report and log say so once, after the lines that give what the file holds.
TEST_F(OutputPlaceTest, AFileThatHoldsFewerMessagesThanWrittenFailsTheExportOnce) {
  const fs::path empty = temp_.Path() / "empty.pst";
  PSTAssetStore::CreateFromTemplate(empty.string());
  const PSTExportResult result =
      Export([](const fs::path&) {},
             [&empty](const fs::path& exportFolder) {
               // Written over in place: the same file, now without a message.
               std::ofstream(exportFolder / "mbox Export.pst", std::ios::binary | std::ios::trunc) << Read(empty);
             });
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationFailed, result.outcome.code) << brief;
  EXPECT_EQ(3, result.outcome.processedCount);
  ASSERT_EQ(1u, result.pstFiles.size());
  EXPECT_EQ(0, result.pstFiles[0].messages);
  const std::string held = "The PST files hold 0 messages of the 3 items processed";
  EXPECT_TRUE(SaysOneVerdict(brief, "Operation failed", {"PST file: " + result.pstFiles[0].path, held}));
  EXPECT_TRUE(SaysOneVerdict(Read(result.logPath), "Operation failed", {held}));
}

// The PST file changed by another program under the export, in ways that its tables do not show
// (the bytes of its messages lost, its folders whole): a range in the middle that holds nothing any
// more (a file cut while the export wrote on past the cut), its end cut off, and a map page that
// the export wrote only before such a cut, zeros where it was and no hole. The file is not called
// whole: the report names what it lacks, and the export fails.
TEST_F(OutputPlaceTest, APSTFileWithBytesLostUnderTheExportFailsTheExport) {
  WriteLargeMessages();
  enum class Change { kHole, kEnd, kMapPageZeroed };
  const struct {
    const char* name;
    Change change;
    const char* said;
  } cases[] = {{"bytes in the middle", Change::kHole, " hold nothing"},
               {"its end", Change::kEnd, " bytes, short of its end at byte "},
               {"a map page", Change::kMapPageZeroed, "its map page 0x83 at byte 17920 has the page type 0x0/0x0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool changed = false;
    const PSTExportResult result =
        Export([](const fs::path&) {},
               [&](const fs::path& exportFolder) {
                 const int fd = ::open((exportFolder / "mbox Export.pst").c_str(), O_RDWR | O_CLOEXEC);
                 ASSERT_GE(fd, 0);
                 const off_t size = ::lseek(fd, 0, SEEK_END);
                 const off_t middle = size / 2 / 4096 * 4096;
                 // The first PMap page, which follows the first AMap page and is written once.
                 const std::vector<char> zeros(512, 0);
                 switch (c.change) {
                   case Change::kHole:
                     changed = ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, middle, 4096) == 0;
                     break;
                   case Change::kEnd:
                     changed = ::ftruncate(fd, size - 512) == 0;
                     break;
                   case Change::kMapPageZeroed:
                     changed = ::pwrite(fd, zeros.data(), zeros.size(), 0x4600) == 512;
                     break;
                 }
                 ::close(fd);
               });
    if (!changed) GTEST_SKIP() << "this file system cannot punch a hole in a file";
    const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
    EXPECT_EQ(kOperationFailed, result.outcome.code) << brief;
    EXPECT_EQ(6, result.outcome.processedCount);
    ASSERT_EQ(1u, result.pstFiles.size());
    EXPECT_EQ(-1, result.pstFiles[0].messages);
    EXPECT_NE(std::string::npos, result.pstFiles[0].readError.find(c.said)) << result.pstFiles[0].readError;
    const std::string cause = "another program changed it while the export wrote it";
    EXPECT_NE(std::string::npos, result.pstFiles[0].readError.find(cause)) << result.pstFiles[0].readError;
    EXPECT_TRUE(SaysOneVerdict(brief, "Operation failed", {"PST file: " + result.pstFiles[0].path, cause}));
    // The messages it lacks are not blamed on a write that failed.
    EXPECT_EQ(std::string::npos, brief.find("when writing to it failed")) << brief;
    EXPECT_NE(std::string::npos, brief.find("a file that could not be read (above) counts none of its items."))
        << brief;
  }
}

// The log's writes fail (its descriptor made to write to a full device): the PST holds every
// message, and the export ends with warnings that say how many lines of the log were lost.
TEST_F(OutputPlaceTest, ALogThatCannotBeWrittenEndsTheExportWithWarnings) {
  const PSTExportResult result = Export([](const fs::path& exportFolder) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::vector<int> log = DescriptorsOn(exportFolder / std::string(kDetailedLogName));
    ASSERT_FALSE(log.empty());
    for (const int fd : log) ASSERT_GE(::dup3(full, fd, O_CLOEXEC), 0);
    ::close(full);
  });
  const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(kOperationWarnings, result.outcome.code) << brief;
  EXPECT_EQ(3, result.outcome.processedCount);
  ASSERT_EQ(1u, result.pstFiles.size());
  EXPECT_EQ(3, result.pstFiles[0].messages);
  EXPECT_NE(std::string::npos, brief.find("lines of the detailed log " + result.logPath +
                                          " could not be written (No space left on device): the log is not whole."))
      << brief;
  EXPECT_TRUE(SaysOneVerdict(brief, "Operation completed partially", {"the log is not whole"}));
}

// The PST file grows past the largest file this process may write (RLIMIT_FSIZE): the write fails
// with EFBIG rather than the process ending on SIGXFSZ, and the export reports it as it reports a
// full disk: the items the file could not take fail with the system's reason, and the export ends
// with warnings. Run in a child process, whose limit binds only itself.
TEST_F(OutputPlaceTest, AFileSizeLimitIsAWriteFailureReportedWithItsCause) {
  WriteLargeMessages();
  const auto exportUnderTheLimit = [this] {
    const rlimit limit{2 << 20, 2 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const PSTExportResult result = Export([](const fs::path&) {});
    const std::string brief = ZentrelStringUtilities::WStringToUTF8(result.briefReport);
    // Each item the file cannot take fails with the system's reason, as on a full disk.
    const bool said = brief.find("fwrite failed: " + (fs::path(result.exportFolder) / "mbox Export.pst").string() +
                                 ": File too large") != std::string::npos;
    if (!said) std::fprintf(stderr, "%s\n", brief.c_str());
    std::_Exit(result.outcome.code == kOperationWarnings && said ? 0 : 1);
  };
  EXPECT_EXIT(exportUnderTheLimit(), ::testing::ExitedWithCode(0), "");
}

// The log itself reaches the file-size limit (every folder's new PST file fails on it first, each
// failure a line): the log ends with whole lines, the last of them saying that the log reached the
// limit, how many lines it lost, and that the export ended and how. Run in a child process.
TEST_F(OutputPlaceTest, ALogThatReachesTheFileSizeLimitEndsWithALineThatSaysSo) {
  for (int i = 0; i < 60; ++i) {
    std::ofstream(source_ / ("Folder " + std::to_string(100 + i) + ".mbox"))
        << "From a@example.com Mon Sep 12 15:04:05 2022\nFrom: a@example.com\nSubject: one\n\nBody.\n";
  }
  const auto exportUnderTheLimit = [this] {
    const rlimit limit{12 << 10, 12 << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const PSTExportResult result = Export([](const fs::path&) {});
    const std::string log = Read(result.logPath);
    const std::string cause =
        "[Error] The log has reached the largest file that this process (its file-size limit) or the disk allows "
        "(File too large): ";
    const size_t notice = log.find(cause + "the lines logged after this one are not in this log.\r\n");
    const size_t last = log.rfind(cause);
    const std::string ending =
        " lines of this log could not be written. The export has ended: it failed; its report says what the PST files "
        "hold.\r\n";
    const bool said = notice != std::string::npos && last > notice && log.ends_with(ending) &&
                      log.find("\r\n", last) == log.size() - 2;
    if (!said) std::fprintf(stderr, "the log ends:\n%s\n", log.substr(log.size() > 800 ? log.size() - 800 : 0).c_str());
    std::_Exit(result.outcome.code == kOperationFailed && said ? 0 : 1);
  };
  EXPECT_EXIT(exportUnderTheLimit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
