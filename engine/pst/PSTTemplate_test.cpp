#include "engine/pst/PSTTemplate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/template/EmptyPstGenerator.h"
#include "pst/ndb/db_context.h"
#include "pst/ndb/header_format.h"
#include "pst/testing/PstCheckerAssertions.h"

namespace {

using ZentrelMIMEEngineCommon::PSTAssetStore;

constexpr pstcore::prop_tag kDisplayName = 0x3001001F;

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in `folder`, sorted.
std::vector<std::string> EntriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::wstring Wide(const std::string& path) { return std::wstring(path.begin(), path.end()); }

std::vector<uint8_t> Expand(const boost::shared_ptr<ZTDataStreamIn>& source) {
  auto decompressor = MakeTemplateDecompressor(source, kUnknownDataSize);
  ZTDataLock<ZTDataStreamIn> lock(decompressor);
  std::vector<uint8_t> out;
  unsigned char buffer[4096];
  for (size_t got; (got = lock.Read(buffer, sizeof buffer)) != 0;) out.insert(out.end(), buffer, buffer + got);
  return out;
}

TEST(PSTTemplate, TheEmbeddedFrameExpandsToAFreshGeneration) {
  TempFolder folder;
  const std::vector<uint8_t> expanded = Expand(MakeTemplateContainer());
  EXPECT_EQ(expanded, EmptyPstTemplate::GenerateEmptyPst(folder.File("fresh.pst")));
  ASSERT_GE(expanded.size(), 4u);
  EXPECT_EQ(std::string(expanded.begin(), expanded.begin() + 4), "!BDN");
}

TEST(PSTTemplate, TheFrameIsOneStandardFrameWithContentSizeAndChecksum) {
  ASSERT_LE(kEmptyPstTemplateFrameSize, kEmptyPstTemplate.size());
  const unsigned char magic[4] = {0x28, 0xB5, 0x2F, 0xFD};
  EXPECT_TRUE(std::equal(magic, magic + 4, kEmptyPstTemplate.begin()));
  const unsigned char descriptor = kEmptyPstTemplate[4];
  EXPECT_TRUE(descriptor & 0x04) << "content checksum";
  EXPECT_TRUE(descriptor & 0xC0) << "content size";
  // Nothing but zero padding follows the frame.
  EXPECT_TRUE(std::all_of(kEmptyPstTemplate.begin() + static_cast<std::ptrdiff_t>(kEmptyPstTemplateFrameSize),
                          kEmptyPstTemplate.end(), [](unsigned char b) { return b == 0; }));
}

TEST(PSTTemplate, ACreatedFileOpensAsAUnicodeStoreWithPermutedBlocks) {
  TempFolder folder;
  const std::string path = folder.File("out.pst");
  PSTAssetStore::CreateFromTemplate(path);
  auto db = pstcore::open_database(Wide(path), false);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->get_format_version(), 23);
  EXPECT_EQ(db->get_client_version(), 19);
  // Data blocks are stored with the permutation encoding, and the header's end of file is the
  // file's size.
  using header = pstcore::disk::unicode_header_layout;
  const std::vector<uint8_t> bytes = ReadFile(path);
  ASSERT_GE(bytes.size(), header::header_size);
  EXPECT_EQ(pstcore::disk::load(bytes.data(), header::bCryptMethod), 1u);
  EXPECT_EQ(pstcore::disk::load(bytes.data(), header::ibFileEof), bytes.size());

  // What the file holds is read node by node in EmptyPstTemplate_test.cpp.
}

TEST(PSTTemplate, TwoCreatedFilesAreTheSameBytes) {
  TempFolder folder;
  PSTAssetStore::CreateFromTemplate(folder.File("a.pst"));
  PSTAssetStore::CreateFromTemplate(folder.File("b.pst"));
  EXPECT_EQ(ReadFile(folder.File("a.pst")), ReadFile(folder.File("b.pst")));
  EXPECT_EQ(ReadFile(folder.File("a.pst")), Expand(MakeTemplateContainer()));
}

TEST(PSTTemplate, AMissingParentFolderGivesNoFile) {
  TempFolder folder;
  const std::string path = folder.File("missing/out.pst");
  EXPECT_THROW(PSTAssetStore::CreateFromTemplate(path), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(folder.File("missing")));
}

