/*
 * Checks how output files and folders are named, partly on real temporary folders and partly with
 * tables of names that never touch the disk. The folder tests first put a file, directory or link
 * where a name would go, then compare the path answered. MakeNewFolder takes its candidates from
 * MakeUniqueFilePath, and SanitizeFileName ends by calling FitFileName, so a change to either
 * inner function can fail the tests of the outer one too. The dated names depend on the
 * process-wide time zone, which one test replaces for its own duration.
 */
#include "Common/CommonLib/OutputNames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unicode/timezone.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "Common/CommonLib/testing/BoundByPermissions.h"
#include "Common/CommonLib/testing/TempFolder.h"

namespace ZTFileSystem {
namespace {

// Makes ICU's default time zone UTC for the life of the object.
class UTCDefaultZone {
 public:
  UTCDefaultZone() { icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC")); }
  // adoptDefault takes ownership of the zone, so the pointer is released to it; get() would leave
  // two owners.
  ~UTCDefaultZone() { icu::TimeZone::adoptDefault(saved_.release()); }

 private:
  // Initialized before the constructor's body runs, so it holds the zone that was the default
  // before UTC replaced it.
  std::unique_ptr<icu::TimeZone> saved_{icu::TimeZone::createDefault()};
};

TEST(MakeUniqueFilePathTest, FreeNameIsReturnedUnchanged) {
  TempFolder folder;
  EXPECT_EQ(MakeUniqueFilePath(folder.Path().string(), L"Apple Mail Export", L"pst"),
            folder.File("Apple Mail Export.pst"));
  // A folder that already ends in a slash gets no second one, and an empty extension adds no dot.
  EXPECT_EQ(MakeUniqueFilePath(folder.Path().string() + "/", L"Exported PST Files", L""),
            folder.File("Exported PST Files"));
}

TEST(MakeUniqueFilePathTest, TakenNamesAreNumbered) {
  TempFolder folder;
  folder.Write("x.pst", "");
  folder.Write("x (1).pst", "");
  // x.pst and x (1).pst both exist, so the search passes n = 1 and stops at n = 2.
  EXPECT_EQ(MakeUniqueFilePath(folder.Path().string(), L"x", L"pst"), folder.File("x (2).pst"));

  std::filesystem::create_directory(folder.Path() / "Exported PST Files");
  EXPECT_EQ(MakeUniqueFilePath(folder.Path().string(), L"Exported PST Files", L""),
            folder.File("Exported PST Files (1)"));
}

TEST(MakeUniqueFilePathTest, DanglingLinkTakesTheName) {
  TempFolder folder;
  // The link's target is never created: a check that followed the link would call the name free.
  std::filesystem::create_symlink(folder.File("nowhere"), folder.Path() / "a.pst");
  EXPECT_EQ(MakeUniqueFilePath(folder.Path().string(), L"a", L"pst"), folder.File("a (1).pst"));
}

// A name taken between the look and the making (another export into the same folder at the same
// moment) is passed over: the folder answered is one this call made, empty, never the other's.
TEST(MakeNewFolderTest, ANameTakenMeanwhileIsPassedOver) {
  TempFolder folder;
  int error = -1;
  int looks = 0;
  // The first call of the hook takes the unnumbered name, so mkdir fails with EEXIST and the
  // search runs again. It then finds " (1)" free, the second call of the hook leaves that alone,
  // and mkdir succeeds.
  const std::string made =
      MakeNewFolder(folder.Path().string(), L"Exported PST Files", error, [&](const std::string& path) {
        if (++looks > 1) return;
        std::filesystem::create_directory(path);
        std::ofstream(std::filesystem::path(path) / "other.pst") << "the other export's";
      });
  // Success overwrites both the initial -1 and the EEXIST of the first attempt.
  EXPECT_EQ(0, error);
  EXPECT_EQ(folder.File("Exported PST Files (1)"), made);
  EXPECT_TRUE(std::filesystem::is_directory(made));
  EXPECT_TRUE(std::filesystem::is_empty(made));
}

// A folder that cannot be made answers no path and the system's reason.
TEST(MakeNewFolderTest, AFolderNotMadeSaysWhy) {
  TempFolder folder;
  folder.Write("file", "");
  int error = 0;
  // The parent is a regular file: the candidate counts as absent, so the error comes from mkdir
  // and not as an exception from the look.
  EXPECT_EQ("", MakeNewFolder(folder.File("file"), L"Exported PST Files", error));
  EXPECT_EQ(ENOTDIR, error);
}

TEST(MakeUniqueFilePathTest, NonAsciiBaseIsWrittenInUTF8) {
  TempFolder folder;
  EXPECT_EQ(MakeUniqueFilePath(folder.Path().string(), L"Z\u00fcrich \u65e5", L"eml"),
            folder.File("Z\xc3\xbcrich \xe6\x97\xa5.eml"));
}

TEST(MakeUniqueFilePathTest, UnreadableFolderThrows) {
  const bound_by_permissions::BoundByPermissions bound;
  if (!bound.Binding()) GTEST_SKIP() << "permissions do not bind this superuser";
  TempFolder folder;
  const std::filesystem::path locked = folder.Path() / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  // Without search permission on the locked folder the status query fails for a reason other than
  // absence, which must not pass for a free name.
  EXPECT_THROW(MakeUniqueFilePath((locked / "inner").string(), L"x", L"pst"), std::filesystem::filesystem_error);
  // Gives the owner access again, without which the temporary folder's contents could not be
  // reached for removal.
  std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(SanitizeFileNameTest, Cases) {
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  // The last entry is negative as a signed 32-bit value, so the test for characters below 32
  // catches it.
  const Case cases[] = {
      {L"a/b:c", L"a_b_c"},
      {L"back\\slash", L"back_slash"},
      {L"tab\there\n", L"tab_here_"},
      {L"keeps *?| and <>", L"keeps *?| and <>"},
      {L".", L"_"},
      {L"..", L"__"},
      {L"...", L"..."},
      {L".hidden", L".hidden"},
      {L"", L""},
      {std::wstring(1, static_cast<wchar_t>(0x80000000)) + L"x", L"_x"},
  };
  for (const Case& c : cases) {
    std::wstring name = c.in;
    SanitizeFileName(name, L'_');
    EXPECT_EQ(name, c.out);
  }
}

TEST(SanitizeFileNameTest, LongNamesAreCut) {
  std::wstring name(300, L'a');
  // Lies past the cut at 224, so no replacement character may appear in the result.
  name[250] = L'/';
  SanitizeFileName(name, L'_');
  EXPECT_EQ(name, std::wstring(224, L'a'));

  std::wstring exact(224, L'b');
  SanitizeFileName(exact, L'_');
  EXPECT_EQ(exact.size(), 224u);

  // 224 three-byte characters would be 672 bytes: whole characters go until 255 bytes remain.
  std::wstring wide(230, L'\u65e5');
  SanitizeFileName(wide, L'_');
  EXPECT_EQ(wide, std::wstring(85, L'\u65e5'));

  std::wstring astral(100, L'\U0001F600');
  SanitizeFileName(astral, L'_');
  // 63 characters of 4 bytes make 252; a 64th would make 256, over the limit of 255.
  EXPECT_EQ(astral.size(), 63u);
}

TEST(FitFileNameTest, WholeCharactersAtTheStartAreKeptUpTo255BytesWithTheReservedOnes) {
  struct Case {
    std::wstring in;
    size_t reserved;
    std::wstring out;
  };
  // Beyond U+10FFFF, so it counts as 3 bytes: after 252 letters it fills the 255 exactly and the
  // letter behind it goes.
  const std::wstring invalid(1, static_cast<wchar_t>(0x80000000));
  // Reserved bytes are counted first: with 253, "a" and "b" reach 255 and "c" is dropped; with 255
  // or more not even one character fits.
  const Case cases[] = {
      {L"", 0, L""},
      {std::wstring(255, L'a'), 0, std::wstring(255, L'a')},
      {std::wstring(256, L'a'), 0, std::wstring(255, L'a')},
      {std::wstring(300, L'a'), 10, std::wstring(245, L'a')},
      {L"abc", 253, L"ab"},
      {L"abc", 255, L""},
      {L"abc", 300, L""},
      {std::wstring(100, L'\u00e9'), 0, std::wstring(100, L'\u00e9')},  // 200 bytes
      {std::wstring(128, L'\u00e9'), 0, std::wstring(127, L'\u00e9')},  // 2 bytes each
      {std::wstring(90, L'\u65e5'), 0, std::wstring(85, L'\u65e5')},    // 3 bytes each
      {std::wstring(90, L'\u65e5'), 1, std::wstring(84, L'\u65e5')},
      {std::wstring(70, L'\U0001F600'), 0, std::wstring(63, L'\U0001F600')},             // 4 bytes each
      {std::wstring(254, L'a') + L'\u00e9', 0, std::wstring(254, L'a')},                 // no half character
      {std::wstring(252, L'a') + invalid + L'b', 0, std::wstring(252, L'a') + invalid},  // as U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in.size() << " characters, " << c.reserved << " reserved");
    std::wstring name = c.in;
    FitFileName(name, c.reserved);
    EXPECT_EQ(name, c.out);
  }
}

TEST(MakeDatedAsciiNameTest, Cases) {
  struct Case {
    std::wstring in;
    std::wstring out;
  };
  // Forbidden characters become "_" before the ends are trimmed, and the spaces at the ends are
  // dropped rather than replaced.
  const Case cases[] = {
      {L".hidden", L"_.hidden"},
      {L"Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e", L"Cafe creme brulee"},
      {L"  a/b:c*d?e\"f<g>h|i~j\\k  ", L"a_b_c_d_e_f_g_h_i_j_k"},
      {L"\u65e5\u672c", L"ri ben"},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeDatedAsciiName(c.in, 0), c.out) << c.out;
}

TEST(MakeDatedAsciiNameTest, LongNamesAreShortened) {
  const std::wstring seventy(70, L'x');
  // 70 characters reach the limit of 65, so 61 are kept and the dots bring the result to 64, the
  // longest length that is left uncut.
  EXPECT_EQ(MakeDatedAsciiName(seventy, 0), std::wstring(61, L'x') + L"...");
  const std::wstring sixtyFour(64, L'y');
  EXPECT_EQ(MakeDatedAsciiName(sixtyFour, 0), sixtyFour);
}

TEST(MakeDatedAsciiNameTest, PositiveTimeAddsTheLocalDate) {
  // Must outlive the calls below, since the expected hour is the UTC one.
  UTCDefaultZone zone;
  EXPECT_EQ(MakeDatedAsciiName(L"Subject", 1662995045), L"2022-09-12 15-04-05 Subject");
  // A time below 1 adds no date.
  EXPECT_EQ(MakeDatedAsciiName(L"Subject", -5), L"Subject");
}

}  // namespace
}  // namespace ZTFileSystem
