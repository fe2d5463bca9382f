// What the walk of a PST or OST source reaches: the mail root of a mailbox with public folders,
// every message of the file or the named reason why not (a folder missing from its parent's list
// of sub-folders), a folder listed twice walked once, and the folders a conversion writes into.
// The sources are written byte by byte from the published format (StoreImage.h); the copies are
// read back by this project's reader and, when they are installed, by readpst and pffexport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/SourceExport.h"
#include "engine/pst/testing/SourcePST.h"
#include "engine/pst/testing/StoreImage.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using external_tool::OnPath;
using store_image::StoreImage;
using testing::HasSubstr;
using ZentrelStringUtilities::WStringToUTF8;

// Folder path -> the type and name of each of its items, in order (source_pst::ItemsByFolder).
using Walked = std::map<std::wstring, std::vector<std::wstring>>;

// Writes every item of every folder through the conversion of its kind, as `export_bench convert`
// does; the extensions written, by folder path.
std::map<std::wstring, std::multiset<std::string>> Convert(const boost::shared_ptr<PSTAssetStore>& store) {
  std::map<std::wstring, std::multiset<std::string>> written;
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  source_pst::CollectFolders(store->GetRootFolder(), folders);
  for (const auto& folder : folders) {
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      const auto asset = iterator->GetCurrent()->GetAsset();
      const char* extension = asset ? source_pst::ConvertedExtension(asset) : nullptr;
      std::ostringstream out;
      try {
        if (extension != nullptr && source_pst::ConvertItem(asset, out, nullptr)) {
          written[folder->GetFullPath()].insert(extension);
        }
      } catch (const std::exception& e) {
        written[folder->GetFullPath()].insert(std::string("threw: ") + e.what());
      }
    }
  }
  return written;
}

// The items readpst -j 0 writes of the file, one file each.
size_t ReadpstItems(const std::string& path, const std::string& target) {
  fs::create_directories(target);
  std::string log;
  EXPECT_EQ(0, external_tool::Run("readpst", {"-j", "0", "-q", "-D", "-M", "-o", target, path}, log)) << log;
  size_t items = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target)) items += entry.is_regular_file() ? 1 : 0;
  return items;
}

// The items pffexport finds in the file: the folders it makes for them ("Message00001",
// "Appointment00001", "Contact00001" ...).
size_t PffexportItems(const std::string& path, const std::string& target) {
  std::string log;
  EXPECT_EQ(0, external_tool::Run("pffexport", {"-q", "-f", "text", "-t", target, path}, log)) << log;
  const std::regex item("(Message|Appointment|Meeting|Contact|Task|Note|Activity|DistributionList)[0-9]{5}");
  size_t items = 0;
  for (const auto& entry : fs::recursive_directory_iterator(target + ".export")) {
    items += entry.is_directory() && std::regex_match(entry.path().filename().string(), item) ? 1 : 0;
  }
  return items;
}

// The items of each folder (source_pst::ItemsByFolder) without the start dates of events, which
// are said in the local time zone.
Walked ItemsWithoutDates(PSTAssetStore& store) {
  Walked items = source_pst::ItemsByFolder(store);
  for (auto& [folder, names] : items) {
    for (std::wstring& name : names) name = name.substr(0, name.find(L"\r\nStart Date : "));
  }
  return items;
}

const Walked kMailboxFolders = {
    {L"/Inbox",
     {L"2 From : Ann Sender\r\nDate : \r\nSubject : Welcome", L"2 From : Ann Sender\r\nDate : \r\nSubject : Agenda"}},
    {L"/Sent Items", {L"2 From : Ann Sender\r\nDate : \r\nSubject : Sent reply"}},
    {L"/Deleted Items", {L"2 From : Ann Sender\r\nDate : \r\nSubject : Old news"}},
    {L"/Calendar", {}},
    {L"/Calendar/United States holidays", {L"4 Calendar Event\r\nSubject : New Year's Day"}},
    {L"/Contacts", {L"3 \r\nContact\r\nName : Ann Example"}},
    {L"/Contacts/Recipient Cache", {}},
};

// ---- The mail root of a mailbox with public folders ----

// The public folders' own empty "IPM_SUBTREE" comes first in the file; the folders shown are the
// mailbox's, each with its items.
TEST(PSTSourceWalk, AnOSTWithPublicFoldersShowsTheMailboxsOwnSubtree) {
  TempFolder temp;
  const auto store = source_pst::OpenSource(store_image::MailboxWithPublicFolders().Write(temp, "mailbox.ost"));
  ASSERT_TRUE(store);
  EXPECT_EQ(ItemsWithoutDates(*store), kMailboxFolders);
  EXPECT_EQ(store->FindUnreachedMessages().count, 0u);
}

