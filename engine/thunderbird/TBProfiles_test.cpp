/*
 * Checks the reading of a profile list and the conversion of stored folder values, using folders
 * on disk and alias records built byte by byte. The list tests make the folders first, because a
 * profile is listed only when its folder holds mail data, and then read an ini text from memory
 * or, in one test, from the base folder itself. The conversion tests go from plain paths through
 * whole alias records to damaged ones. Where a diagnostic line is expected, the capture is started
 * before the call that writes it.
 */
#include "engine/thunderbird/TBProfiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/TextCodecs.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/SpecialFiles.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "engine/thunderbird/testing/TBProfileBuilder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// GoogleTest builds a new fixture for each test, so a test has to make the folder of each profile
// it expects to see before it reads the list.
class ProfilesIniTest : public ::testing::Test {
 protected:
  // A profile folder (holding prefs.js) at `relative` below the base folder.
  void MakeProfile(const std::string& relative) { tb_testing::WriteFile(base_.Path() / relative / "prefs.js", ""); }

  // Starts from an empty list on each call, as ReadProfilesIni appends to the list it is given.
  std::list<TBProfileInfo> Read(const std::string& ini) {
    std::istringstream in(ini);
    std::list<TBProfileInfo> profiles;
    ReadProfilesIni(in, profiles, base_.Path().string());
    return profiles;
  }

  TempFolder base_;
};

TEST_F(ProfilesIniTest, ListsProfilesThatHoldMailDataInFileOrder) {
  MakeProfile("Profiles/abcd.default");
  MakeProfile("x y é.default-release");
  const std::string absolute = (base_.Path() / "elsewhere").string();
  // This profile has no prefs.js: the "Mail" folder alone must be enough for it to be listed.
  tb_testing::WriteFile(base_.Path() / "elsewhere" / "Mail" / "Inbox", "");
  // Profile1 stands before Profile0, so file order and number order differ. Profile3 names a
  // folder that was never made and must drop out. Profile4 mixes CRLF line ends, keys in other
  // letter case and a last line without a line break, and it names the folder of Profile1 again,
  // which must not merge the two.
  const std::list<TBProfileInfo> profiles = Read(
      "[General]\nStartWithLastProfile=1\n\n"
      "[Profile1]\nName=default\nIsRelative=1\nPath=Profiles/abcd.default\nDefault=1\n\n"
      "[Profile0]\nName=Wörk profile\nIsRelative=1\nPath=x y é.default-release\n\n"
      "[Profile2]\nName=far\nIsRelative=0\nPath=" +
      absolute +
      "\n\n"
      "[Profile3]\nName=gone\nIsRelative=1\nPath=missing.default\n\n"
      "[Profile4]\r\nNAME=crlf\r\nisrelative=1\r\nPath=Profiles/abcd.default\r\nDefault=0");
  // The two flags are isDefault, then isRelative. "Default=0" in the last section and no "Default"
  // at all in the second both give false.
  const std::list<TBProfileInfo> expected = {
      {"default", "Profiles/abcd.default", true, true},
      {"Wörk profile", "x y é.default-release", false, true},
      {"far", absolute, false, false},
      {"crlf", "Profiles/abcd.default", false, true},
  };
  EXPECT_EQ(profiles, expected);
}

TEST_F(ProfilesIniTest, TheInstallationsDefaultOutranksTheOlderMark) {
  MakeProfile("a.default");
  MakeProfile("b.default-release");
  // The two marks disagree: "Default=1" points at a.default, the installation section at
  // b.default-release. The section also comes before the profiles, so its choice has to reach
  // entries read after it.
  const std::list<TBProfileInfo> profiles = Read(
      "[Install4F96D1932A9F858E]\nDefault=b.default-release\nLocked=1\n\n"
      "[Profile1]\nName=default\nIsRelative=1\nPath=a.default\nDefault=1\n"
      "[Profile0]\nName=default-release\nIsRelative=1\nPath=b.default-release\n");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_FALSE(profiles.front().isDefault);
  EXPECT_TRUE(profiles.back().isDefault);
  // Without an installation section the older mark stands; a section header ends the section
  // before it, so the second profile is read apart from the first.
  const std::list<TBProfileInfo> older = Read(
      "[Profile0]\nName=one\nIsRelative=1\nPath=a.default\nDefault=1\n"
      "[Profile1]\nName=two\nIsRelative=1\nPath=b.default-release\n");
  ASSERT_EQ(older.size(), 2u);
  EXPECT_TRUE(older.front().isDefault);
  EXPECT_FALSE(older.back().isDefault);
  EXPECT_EQ(older.back().name, "two");
}

