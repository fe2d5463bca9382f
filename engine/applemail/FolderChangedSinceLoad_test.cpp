// Message files put into, or taken from, a folder of message files between the load and the export,
// for the sources that list their folders at the load (a folder of .eml files, and the mailboxes of
// both Apple Mail folder layouts read without an index): the export writes what the folder holds
// when its walk begins, names each file gone since, and its log says the folder changed. A listing
// the load made too close to the folder's last change to trust is made again; an unchanged folder
// adds no line.
#include <gtest/gtest.h>
#include <time.h>

#include <boost/make_shared.hpp>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailDBStoreV1.h"
#include "engine/applemail/AppleMailDBStoreV2.h"
#include "engine/applemail/testing/AppleMailFixtures.h"
#include "engine/mime/EMLAssetStore.h"
#include "engine/mime/ListedFolderState.h"
#include "engine/pst/testing/SourceExport.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using applemail::testing::EmlxBytes;
using applemail::testing::SimpleMessage;
using applemail::testing::WriteBytes;
using source_export::Exported;

constexpr char kUuid[] = "6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// A source of one folder of message files.
struct Source {
  const char* name;
  // The folder that holds the message files below the chosen folder `root`.
  std::function<fs::path(const fs::path&)> folder;
  // The file name of message `number`, and its bytes.
  std::function<std::string(int)> fileName;
  std::function<std::string(const std::string&)> bytes;
  std::function<boost::shared_ptr<IAssetStore>(const fs::path&)> store;
};

std::vector<Source> Sources() {
  const auto eml = [](int number) { return std::to_string(number) + ".eml"; };
  const auto emlx = [](int number) { return std::to_string(number) + ".emlx"; };
  const auto emlBytes = [](const std::string& subject) { return SimpleMessage(subject); };
  const auto emlxBytes = [](const std::string& subject) { return EmlxBytes(SimpleMessage(subject)); };
  return {
      {"eml", [](const fs::path& root) { return root / "Inbox"; }, eml, emlBytes,
       [](const fs::path& root) { return boost::make_shared<EMLAssetStore>(root.string(), L"EML Files", true, ""); }},
      {"apple first layout", [](const fs::path& root) { return root / "Mailboxes" / "Inbox.mbox" / "Messages"; }, emlx,
       emlxBytes, [](const fs::path& root) { return boost::make_shared<AppleMailDBStoreV1>(root.string(), L"", ""); }},
      {"apple second layout",
       [](const fs::path& root) { return root / "V2" / "Mailboxes" / "Inbox.mbox" / kUuid / "Data" / "Messages"; },
       emlx, emlxBytes,
       [](const fs::path& root) { return boost::make_shared<AppleMailDBStoreV2>(root.string(), L"", ""); }},
  };
}

// A clock an hour past every folder's last change: the load's listings are trusted.
struct timespec LongAfter() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  now.tv_sec += 3600;
  return now;
}

// Sets the listing clock for a test: the trusting one, or the system's (a folder written by the test
// a moment ago is then listed too soon after its last change to be trusted).
class ScopedListingClock {
 public:
  explicit ScopedListingClock(bool trusted) { SetListingClockForTesting(trusted ? LongAfter : nullptr); }
  ~ScopedListingClock() { SetListingClockForTesting(nullptr); }
};

// The source's folder below `root` written with the message files 1 and 2 of the subjects given, then
// exported into `chosen`, `between` run after the load.
Exported ExportFolderOfTwo(const Source& source, const fs::path& root, const fs::path& chosen, const char* first,
                           const char* second, const std::function<void()>& between = {}) {
  const fs::path folder = source.folder(root);
  fs::create_directories(folder);
  WriteBytes(folder / source.fileName(1), source.bytes(first));
  WriteBytes(folder / source.fileName(2), source.bytes(second));
  return source_export::ExportSource(source.store(root), chosen, between);
}

std::multiset<std::string> AllSubjects(const Exported& exported) {
  std::multiset<std::string> all;
  for (const auto& [folder, subjects] : exported.subjects) all.insert(subjects.begin(), subjects.end());
  return all;
}

// Files put in after the load are written, with a line that says the folder changed; a file taken out
// besides is named as gone, and the export ends with warnings. Whether the load's listing was trusted
// or not.
TEST(FolderChangedSinceLoadTest, FilesPutInAfterTheLoadAreWrittenAndTheFolderIsNamed) {
  for (const Source& source : Sources()) {
    for (const bool trusted : {true, false}) {
      for (const bool removeOne : {false, true}) {
        SCOPED_TRACE(std::string(source.name) + (trusted ? ", trusted" : ", uncertain") +
                     (removeOne ? ", one removed" : ""));
        const ScopedListingClock clock(trusted);
        TempFolder temp;
        const fs::path root = temp.Path() / "Mail";
        const fs::path folder = source.folder(root);
        const Exported exported = ExportFolderOfTwo(source, root, temp.Path() / "chosen", "kept", "removed", [&] {
          WriteBytes(folder / source.fileName(3), source.bytes("added one"));
          WriteBytes(folder / source.fileName(4), source.bytes("added two"));
          if (removeOne) ASSERT_TRUE(fs::remove(folder / source.fileName(2)));
        });
        std::multiset<std::string> expected{"kept", "added one", "added two"};
        if (!removeOne) expected.insert("removed");
        EXPECT_EQ(expected, AllSubjects(exported)) << exported.brief;
        EXPECT_EQ(static_cast<int64_t>(expected.size()), exported.result.outcome.processedCount);
        const std::string line =
            "[Warning] The folder " + folder.string() + " changed since the source was loaded: 2 message files added " +
            "since are exported too" + (removeOne ? ", and 1 message file listed then is gone." : ".");
        EXPECT_TRUE(exported.BriefHas(line)) << line << "\n" << exported.brief;
        EXPECT_TRUE(exported.LogHas(line)) << line;
        if (removeOne) {
          EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
          EXPECT_EQ(1, exported.result.outcome.failedCount);
          const std::string gone = "[Error] Failed item: " + (folder / source.fileName(2)).string() +
                                   " - the file is gone since the source was loaded";
          EXPECT_TRUE(exported.BriefHas(gone)) << gone << "\n" << exported.brief;
        } else {
          EXPECT_EQ(kOperationSucceeded, exported.result.outcome.code) << exported.brief;
          EXPECT_EQ(0, exported.result.outcome.failedCount);
        }
      }
    }
  }
}

// A folder that did not change is written as the load listed it, without a line of change, whether
// its listing was trusted or made again.
TEST(FolderChangedSinceLoadTest, AnUnchangedFolderIsWrittenWithoutALineOfChange) {
  for (const Source& source : Sources()) {
    for (const bool trusted : {true, false}) {
      SCOPED_TRACE(std::string(source.name) + (trusted ? ", trusted" : ", uncertain"));
      const ScopedListingClock clock(trusted);
      TempFolder temp;
      const Exported exported = ExportFolderOfTwo(source, temp.Path() / "Mail", temp.Path() / "chosen", "one", "two");
      EXPECT_EQ(kOperationSucceeded, exported.result.outcome.code) << exported.brief;
      EXPECT_EQ((std::multiset<std::string>{"one", "two"}), AllSubjects(exported)) << exported.brief;
      EXPECT_FALSE(exported.LogHas("changed since the source was loaded")) << exported.log;
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