// Without the mailbox's layout, the "IPM_SUBTREE" below which items lie is the mail root, wherever
// it stands among those of the file.
TEST(PSTSourceWalk, WithoutTheMailboxsLayoutTheSubtreeThatHoldsItemsIsTheMailRoot) {
  for (const bool filledFirst : {false, true}) {
    StoreImage image(pst_testing::PstVariant::kOst2013);
    image.Node(0x21, {image.Text(0x3001, L"Store")});
    const uint32_t empty = filledFirst ? 0x8082 : 0x8042;
    const uint32_t filled = filledFirst ? 0x8042 : 0x8082;
    image.Folder(0x122, 0x122, L"", L"", {0x8022, 0x8062}, {});
    image.Folder(0x8022, 0x122, L"Public", L"", {0x8042}, {});
    image.Folder(0x8062, 0x122, L"Private", L"", {0x8082}, {});
    image.Folder(empty, filledFirst ? 0x8062 : 0x8022, L"IPM_SUBTREE", L"", {0x80A2}, {});
    image.Folder(0x80A2, empty, L"Empty", L"IPF.Note", {}, {});
    image.Folder(filled, filledFirst ? 0x8022 : 0x8062, L"IPM_SUBTREE", L"", {0x80C2}, {});
    image.Folder(0x80C2, filled, L"Holder", L"IPF.Note", {0x80E2}, {});
    image.Folder(0x80E2, 0x80C2, L"Mail", L"IPF.Note", {}, {0x200024});
    image.Node(0x200024, {image.Text(0x001A, L"IPM.Note"), image.Text(0x0037, L"Found")}, 0x80E2);
    TempFolder temp;
    const auto store = source_pst::OpenSource(image.Write(temp, "store.ost"));
    ASSERT_TRUE(store);
    EXPECT_EQ(source_pst::ItemsByFolder(*store),
              (Walked{{L"/Holder", {}}, {L"/Holder/Mail", {L"2 From : \r\nDate : \r\nSubject : Found"}}}))
        << filledFirst;
  }
}

// The copy holds every item of the mailbox under the source's folder paths, and the other readers
// find them all in it.
TEST(PSTSourceWalk, AnOSTWithPublicFoldersCopiesAndConvertsEveryItem) {
  TempFolder temp;
  const std::string source = store_image::MailboxWithPublicFolders().Write(temp, "mailbox.ost");
  const source_export::Exported exported =
      source_export::ExportSource(source_pst::OpenSource(source), temp.Path() / "out");
  EXPECT_EQ(exported.result.outcome.code, kOperationSucceeded) << exported.brief;
  EXPECT_EQ(exported.result.outcome.processedCount, 6);
  EXPECT_EQ(exported.subjects, (std::map<std::string, std::multiset<std::string>>{
                                   {"/Inbox", {"Welcome", "Agenda"}},
                                   {"/Sent Items", {"Sent reply"}},
                                   {"/Deleted Items", {"Old news"}},
                                   {"/Calendar/United States holidays", {"New Year's Day"}},
                                   {"/Contacts", {""}},
                               }));
  EXPECT_FALSE(exported.BriefHas("not copied"));

  const auto store = source_pst::OpenSource(source);
  ASSERT_TRUE(store);
  EXPECT_EQ(Convert(store), (std::map<std::wstring, std::multiset<std::string>>{
                                {L"/Inbox", {".eml", ".eml"}},
                                {L"/Sent Items", {".eml"}},
                                {L"/Deleted Items", {".eml"}},
                                {L"/Calendar/United States holidays", {".ics"}},
                                {L"/Contacts", {".vcf"}},
                            }));
  EXPECT_EQ(store->FindUnreachedMessages().count, 0u);

  ASSERT_EQ(exported.result.pstFiles.size(), 1u);
  const std::string copy = exported.result.pstFiles.front().path;
  if (OnPath("readpst")) EXPECT_EQ(ReadpstItems(copy, temp.File("readpst")), 6u);
  if (OnPath("pffexport")) EXPECT_EQ(PffexportItems(copy, temp.File("pff")), 6u);
  if (!OnPath("readpst") || !OnPath("pffexport")) GTEST_SKIP() << "readpst or pffexport is not installed";
}