TEST_F(ProfilesIniTest, AProfileThatCannotBeExaminedHidesNoOther) {
  MakeProfile("Profiles/good.default");
  MakeProfile("Windows.default");
  // The first path element has 308 bytes (300 and ".default"), more than the 255 that common file
  // systems allow in a name, so examining it fails with an error other than absence. The
  // "Profiles" folder made above is needed twice: the path of the third profile passes through it
  // before "..".
  DiagnosticCapture capture;
  // A path element longer than a file name may be, then a list written on Windows.
  const std::list<TBProfileInfo> profiles =
      Read("[Profile0]\nName=long\nIsRelative=1\nPath=" + std::string(300, 'x') +
           ".default\n\n[Profile1]\nName=good\nIsRelative=1\nPath=Profiles/good.default\n\n"
           "[Profile2]\r\nName=windows\r\nIsRelative=1\r\nPath=Profiles\\..\\Windows.default\r\n");
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(profiles.front().name, "good");
  // The folder is put together as text: "\" becomes "/", but ".." stays as it is, and "/base" need
  // not exist.
  EXPECT_EQ(ProfileFolderOf(profiles.back(), "/base"), "/base/Profiles/../Windows.default");
  EXPECT_EQ(capture.Count("cannot be examined"), 1);
}

TEST_F(ProfilesIniTest, ValuesAndEmptyInput) {
  MakeProfile("p");
  EXPECT_TRUE(Read("").empty());
  // Blanks around the header are accepted, while "Name " with its blank is another key, so "x"
  // does not replace "a=b". The value "a=b" survives because a line is split at its first "="
  // only.
  const std::list<TBProfileInfo> profiles = Read("  [Profile0]  \nName=a=b\nDefault=\nIsRelative=1\nPath=p\nName =x");
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles.front().name, "a=b") << "a key followed by a blank is not the key";
  EXPECT_TRUE(profiles.front().isDefault) << "any value but 0 is true";
  EXPECT_EQ(SplitKeyValue("no equals"), (std::pair<std::string, std::string>()));
  EXPECT_EQ(SplitKeyValue(" k = v=w"), (std::pair<std::string, std::string>(" k ", " v=w")));
}

// The profiles.ini of a folder is read only as a regular file in it: a FIFO or a socket there is
// refused at once and said so, and a link out of the folder is not followed.
TEST_F(ProfilesIniTest, TheListOfAFolderIsReadOnlyAsARegularFileInIt) {
  // Opening a FIFO for reading can block until a writer comes, and none does here, so the deadline
  // is set before the first read.
  const TestDeadline deadline(std::chrono::seconds(60));
  MakeProfile("Profiles/abcd.default");
  const std::string ini = "[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/abcd.default\nDefault=1\n";
  tb_testing::WriteFile(base_.Path() / "profiles.ini", ini);
  std::list<TBProfileInfo> profiles;
  // The same text is first accepted as a regular file, so the refusals below come from what stands
  // at that name and not from the contents.
  ASSERT_EQ(0, ReadProfilesIniOf(base_.Path().string(), profiles));
  EXPECT_EQ(1u, profiles.size());
  for (const special_files::Kind kind : {special_files::Kind::kFifo, special_files::Kind::kSocket}) {
    special_files::Make(kind, base_.Path() / "profiles.ini");
    // ReadProfilesIniOf appends, so an entry left from the read before would spoil the check for
    // an empty list.
    profiles.clear();
    EXPECT_EQ(ZTFileSystem::kNotRegularFile, ReadProfilesIniOf(base_.Path().string(), profiles))
        << special_files::NameOf(kind);
    EXPECT_TRUE(profiles.empty());
  }
  const TempFolder outside;
  tb_testing::WriteFile(outside.Path() / "profiles.ini", ini);
  // create_symlink fails when the name is taken, so the old entry has to go first. The link's
  // target holds a valid list, which leaves its place outside the folder as the reason for the
  // refusal.
  std::filesystem::remove(base_.Path() / "profiles.ini");
  std::filesystem::create_symlink(outside.Path() / "profiles.ini", base_.Path() / "profiles.ini");
  profiles.clear();
  EXPECT_EQ(ZTFileSystem::kLeadsOut, ReadProfilesIniOf(base_.Path().string(), profiles));
  EXPECT_TRUE(profiles.empty());
  // Removes the link itself and not its target, so the name is now absent and the result is a
  // plain ENOENT.
  std::filesystem::remove(base_.Path() / "profiles.ini");
  EXPECT_EQ(ENOENT, ReadProfilesIniOf(base_.Path().string(), profiles));
}