// The template never lands on what is already at the path: a file keeps its bytes, and a link
// (dangling or not) is neither followed nor replaced.
TEST(PSTTemplate, NothingAlreadyAtThePathIsOverwritten) {
  TempFolder folder;
  const std::string existing = folder.File("existing.pst");
  std::ofstream(existing) << "keep me";
  const std::string target = folder.File("target.txt");
  std::ofstream(target) << "target";
  const std::string link = folder.File("link.pst");
  std::filesystem::create_symlink(target, link);
  const std::string dangling = folder.File("dangling.pst");
  std::filesystem::create_symlink(folder.File("nowhere.pst"), dangling);

  for (const std::string& path : {existing, link, dangling}) {
    EXPECT_THROW(PSTAssetStore::CreateFromTemplate(path), std::system_error) << path;
  }
  EXPECT_EQ(ReadFile(existing), std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_EQ(ReadFile(target), std::vector<uint8_t>({'t', 'a', 'r', 'g', 'e', 't'}));
  EXPECT_FALSE(std::filesystem::exists(folder.File("nowhere.pst")));
  EXPECT_TRUE(std::filesystem::is_symlink(dangling));
}

// The making of a file stopped after the file is whole and before it has its name, by the
// process's end (as a kill ends it, nothing cleaned up) or by a failure: nothing is at the name,
// and the folder holds nothing more, but where the file is made under a temporary name (a file
// system that makes no file without one), the one the process's end left.
TEST(PSTTemplate, AMakingStoppedBeforeTheNameLeavesNothingAtIt) {
  const struct {
    const char* what;
    bool named;
    bool ended;
    std::vector<std::string> left;
  } cases[] = {
      {"unnamed, ended", false, true, {}},
      {"unnamed, failed", false, false, {}},
      {"named, ended", true, true, {".out.pst.partial-"}},
      {"named, failed", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    const std::string path = folder.File("out.pst");
    PSTAssetStore::FileMaking making;
    making.named = c.named;
    if (c.ended) {
      making.beforeName = [] { std::_Exit(0); };
      EXPECT_EXIT(
          {
            PSTAssetStore::CreateFromTemplate(path, 1 << 20, 0, making);
            std::_Exit(1);
          },
          ::testing::ExitedWithCode(0), "");
    } else {
      making.beforeName = [] { throw std::runtime_error("stopped"); };
      EXPECT_THROW(PSTAssetStore::CreateFromTemplate(path, 1 << 20, 0, making), std::runtime_error);
    }
    std::vector<std::string> left = EntriesOf(folder.Path());
    // A temporary name ends in a random suffix.
    for (std::string& name : left) name.resize(std::min(name.size(), std::string(".out.pst.partial-").size()));
    EXPECT_EQ(left, c.left);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
}

// A file made for a store holds the store's name and an identity of its own (a record key that
// is not the template's, the mark of this application's files) before it takes its name: a making
// stopped there by the process's end leaves them in the whole file it made, with or without room.
TEST(PSTTemplate, AStoresNameAndIdentityAreInTheFileBeforeItIsNamed) {
  TempFolder folder;
  const auto openedAsSource = [](const std::string& path) {
    const auto store =
        boost::make_shared<PSTAssetStore>(path, L"", nullptr, 0, ZentrelMIMEEngineCommon::kInMemoryStateDatabase);
    EXPECT_EQ(store->Open({}, {}, {}, {}, false, 0, {}, {}), ZentrelMIMEEngineCommon::kOperationSucceeded);
    return store;
  };
  PSTAssetStore::CreateFromTemplate(folder.File("template.pst"));
  const std::vector<uint8_t> templateKey = openedAsSource(folder.File("template.pst"))->GetRecordKey();
  for (const uint64_t room : {uint64_t{0}, uint64_t{1} << 20}) {
    SCOPED_TRACE(room);
    TempFolder made;
    const std::string path = made.File("out.pst");
    PSTAssetStore::FileMaking making;
    making.named = true;
    making.storeName = L"Export";
    making.beforeName = [] { std::_Exit(0); };
    EXPECT_EXIT(
        {
          PSTAssetStore::CreateFromTemplate(path, room, 0, making);
          std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    const std::vector<std::string> left = EntriesOf(made.Path());
    ASSERT_EQ(left.size(), 1u);
    const std::string partial = made.File(left[0]);
    const auto reader = openedAsSource(partial);
    ASSERT_TRUE(reader->GetPSTFile());
    EXPECT_EQ(pstcore::const_property_object::read_prop_wstring(reader->GetPSTFile()->get_property_bag(), kDisplayName),
              L"Export");
    EXPECT_TRUE(reader->IsOwnOutputFile());
    EXPECT_FALSE(reader->GetRecordKey().empty());
    EXPECT_NE(reader->GetRecordKey(), templateKey);
    reader->Close(nullptr, nullptr);
    EXPECT_TRUE(pst_testing::FollowsPstFormat(partial));
  }
}

// Made either way, the file is the template and its first room, at its name, and nothing else is
// left in the folder.
TEST(PSTTemplate, AFileMadeUnderATemporaryNameIsTheSame) {
  TempFolder folder;
  PSTAssetStore::FileMaking named;
  named.named = true;
  PSTAssetStore::CreateFromTemplate(folder.File("a.pst"), 1 << 20, 0);
  PSTAssetStore::CreateFromTemplate(folder.File("b.pst"), 1 << 20, 0, named);
  EXPECT_EQ(ReadFile(folder.File("a.pst")), ReadFile(folder.File("b.pst")));
  EXPECT_EQ(EntriesOf(folder.Path()), (std::vector<std::string>{"a.pst", "b.pst"}));
}

// A frame changed at one byte, or cut short, raises instead of giving a damaged file silently.
TEST(PSTTemplate, ACorruptFrameRaises) {
  const std::vector<uint8_t> frame(kEmptyPstTemplate.begin(),
                                   kEmptyPstTemplate.begin() + static_cast<std::ptrdiff_t>(kEmptyPstTemplateFrameSize));
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"cut short", std::vector<uint8_t>(frame.begin(), frame.end() - 8)});
  cases.push_back({"checksum changed", frame});
  cases.back().bytes.back() ^= 0xFF;
  cases.push_back({"magic changed", frame});
  cases.back().bytes[0] ^= 0xFF;
  for (const Case& c : cases) {
    auto bytes = boost::make_shared<std::vector<unsigned char>>(c.bytes.begin(), c.bytes.end());
    EXPECT_THROW(Expand(boost::make_shared<ZTVectorData>(bytes)), std::runtime_error) << c.what;
  }
}

}  // namespace
