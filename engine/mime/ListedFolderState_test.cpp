#include "engine/mime/ListedFolderState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"

namespace ZentrelMIMEEngineCommon {
namespace {

constexpr time_t kChanged = 1700000000;

struct stat Folder(time_t modified, time_t changed) {
  struct stat status {};
  status.st_dev = 7;
  status.st_ino = 42;
  status.st_mtim = {modified, 500};
  status.st_ctim = {changed, 600};
  return status;
}

// A listing that ended within two seconds of the folder's last change, before or after it (by the
// modification or the change time), is uncertain, and the folder is listed again unchanged; one
// that ended later is trusted while the folder's status stays as it was.
TEST(ListedFolderStateTest, AListingTooCloseToTheFoldersLastChangeIsUncertain) {
  struct Case {
    time_t modified;
    time_t changed;
    time_t listedAt;
    bool uncertain;
  };
  for (const Case& c : std::vector<Case>{{kChanged, kChanged, kChanged, true},
                                         {kChanged, kChanged, kChanged + 1, true},
                                         {kChanged, kChanged, kChanged + 2, true},
                                         {kChanged - 3600, kChanged, kChanged + 1, true},
                                         {kChanged, kChanged - 3600, kChanged + 1, true},
                                         {kChanged + 1, kChanged + 1, kChanged, true},
                                         {kChanged, kChanged, kChanged + 3, false},
                                         {kChanged - 3600, kChanged - 60, kChanged, false}}) {
    SCOPED_TRACE(std::to_string(c.modified - kChanged) + " " + std::to_string(c.changed - kChanged) + " " +
                 std::to_string(c.listedAt - kChanged));
    const struct stat folder = Folder(c.modified, c.changed);
    const ListedFolderState state(folder, {c.listedAt, 0});
    EXPECT_EQ(c.uncertain, state.Uncertain());
    EXPECT_EQ(c.uncertain, state.MayHaveChanged(folder));
  }
}

// A trusted listing stands until the folder's device, inode, modification or change time differs,
// by as little as a nanosecond.
TEST(ListedFolderStateTest, AnyDifferenceInTheFoldersStatusMeansItMayHaveChanged) {
  const struct stat folder = Folder(kChanged, kChanged);
  const ListedFolderState state(folder, {kChanged + 60, 0});
  ASSERT_FALSE(state.Uncertain());
  const std::vector<void (*)(struct stat&)> changes{
      [](struct stat& s) { ++s.st_dev; },          [](struct stat& s) { ++s.st_ino; },
      [](struct stat& s) { ++s.st_mtim.tv_nsec; }, [](struct stat& s) { ++s.st_ctim.tv_nsec; },
      [](struct stat& s) { ++s.st_mtim.tv_sec; },  [](struct stat& s) { ++s.st_ctim.tv_sec; }};
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    struct stat now = folder;
    changes[i](now);
    EXPECT_TRUE(state.MayHaveChanged(now));
  }
}

struct Named {
  std::string name;
  int mark = 0;
};

// The load's listing joined to a new one: the files gone are added at the end, each once, and the
// counts and the log's line say what changed.
TEST(ListedFolderStateTest, ListingsAreJoinedAndTheirDifferenceWorded) {
  const std::vector<Named> then{{"a", 1}, {"b", 1}, {"c", 1}};
  std::vector<Named> now{{"c", 2}, {"d", 2}, {"a", 2}};
  const ListingChange change = JoinListings(then, now);
  EXPECT_EQ(1u, change.added);
  EXPECT_EQ(1u, change.gone);
  ASSERT_EQ(4u, now.size());
  EXPECT_EQ("b", now[3].name);
  EXPECT_EQ(1, now[3].mark);
  EXPECT_EQ(2, now[0].mark);
  EXPECT_EQ(
      L"[Warning] The folder /m/Inbox changed since the source was loaded: 1 message file added since is "
      L"exported too, and 1 message file listed then is gone.",
      FolderChangedLine("/m/Inbox", change));
  EXPECT_EQ(
      L"[Warning] The folder /m/Inbox changed since the source was loaded: 3 message files added since are "
      L"exported too.",
      FolderChangedLine("/m/Inbox", {3, 0}));
  EXPECT_EQ(L"[Warning] The folder /m/Inbox changed since the source was loaded: 2 message files listed then are gone.",
            FolderChangedLine("/m/Inbox", {0, 2}));
  EXPECT_EQ(L"", FolderChangedLine("/m/Inbox", {0, 0}));
  std::vector<Named> same{{"b"}, {"a"}, {"c"}};
  const ListingChange none = JoinListings(then, same);
  EXPECT_EQ(0u, none.added + none.gone);
  EXPECT_EQ(3u, same.size());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