// ---- Messages the walk does not reach ----

// A file whose folder "Cut" (two messages) is missing from its parent's list of sub-folders, and
// whose Inbox lists one of its three messages no more: the folder node and the messages are still
// in the file.
StoreImage FileWithACutFolder() {
  StoreImage image(pst_testing::PstVariant::kOst2013);
  image.Node(0x21, {image.Text(0x3001, L"Store")});
  image.Folder(0x122, 0x122, L"", L"", {0x8022}, {});
  image.Folder(0x8022, 0x122, L"Top", L"", {0x8042}, {});
  image.Folder(0x8042, 0x8022, L"Inbox", L"IPF.Note", {}, {0x200024, 0x200044});
  image.Folder(0x8062, 0x8022, L"Cut", L"IPF.Note", {}, {0x200064, 0x200084});
  for (const auto& [nid, folder] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0x200024, 0x8042}, {0x200044, 0x8042}, {0x2000A4, 0x8042}, {0x200064, 0x8062}, {0x200084, 0x8062}}) {
    image.Node(nid, {image.Text(0x001A, L"IPM.Note"), image.Text(0x0037, L"Message " + std::to_wstring(nid))}, folder);
  }
  return image;
}

// The Inbox is in the tree: its message is one its list leaves out.
constexpr char kUnreached[] = "/Top/Inbox (not in its list of messages) (1), /Top/Cut (2)";

TEST(PSTSourceWalk, ACopyNamesTheMessagesInFoldersItDidNotReachAndEndsWithWarnings) {
  TempFolder temp;
  const std::string source = FileWithACutFolder().Write(temp, "cut.ost");
  const source_export::Exported exported =
      source_export::ExportSource(source_pst::OpenSource(source), temp.Path() / "out");
  EXPECT_EQ(exported.result.outcome.code, kOperationWarnings) << exported.brief;
  EXPECT_EQ(exported.Messages(), 2);
  const std::string line =
      "[Warning] 3 messages of the file " + source + " are in folders that were not copied: " + kUnreached;
  EXPECT_TRUE(exported.BriefHas(line)) << exported.brief;
  EXPECT_TRUE(exported.LogHas(line)) << exported.log;
  EXPECT_FALSE(exported.LogHas("Operation completed successfully"));
}

TEST(PSTSourceWalk, AConversionNamesTheMessagesInFoldersItDidNotReach) {
  TempFolder temp;
  const std::string source = FileWithACutFolder().Write(temp, "cut.ost");
  const auto store = source_pst::OpenSource(source);
  ASSERT_TRUE(store);
  EXPECT_EQ(Convert(store), (std::map<std::wstring, std::multiset<std::string>>{{L"/Inbox", {".eml", ".eml"}}}));
  const PSTAssetStore::UnreachedMessages unreached = store->FindUnreachedMessages();
  EXPECT_EQ(unreached.count, 3u);
  EXPECT_EQ(DescribeUnreachedMessages(unreached, source, L"converted"),
            std::vector<std::wstring>{ZentrelStringUtilities::UTF8ToWString(
                "3 messages of the file " + source + " are in folders that were not converted: " + kUnreached)});
}

// A file with messages, none of them in the folder tree: the copy fails.
TEST(PSTSourceWalk, ACopyOfNoneOfTheMessagesOfTheFileFails) {
  StoreImage image(pst_testing::PstVariant::kOst2013);
  image.Node(0x21, {image.Text(0x3001, L"Store")});
  image.Folder(0x122, 0x122, L"", L"", {0x8022}, {});
  image.Folder(0x8022, 0x122, L"Top", L"", {}, {});
  image.Folder(0x8042, 0x8022, L"Cut", L"IPF.Note", {}, {0x200024});
  image.Node(0x200024, {image.Text(0x001A, L"IPM.Note"), image.Text(0x0037, L"Lost")}, 0x8042);
  TempFolder temp;
  const std::string source = image.Write(temp, "none.ost");
  const source_export::Exported exported =
      source_export::ExportSource(source_pst::OpenSource(source), temp.Path() / "out");
  EXPECT_EQ(exported.result.outcome.code, kOperationFailed) << exported.brief;
  EXPECT_TRUE(
      exported.BriefHas("1 message of the file " + source + " is in folders that were not copied: /Top/Cut (1)"))
      << exported.brief;
  EXPECT_FALSE(exported.LogHas("Operation completed successfully"));
}

// ---- A folder listed twice ----