TEST(ConvertTBPersistentPathTest, PlainPaths) {
  // One value for each rule that marks a plain path: a leading "/", a leading "~", ":" as second
  // character, a single character. The text already in `path` must stay in front, as the function
  // appends.
  for (const std::string value : {"/home/u/Mail", "~/Mail", "C:\\Users\\u\\Mail", "x"}) {
    std::string path = "prefix:";
    EXPECT_EQ(ConvertTBPersistentPath(value, path), kOperationSucceeded) << value;
    EXPECT_EQ(path, "prefix:" + value);
  }
  std::string path;
  EXPECT_EQ(ConvertTBPersistentPath("", path), kOperationFailed);
}

TEST(ConvertTBPersistentPathTest, AliasRecordsResolveToTheirStoredPath) {
  for (const int version : {2, 3}) {
    // The second target has 13 bytes in UTF-8 and gets a padding byte in the record; the first has
    // 72 and gets none. The padding must not end up in the path.
    for (const std::string target :
         {"/Users/someone/Library/Thunderbird/Profiles/x.default/Mail/Local Folders", "/Users/ü/odd"}) {
      std::string path;
      EXPECT_EQ(ConvertTBPersistentPath(tb_testing::AliasRecordBase64(target, version), path), kOperationSucceeded);
      EXPECT_EQ(path, target);
    }
  }
}

TEST(ConvertTBPersistentPathTest, MalformedRecordsAreRefusedWithTheirLine) {
  DiagnosticCapture capture;
  struct Case {
    std::string value;
    std::string line;
  };
  // In order: too few bytes for a record, a size field 10 larger than the record, an empty stored
  // path, version 7, and a path of 1100 bytes.
  const Case cases[] = {
      {"QUJDREU=", "Unexpected alias rec size"},  // "ABCDE"
      {tb_testing::AliasRecordBase64("/a/b", 2, 10), "Unexpected Alias size"},
      {tb_testing::AliasRecordBase64("", 2), "FSCopyAliasInfo failed"},
      {tb_testing::AliasRecordBase64("/a", 7), "FSCopyAliasInfo failed"},
      {tb_testing::AliasRecordBase64(std::string(1100, 'a'), 2), "CFStringGetCString failed"},
  };
  for (const Case& c : cases) {
    std::string path = "kept";
    // Two cases expect the same line and the capture spans the whole loop, so only the growth is
    // compared: the second of them goes from 1 to 2.
    const int before = capture.Count(c.line);
    EXPECT_EQ(ConvertTBPersistentPath(c.value, path), kOperationFailed) << c.line;
    EXPECT_EQ(path, "kept");
    EXPECT_EQ(capture.Count(c.line), before + 1) << c.line;
  }
}

TEST(ConvertTBPersistentPathTest, EveryCorruptionOfARecordIsReadInsideItsBounds) {
  DiagnosticCapture capture;
  std::vector<unsigned char> record;
  const std::string text = tb_testing::AliasRecordBase64("/Users/a/Mail", 2);
  // Decoded first so that the loop changes bytes of the record itself and not characters of its
  // Base64 text.
  Base64Decode(std::vector<unsigned char>(text.begin(), text.end()), record);
  for (size_t at = 0; at < record.size(); ++at) {
    for (const unsigned char value : {0x00, 0x01, 0x7F, 0xFF}) {
      std::vector<unsigned char> corrupt = record;
      corrupt[at] = value;
      // Cut copies too: the record's own size field then overstates it.
      for (const size_t length : {corrupt.size(), at + 1}) {
        std::vector<unsigned char> cut(corrupt.begin(), corrupt.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string encoded = tb_testing::Base64Text(cut);
        // Such a text would be taken as a plain path and never reach the record reader. It happens
        // when the first byte becomes 0xFF: its upper six bits are 63, which Base64 writes as "/".
        if (encoded.size() < 2 || encoded[1] == ':' || encoded[0] == '/' || encoded[0] == '~') continue;
        std::string path;
        const OperationResultCode result = ConvertTBPersistentPath(encoded, path);
        // Success is allowed too, since a changed byte inside the stored path can leave a readable
        // record; a failure must add nothing to `path`.
        EXPECT_TRUE(result == kOperationSucceeded || (result == kOperationFailed && path.empty()));
      }
    }
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