// Folders D01 ... D12 below the top, each listing its child folder twice (a row of its hierarchy
// table repeated), the last one holding a message: each folder is walked once, and the repeats
// are named.
TEST(PSTSourceWalk, AFolderListedTwiceIsWalkedOnceAndTheRepeatIsNamed) {
  constexpr uint32_t kLevels = 12;
  StoreImage image(pst_testing::PstVariant::kOst2013);
  image.Node(0x21, {image.Text(0x3001, L"Store")});
  image.Folder(0x122, 0x122, L"", L"", {0x8022}, {});
  const auto nid = [](uint32_t level) { return 0x8042 + 0x20 * level; };
  image.Folder(0x8022, 0x122, L"Top", L"", {nid(0)}, {});
  for (uint32_t level = 0; level < kLevels; ++level) {
    const bool last = level + 1 == kLevels;
    const std::wstring name = (level < 9 ? L"D0" : L"D") + std::to_wstring(level + 1);
    image.Folder(nid(level), level == 0 ? 0x8022 : nid(level - 1), name, L"IPF.Note",
                 last ? std::vector<uint32_t>{} : std::vector<uint32_t>{nid(level + 1), nid(level + 1)},
                 last ? std::vector<uint32_t>{0x200024} : std::vector<uint32_t>{});
  }
  image.Node(0x200024, {image.Text(0x001A, L"IPM.Note"), image.Text(0x0037, L"Deep")}, nid(kLevels - 1));
  TempFolder temp;
  const std::string source = image.Write(temp, "twice.ost");
  const source_export::Exported exported =
      source_export::ExportSource(source_pst::OpenSource(source), temp.Path() / "out");
  EXPECT_EQ(exported.result.outcome.code, kOperationSucceeded) << exported.brief;
  EXPECT_EQ(exported.Messages(), 1);
  EXPECT_EQ(exported.result.outcome.processedCount, 1);
  EXPECT_TRUE(exported.LogHas("Not taken from the source: /D01/D02 of " + source + ": the folder (node " +
                              std::to_string(nid(1)) +
                              ") is listed again where it was listed before; it is copied once"))
      << exported.log;
  size_t repeats = 0;
  for (size_t at = 0; (at = exported.log.find("is listed again", at)) != std::string::npos; ++at) ++repeats;
  EXPECT_EQ(repeats, kLevels - 1);
}

// ---- The folders of a conversion ----

// Folders whose names read the same once made file names ("Q1:Q2" and "Q1_Q2"), and siblings of
// one name, each get a folder of their own; what was in the output folder before is not written
// into.
TEST(MakeConversionFolders, EveryFolderGetsAFolderOfItsOwn) {
  StoreImage image(pst_testing::PstVariant::kOst2013);
  image.Node(0x21, {image.Text(0x3001, L"Store")});
  image.Folder(0x122, 0x122, L"", L"", {0x8022}, {});
  image.Folder(0x8022, 0x122, L"Top", L"", {0x8042, 0x8062, 0x8082, 0x80A2, 0x80C2}, {});
  image.Folder(0x8042, 0x8022, L"Q1:Q2", L"IPF.Note", {}, {});
  image.Folder(0x8062, 0x8022, L"Q1_Q2", L"IPF.Note", {0x80E2}, {});
  image.Folder(0x8082, 0x8022, L"Same", L"IPF.Note", {}, {});
  image.Folder(0x80A2, 0x8022, L"Same", L"IPF.Note", {0x8102}, {});
  image.Folder(0x80C2, 0x8022, L"Old", L"IPF.Note", {}, {});
  image.Folder(0x80E2, 0x8062, L"Below", L"IPF.Note", {}, {});
  image.Folder(0x8102, 0x80A2, L"Below", L"IPF.Note", {}, {});
  TempFolder temp;
  const auto store = source_pst::OpenSource(image.Write(temp, "names.ost"));
  ASSERT_TRUE(store);
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  source_pst::CollectFolders(store->GetRootFolder(), folders);
  const fs::path output = temp.Path() / "out";
  fs::create_directories(output / "Old");
  std::vector<std::string> paths;
  for (const std::string& made : MakeConversionFolders(folders, output.string())) {
    EXPECT_TRUE(fs::is_directory(made)) << made;
    paths.push_back(fs::relative(made, output).string());
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"Old (1)", "Q1_Q2", "Q1_Q2 (1)", "Q1_Q2 (1)/Below", "Same", "Same (1)",
                                             "Same (1)/Below"}));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
