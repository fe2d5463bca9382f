/*
 * Builds small folder trees in memory and checks how AssetFolderBase names, identifies, finds,
 * moves and announces its folders. A test makes a root, attaches children to it, changes the tree
 * and then compares paths, UIDs, lookups and return codes with expected values. Announcements are
 * posted to a queue, so they are seen only after the fixture has run that queue. Where a refusal
 * is expected to report an error, a DiagnosticCapture has to be alive before the refused call. The
 * UID, the name and the full path are followed separately, because a change to one need not change
 * the others.
 */
#include "engine/framework/AssetFolderBase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "engine/framework/testing/FakeAssetStore.h"
#include "engine/framework/testing/MainQueueRecorder.h"
#include "engine/framework/testing/NotificationRecorder.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using FolderPtr = boost::shared_ptr<AssetFolderBase>;

// GoogleTest builds a new fixture for each test, so the store, the queue and the recorded
// notifications are not shared between tests. Folders refer to the store weakly, and the fixture's
// own pointer keeps it alive while a test runs.
class AssetFolderBaseTest : public ::testing::Test {
 protected:
  // A root of `owner` (the test's store by default).
  FolderPtr MakeRoot(const boost::shared_ptr<IAssetStore>& owner = nullptr) {
    // The empty name makes the root take "mail" from its source path, which is the name the rename
    // and move tests expect. Its full path is still "/", since a folder without a parent has that
    // path whatever its name.
    return boost::make_shared<AssetFolderBase>(L"", "/mail", owner ? owner : store, boost::weak_ptr<IAssetFolder>(), 0);
  }
  // A child made and attached the way a folder class does it.
  static FolderPtr AddChild(const FolderPtr& parent, const std::wstring& name) {
    // The parent is given to the constructor, but that alone does not make the folder a child;
    // AddSubFolder puts it among the parent's children and makes the parent own it.
    auto child = boost::make_shared<AssetFolderBase>(name, "", parent->GetAssetStore(), parent, 0);
    // EXPECT_TRUE rather than ASSERT_TRUE, because the fatal form returns without a value and so
    // cannot be used in a function that returns a pointer.
    EXPECT_TRUE(parent->AddSubFolder(child));
    return child;
  }
  static std::vector<std::string> UIDsOf(const FolderPtr& folder) {
    std::vector<std::string> uids;
    for (const auto& child : folder->GetSubFolders()) uids.push_back(child->GetUID());
    return uids;
  }
  // Runs the queued deliveries and answers how many notifications arrived.
  size_t Delivered() {
    // The queue has to run before the count is read, or announcements just posted would be missed.
    // The count runs on over repeated calls in one test until notifications.Clear is called.
    mainQueue.RunAll();
    return notifications.Received().size();
  }

  boost::shared_ptr<FakeAssetStore> store = boost::make_shared<FakeAssetStore>();
  MainQueueRecorder mainQueue;
  NotificationRecorder notifications{{AssetFolderCreateNotification::TypeID(), AssetFolderDeleteNotification::TypeID(),
                                      AssetFolderAttributeUpdateNotification::TypeID(),
                                      AssetFolderMoveNotification::TypeID(),
                                      AssetStoreUpdateContentNotification::TypeID()}};
};

// The name is the last part of the source path, decoded from UTF-8: the bytes C3 89 become U+00C9.
// A path ending in a slash gives "." and not the directory before the slash, and the name stays
// empty only when the path is empty too. A given name wins over the path.
TEST_F(AssetFolderBaseTest, AnEmptyNameIsTakenFromTheSourcePath) {
  const struct {
    std::wstring name;
    std::string sourcePath;
    std::wstring expected;
  } cases[] = {
      {L"", "/a/b/Inbox.mbox", L"Inbox.mbox"},
      {L"", "/a/b/", L"."},
      {L"", "/", L"."},
      {L"", "Drafts", L"Drafts"},
      {L"", "", L""},
      {L"", "/a/\xC3\x89t\xC3\xA9", L"\u00C9t\u00E9"},
      {L"Given", "/a/b/Inbox.mbox", L"Given"},
  };
  for (const auto& c : cases) {
    // This folder lives on the stack with no shared_ptr owning it, so its constructor and the
    // three getters below must work without shared_from_this.
    const AssetFolderBase folder(c.name, c.sourcePath, store, boost::weak_ptr<IAssetFolder>(), 0);
    EXPECT_EQ(folder.GetName(), c.expected) << c.sourcePath;
    EXPECT_EQ(folder.GetDisplayName(), c.expected);
    EXPECT_EQ(folder.GetSourcePath(), c.sourcePath);
  }
}

TEST_F(AssetFolderBaseTest, FullPathsAndDefaultUIDsFollowTheTree) {
  const FolderPtr root = MakeRoot();
  EXPECT_EQ(root->GetFullPath(), L"/");
  // The default UID is the full path percent-encoded, slashes included, so the root's "/" becomes
  // "%2F". An empty path encodes to an empty UID, as the last check shows.
  EXPECT_EQ(root->GetUID(), "%2F");
  EXPECT_EQ(root->GetFolderType(), kFolderStoreRoot);
  EXPECT_EQ(root->GetParentFolder(), nullptr);

  const FolderPtr sent = AddChild(root, L"Sent Items");
  EXPECT_EQ(sent->GetFullPath(), L"/Sent Items");
  EXPECT_EQ(sent->GetUID(), "%2FSent%20Items");
  EXPECT_EQ(sent->GetFolderType(), kFolderPlain);
  EXPECT_EQ(sent->GetParentFolder(), root);

  const FolderPtr year = AddChild(sent, L"\u00C9t\u00E9 2019");
  EXPECT_EQ(year->GetFullPath(), L"/Sent Items/\u00C9t\u00E9 2019");
  // Non-ASCII characters are encoded by their UTF-8 bytes, so U+00C9 gives two escapes, %C3%89,
  // while letters and digits stay as they are.
  EXPECT_EQ(year->GetUID(), "%2FSent%20Items%2F%C3%89t%C3%A9%202019");
  EXPECT_EQ(AssetFolderBase::DefaultUID(L""), "");
}

// A tree as deep as its source: each folder's path is built from the names above it, not kept
// (a tree n deep would hold n * n / 2 names), and a rename at the top renews the default UIDs
// below it; nothing recurses as deep as the tree.
TEST_F(AssetFolderBaseTest, ADeepTreeFollowsARenameAtItsTop) {
  // The chain is "Top" followed by 2999 folders named "F", so the deepest path has 4 + 2 * 2999 =
  // 6002 characters.
  constexpr int kDepth = 3000;
  const FolderPtr root = MakeRoot();
  std::vector<FolderPtr> chain{AddChild(root, L"Top")};
  for (int i = 1; i < kDepth; ++i) chain.push_back(AddChild(chain.back(), L"F"));
  std::wstring below;
  for (int i = 1; i < kDepth; ++i) below += L"/F";
  EXPECT_EQ(chain.back()->GetFullPath(), L"/Top" + below);
  EXPECT_EQ(chain.back()->GetUID(), AssetFolderBase::DefaultUID(L"/Top" + below));
  // A UID of its own near the top shows that the folders below build their default UIDs from the
  // path and not from their parent's UID: chain[2] and deeper still follow the rename.
  ASSERT_TRUE(chain[1]->SetUID("own"));

  EXPECT_EQ(chain.front()->Rename(L"Renamed"), kOperationSucceeded);
  EXPECT_EQ(chain.back()->GetFullPath(), L"/Renamed" + below);
  EXPECT_EQ(chain.back()->GetUID(), AssetFolderBase::DefaultUID(L"/Renamed" + below));
  EXPECT_EQ(chain[1]->GetUID(), "own") << "a UID of its own stays";
  // The parent must find its child by the UID the child answers now, so an index still keyed by
  // the UID from before the rename would fail here.
  EXPECT_EQ(chain[1]->GetSubFolderByUID(chain[2]->GetUID()), chain[2]);
  chain.front()->SetName(L"Named");
  EXPECT_EQ(chain.back()->GetFullPath(), L"/Renamed" + below) << "SetName alone leaves the paths";
}

// The path keeps the name it was last renewed with through any number of SetName calls, back to
// that very name included, and takes the name of the moment once it is renewed.
TEST_F(AssetFolderBaseTest, ThePathKeepsTheNameOfItsLastRenewal) {
  // The rows that go from B back to A guard against taking "the name equals the old one" for
  // "nothing is pending", and those with two names against remembering only the name before the
  // last change. In the renewing rows the leaf's path takes whichever name was set last.
  const struct {
    std::vector<std::wstring> names;  // set one after another
    bool renew;                       // then UpdateFullPath
    std::wstring expected;
  } cases[] = {
      {{L"B"}, false, L"/A/Leaf"},
      {{L"B", L"C"}, false, L"/A/Leaf"},
      {{L"B", L"A"}, false, L"/A/Leaf"},
      {{L"B", L"C"}, true, L"/C/Leaf"},
      {{L"B", L"A"}, true, L"/A/Leaf"},
  };
  for (const auto& c : cases) {
    const FolderPtr root = MakeRoot();
    const FolderPtr named = AddChild(root, L"A");
    const FolderPtr leaf = AddChild(named, L"Leaf");
    for (const std::wstring& name : c.names) named->SetName(name);
    if (c.renew) named->UpdateFullPath();
    EXPECT_EQ(leaf->GetFullPath(), c.expected) << c.names.back();
    EXPECT_EQ(named->GetName(), c.names.back());
    // The default UID goes with the path as last renewed, not with the current name, so a bare
    // SetName leaves the UIDs below it alone.
    EXPECT_EQ(leaf->GetUID(), AssetFolderBase::DefaultUID(c.expected));
  }
}

// The UID a folder had when each kept its own: the percent-encoding of the UTF-8 form of the full
// path, written out here byte by byte. State databases and mapping tables hold such UIDs.
std::string UIDOfWholePath(const std::wstring& path) {
  std::string uid;
  // Walking the UTF-8 bytes and not the wide characters is what yields one escape per byte. The
  // casts to unsigned char matter where char is signed: a byte such as C3 would otherwise be
  // negative, which isalnum does not accept.
  for (const char c : ZentrelStringUtilities::WStringToUTF8(path)) {
    if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~", c) != nullptr) {
      uid += c;
    } else {
      // Four bytes hold the percent sign, two hex digits and the terminator.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uid += escaped;
    }
  }
  return uid;
}

// A UID that follows the path is made from the names on request, not kept: it is still the UID it
// was, at every depth, and beside siblings of a taken UID and of a UID of their own it is found
// and listed as before, through a rename at the top too.
TEST_F(AssetFolderBaseTest, DeepFoldersKeepTheUIDsOfTheirWholePaths) {
  const std::vector<std::wstring> names = {L"Inbox", L"\u00C9t\u00E9 2019", L"a b", L"x/y", L"", L"end/", L"~.-_"};
  for (const size_t depth : {size_t{1}, size_t{7}, size_t{100}, size_t{300}}) {
    SCOPED_TRACE(depth);
    const FolderPtr root = MakeRoot();
    std::vector<FolderPtr> chain;
    std::vector<std::wstring> paths;
    std::wstring path = L"/";
    for (size_t level = 0; level < depth; ++level) {
      const FolderPtr parent = chain.empty() ? root : chain.back();
      const std::wstring& name = names[level % names.size()];
      // Follows the same joining rule as the folders, so that the expected path is worked out
      // independently of GetFullPath.
      if (!name.empty()) path += (path.back() == L'/' ? L"" : L"/") + name;
      const FolderPtr own = AddChild(parent, L"Own");
      ASSERT_TRUE(own->SetUID("own-" + std::to_string(level)));
      // The chain folder is attached before its twin, so it keeps the default UID and the twin,
      // finding that taken, gets the "#2" form. Swapping the two would put the suffix on the chain
      // folder.
      chain.push_back(AddChild(parent, name));
      paths.push_back(path);
      // Attaching the twin reports an error about the taken UID, which is expected at each level,
      // so a capture is in place for it.
      DiagnosticCapture taken;
      const FolderPtr twin = AddChild(parent, name);
      ASSERT_EQ(UIDOfWholePath(path) + "#2", twin->GetUID());
    }
    // The ASSERT macros in here leave only this lambda; a failure is recorded, but the test goes
    // on after the call.
    const auto check = [&](const std::wstring& top) {
      for (size_t level = 0; level < depth; ++level) {
        // Replaces the first component by the name under test: "/Inbox" has 5 + 1 = 6 characters,
        // so "/Inbox/a" loses those 6 and becomes "/Renamed/a" when top is "/Renamed". At level 0
        // nothing is left after the cut and the result is top itself.
        const std::wstring whole = top + paths[level].substr(names[0].size() + 1);
        ASSERT_EQ(UIDOfWholePath(whole), chain[level]->GetUID()) << level;
        ASSERT_EQ(whole, chain[level]->GetFullPath());
        const FolderPtr parent = level == 0 ? root : chain[level - 1];
        ASSERT_EQ(chain[level], parent->GetSubFolderByUID(chain[level]->GetUID()));
        // The lookup uses the path from before the rename on purpose. A replacement UID is fixed
        // when the twin is attached and no longer follows the path, so it keeps the old "/Inbox"
        // prefix.
        ASSERT_EQ(UIDOfWholePath(paths[level]) + "#2",
                  parent->GetSubFolderByUID(UIDOfWholePath(paths[level]) + "#2")->GetUID())
            << "a taken UID's replacement stays";
        const std::vector<std::string> listed = UIDsOf(parent);
        ASSERT_TRUE(std::is_sorted(listed.begin(), listed.end()));
        // The three children are the folder with its own UID, the chain folder and its twin; none
        // may vanish or appear twice when the rename changes the chain folder's key.
        ASSERT_EQ(3u, listed.size());
        ASSERT_NE(nullptr, parent->GetSubFolderByUID("own-" + std::to_string(level)));
      }
    };
    check(L"/Inbox");
    ASSERT_EQ(kOperationSucceeded, chain.front()->Rename(L"Renamed"));
    check(L"/Renamed");
  }
}

// A chain far deeper than a thread's stack would take destructor by destructor goes when its root
// goes.
TEST_F(AssetFolderBaseTest, ATreeDeeperThanTheStackTakesIsLetGo) {
  // Only the root is held once the inner block ends, because the loop variable goes out of scope
  // there. Each parent owns its child, so the whole chain lives until root.reset(), and the weak
  // pointer to the deepest folder shows whether the release got all the way down.
  FolderPtr root = MakeRoot();
  boost::weak_ptr<AssetFolderBase> deepest;
  {
    FolderPtr folder = root;
    for (int level = 0; level < 100000; ++level) folder = AddChild(folder, L"F");
    deepest = folder;
  }
  EXPECT_FALSE(deepest.expired());
  root.reset();
  EXPECT_TRUE(deepest.expired());
}

// A source path is kept as what it adds to the parent's: each folder of a deep tree still
// answers its whole path, one outside its parent's answers its own, and a folder moved keeps the
// path it was made with.
TEST_F(AssetFolderBaseTest, SourcePathsAreKeptBelowTheParentsAndAnsweredWhole) {
  const auto root = boost::make_shared<AssetFolderBase>(L"", "/mail", store, boost::weak_ptr<IAssetFolder>(), 0);
  std::vector<FolderPtr> chain{root};
  std::vector<std::string> paths{"/mail"};
  // Folder k of the chain is made at level k - 1, so chain[500] is "G499" and chain[1000] is
  // "G999". The names come from the source paths, since an empty name is passed.
  for (int level = 0; level < 1000; ++level) {
    paths.push_back(paths.back() + (level % 2 == 0 ? "/F" : "/G") + std::to_string(level));
    chain.push_back(boost::make_shared<AssetFolderBase>(L"", paths.back(), store, chain.back(), 0));
    // The new folder is already at the back of the chain, which puts its parent one place before
    // it.
    ASSERT_TRUE(chain[chain.size() - 2]->AddSubFolder(chain.back()));
  }
  for (size_t level = 0; level < chain.size(); ++level) ASSERT_EQ(paths[level], chain[level]->GetSourcePath());
  EXPECT_EQ(L"G999", chain.back()->GetName());

  // Neither of these two folders is attached: the parent given to the constructor is enough to
  // work out the source path. The first shares nothing with its parent's path, and the second
  // equals it and so adds nothing, yet both answer the path they were given.
  const auto elsewhere = boost::make_shared<AssetFolderBase>(L"", "/other/place", store, chain[5], 0);
  EXPECT_EQ("/other/place", elsewhere->GetSourcePath());
  const auto same = boost::make_shared<AssetFolderBase>(L"Same", paths[5], store, chain[5], 0);
  EXPECT_EQ(paths[5], same->GetSourcePath());
  // The move cuts chain[500] out with 500 folders below it. Their full paths now start at the new
  // place, while their source paths must still contain the 499 folders they were moved away from.
  ASSERT_EQ(kOperationSucceeded, chain[500]->MoveTo(root));
  EXPECT_EQ(paths[1000], chain[1000]->GetSourcePath()) << "made with it, kept";
  EXPECT_EQ(L"/G499/F500/G501", chain[502]->GetFullPath().substr(0, 15));
}

// An empty name adds neither a component nor a slash, so the folder shares its parent's path, and
// a child below it looks as if it hung directly from the root.
TEST_F(AssetFolderBaseTest, ANamelessFolderTakesItsParentsPath) {
  const FolderPtr root = MakeRoot();
  const FolderPtr unnamed = AddChild(root, L"");
  EXPECT_EQ(unnamed->GetFullPath(), L"/");
  EXPECT_EQ(AddChild(unnamed, L"x")->GetFullPath(), L"/x") << "no second slash after a path ending in one";
}

TEST_F(AssetFolderBaseTest, ChildrenAreListedInByteOrderOfTheirUIDs) {
  const FolderPtr root = MakeRoot();
  // The names are added out of order to show that the listing does not depend on it. The accented
  // letter is encoded as %C3%A9, and its percent sign (0x25) puts it first; capitals come next and
  // small letters last.
  for (const wchar_t* name : {L"b", L"B", L"a", L"Z", L"\u00E9"}) AddChild(root, name);
  EXPECT_THAT(UIDsOf(root), ::testing::ElementsAre("%2F%C3%A9", "%2FB", "%2FZ", "%2Fa", "%2Fb"))
      << "a percent sign sorts before letters";
  EXPECT_EQ(root->GetSubFolderCount(), 5u);
  EXPECT_EQ(root->GetSubFoldersMutable().size(), 5u);
}

// The accented letter has to match exactly even while the ASCII letters beside it fold. The two
// near misses, one shorter and one longer than the name, rule out matching by prefix.
TEST_F(AssetFolderBaseTest, NamesAreLookedUpIgnoringOnlyASCIICase) {
  const FolderPtr root = MakeRoot();
  const FolderPtr inbox = AddChild(root, L"Inbox");
  const FolderPtr accented = AddChild(root, L"\u00C9te");
  EXPECT_EQ(root->GetSubFolderMutable(L"INBOX"), inbox);
  EXPECT_EQ(root->GetSubFolder(L"inbox"), inbox);
  EXPECT_EQ(root->GetSubFolderMutable(L"\u00C9TE"), accented);
  EXPECT_EQ(root->GetSubFolderMutable(L"\u00E9te"), nullptr) << "only a to z fold";
  EXPECT_EQ(root->GetSubFolderMutable(L"Inbo"), nullptr);
  EXPECT_EQ(root->GetSubFolderMutable(L"Inboxes"), nullptr);
  EXPECT_EQ(root->GetSubFolderByUID("%2FInbox"), inbox);
  EXPECT_EQ(root->GetSubFolderMutableByUID("%2Finbox"), nullptr) << "UIDs compare exactly";
}

// The order of sibling names: character by character, a to z folded to A to Z and nothing else,
// a name before every longer one it begins.
TEST(FolderNameLessTest, OrdersNamesWithOnlyASCIILettersFolded) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool less;
  };
  // The rows with "[", "@" and "_" fix the direction of the folding. "a" counts as "A" (0x41), so
  // "[" (0x5B) and "_" (0x5F) sort after it and "@" (0x40) before; folding to small letters would
  // turn the "[" and "_" rows around. Names differing only in ASCII case are less in neither
  // direction, which makes them equivalent. The last row ranks U+1F600 above U+FFFF, although a
  // UTF-16 surrogate pair for it would begin with 0xD83D and rank below.
  const Case cases[] = {
      {L"", L"", false},
      {L"", L"a", true},
      {L"a", L"", false},
      {L"F00010", L"F00011", true},
      {L"F00011", L"F00010", false},
      {L"inbox", L"INBOX", false},
      {L"INBOX", L"inbox", false},
      {L"inbox", L"INBOXES", true},
      {L"Inbox2", L"inbox1", false},
      {L"abc_", L"ABCa", false},
      {L"[", L"a", false},
      {L"[", L"A", false},
      {L"@", L"a", true},
      {L"Mail\u00E9", L"MAIL\u00C9", false},
      {L"Mail\u00C9", L"mail\u00E9", true},
      {L"x\U0001F600", L"X\uFFFF", false},
  };
  const FolderNameLess less;
  for (const Case& c : cases) {
    EXPECT_EQ(c.less, less(c.a, c.b)) << ZentrelStringUtilities::WStringToUTF8(c.a) << " < "
                                      << ZentrelStringUtilities::WStringToUTF8(c.b);
  }
}

// By UID the folder "Work" would come first, since "W" sorts before "w", so answering "work"
// proves that equal names keep the order in which they were added. Once the first is removed the
// lookup falls to the next.
TEST_F(AssetFolderBaseTest, EqualNamesCoexistAndALookupAnswersTheOneAddedFirst) {
  const FolderPtr root = MakeRoot();
  const FolderPtr lower = AddChild(root, L"work");
  AddChild(root, L"Other");
  const FolderPtr upper = AddChild(root, L"Work");
  EXPECT_EQ(root->GetSubFolderMutable(L"Work"), lower);
  EXPECT_EQ(root->GetSubFolderMutable(L"work"), lower);
  ASSERT_TRUE(root->RemoveSubFolder(lower->GetUID()));
  EXPECT_FALSE(root->RemoveSubFolder(lower->GetUID()));
  EXPECT_EQ(root->GetSubFolderMutable(L"WORK"), upper);
}

// The replacement is the taken UID with "#" and a number counted up from 2: the second "Inbox"
// gets #2, and the third finds that taken as well and gets #3. The first child's UID is not
// touched.
TEST_F(AssetFolderBaseTest, AChildWhoseUIDIsTakenGetsADistinctOneInsteadOfBeingDropped) {
  const FolderPtr root = MakeRoot();
  const FolderPtr first = AddChild(root, L"Inbox");
  DiagnosticCapture diagnostics;
  const FolderPtr second = AddChild(root, L"Inbox");
  const FolderPtr third = AddChild(root, L"Inbox");
  EXPECT_EQ(second->GetUID(), "%2FInbox#2");
  EXPECT_EQ(third->GetUID(), "%2FInbox#3");
  EXPECT_EQ(root->GetSubFolderCount(), 3u);
  EXPECT_EQ(root->GetSubFolderByUID("%2FInbox#2"), second);
  // Both errors name the UID that was wanted, not the replacement, so the same line is expected
  // twice.
  EXPECT_EQ(diagnostics.Count("ERROR: AssetFolderBase::AddSubFolder - UID %2FInbox is already taken below %2F"), 2);
}

// A refused folder must be left as it was, without a parent, which is why its path is still "/"
// and does not contain its name.
TEST_F(AssetFolderBaseTest, AChildOfAnotherStoreIsNotAttached) {
  const FolderPtr root = MakeRoot();
  const auto otherStore = boost::make_shared<FakeAssetStore>();
  const auto stranger =
      boost::make_shared<AssetFolderBase>(L"Stranger", "", otherStore, boost::weak_ptr<IAssetFolder>(), 0);
  EXPECT_FALSE(root->AddSubFolder(stranger));
  EXPECT_EQ(stranger->GetParentFolder(), nullptr);
  EXPECT_EQ(stranger->GetFullPath(), L"/");
  EXPECT_EQ(root->GetSubFolderCount(), 0u);
  EXPECT_FALSE(root->AddSubFolder(nullptr));
}

// A parent owns its children, so a folder attached below itself would close a ring of owners that
// is never released. Both the folder itself and an ancestor further up have to be refused.
TEST_F(AssetFolderBaseTest, AFolderCannotBeAttachedBelowItself) {
  const FolderPtr root = MakeRoot();
  const FolderPtr child = AddChild(root, L"A");
  DiagnosticCapture diagnostics;
  EXPECT_FALSE(root->AddSubFolder(root));
  EXPECT_FALSE(child->AddSubFolder(root));
  EXPECT_EQ(diagnostics.Count("can't be attached below itself"), 2);
  EXPECT_EQ(child->GetSubFolderCount(), 0u);
  EXPECT_EQ(root->GetParentFolder(), nullptr);
}

TEST_F(AssetFolderBaseTest, AnOwnUIDStaysThroughRenamesWhileDefaultUIDsBelowFollow) {
  const FolderPtr root = MakeRoot();
  const FolderPtr archive = AddChild(root, L"Archive");
  const FolderPtr custom = AddChild(archive, L"Projects");
  const FolderPtr leaf = AddChild(custom, L"2019");
  // Setting a UID also changes the key in the parent's index, so the folder is found by the new
  // UID at once.
  ASSERT_TRUE(custom->SetUID("projects-id"));
  EXPECT_EQ(archive->GetSubFolderByUID("projects-id"), custom);

  ASSERT_EQ(archive->Rename(L"Old"), kOperationSucceeded);
  EXPECT_EQ(archive->GetUID(), "%2FOld");
  EXPECT_EQ(custom->GetFullPath(), L"/Old/Projects");
  EXPECT_EQ(custom->GetUID(), "projects-id");
  // The path runs through "Projects" although that folder's UID is "projects-id", so the leaf's
  // default UID contains the name and not the UID of its parent.
  EXPECT_EQ(leaf->GetUID(), "%2FOld%2FProjects%2F2019");

  ASSERT_EQ(custom->Rename(L"Work"), kOperationSucceeded);
  EXPECT_EQ(custom->GetUID(), "projects-id");
  EXPECT_EQ(leaf->GetFullPath(), L"/Old/Work/2019");
  EXPECT_EQ(leaf->GetUID(), "%2FOld%2FWork%2F2019");
  EXPECT_EQ(custom->GetSubFolderByUID("%2FOld%2FWork%2F2019"), leaf) << "re-keyed in its parent's index";
  EXPECT_EQ(root->GetSubFolderByUID("%2FOld"), archive);
}

TEST_F(AssetFolderBaseTest, SetUIDToASiblingsUIDKeepsTheFolderAndItsUID) {
  const FolderPtr root = MakeRoot();
  const FolderPtr a = AddChild(root, L"A");
  const FolderPtr b = AddChild(root, L"B");
  // Setting the UID a folder already has is a success; the folder must not be taken for a sibling
  // in its own way.
  EXPECT_TRUE(a->SetUID("%2FA"));
  DiagnosticCapture diagnostics;
  EXPECT_FALSE(a->SetUID("%2FB"));
  EXPECT_EQ(diagnostics.Count("ERROR: AssetFolderBase::SetUID - a sibling of folder A already carries UID %2FB"), 1);
  EXPECT_EQ(a->GetUID(), "%2FA");
  EXPECT_EQ(root->GetSubFolderByUID("%2FA"), a);
  EXPECT_EQ(root->GetSubFolderByUID("%2FB"), b);
  EXPECT_EQ(root->GetSubFolderCount(), 2u);

  const auto detached = boost::make_shared<AssetFolderBase>(L"D", "", store, boost::weak_ptr<IAssetFolder>(), 0);
  EXPECT_TRUE(detached->SetUID("%2FB")) << "a folder outside any index takes any UID";
}

TEST_F(AssetFolderBaseTest, SetNameReKeysTheNameWithoutCheckPathOrAnnouncement) {
  const FolderPtr root = MakeRoot();
  const FolderPtr a = AddChild(root, L"A");
  AddChild(root, L"B");
  // Ignoring ASCII case, "b" equals the sibling "B", and a Rename would be refused here. SetName
  // takes it and leaves two equal names, and a lookup then answers the folder that was attached
  // first, even though it came by the name later.
  a->SetName(L"b");
  EXPECT_EQ(a->GetName(), L"b");
  EXPECT_EQ(a->GetFullPath(), L"/A");
  EXPECT_EQ(root->GetSubFolderMutable(L"A"), nullptr);
  EXPECT_EQ(root->GetSubFolderMutable(L"B")->GetUID(), "%2FA") << "equal names: the first added, re-keyed";
  EXPECT_EQ(Delivered(), 0u);
}

TEST_F(AssetFolderBaseTest, RenameChecksSiblingsAndAnnounces) {
  const FolderPtr root = MakeRoot();
  const FolderPtr inbox = AddChild(root, L"inbox");
  AddChild(root, L"Sent");
  const FolderPtr child = AddChild(inbox, L"Child");

  EXPECT_EQ(inbox->Rename(L"inbox"), kOperationSucceeded);
  EXPECT_EQ(root->Rename(L"Top"), kOperationFailed) << "a root cannot be renamed";
  // An unchanged name succeeds even for a root, so it must be compared before the root is refused.
  // Neither this nor the refusals around it post anything.
  EXPECT_EQ(root->Rename(L"mail"), kOperationSucceeded) << "the same name, taken from the source path";
  EXPECT_EQ(inbox->Rename(L"SENT"), kOperationFailed) << "a sibling has that name";
  EXPECT_EQ(Delivered(), 0u);

  // The folder's own old name equals the new one when case is ignored, so the check for a clash
  // has to leave out the folder being renamed.
  ASSERT_EQ(inbox->Rename(L"Inbox"), kOperationSucceeded) << "a change of case alone is no clash";
  EXPECT_EQ(inbox->GetFullPath(), L"/Inbox");
  EXPECT_EQ(inbox->GetUID(), "%2FInbox");
  EXPECT_EQ(child->GetUID(), "%2FInbox%2FChild");
  EXPECT_EQ(root->GetSubFolderMutableByUID("%2FInbox"), inbox);
  // One announcement covers the whole rename; the child's UID has changed too, but it gets no
  // announcement of its own.
  ASSERT_EQ(Delivered(), 1u);
  const auto update = notifications.ReceivedOf<AssetFolderAttributeUpdateNotification>().at(0);
  EXPECT_EQ(update->GetFolderUID(), "%2FInbox");
  EXPECT_EQ(update->GetFolder().lock(), inbox);
  EXPECT_EQ(update->GetStore().lock(), store);
}

TEST_F(AssetFolderBaseTest, AStoreMatchingByUIDRenamesOverSiblingNames) {
  // With this set, the store tells folders apart by UID, so a sibling whose name differs only in
  // case no longer stops a rename. The UIDs "%2Fb" and "%2FB" still differ.
  store->SetMatchFoldersByUID(true);
  const FolderPtr root = MakeRoot();
  const FolderPtr a = AddChild(root, L"A");
  AddChild(root, L"B");
  EXPECT_EQ(a->Rename(L"b"), kOperationSucceeded);
  EXPECT_EQ(root->GetSubFolderCount(), 2u);
}

TEST_F(AssetFolderBaseTest, MoveToReparentsRenewsPathsAndAnnounces) {
  const FolderPtr root = MakeRoot();
  const FolderPtr from = AddChild(root, L"From");
  const FolderPtr to = AddChild(root, L"To");
  const FolderPtr moved = AddChild(from, L"Moved");
  const FolderPtr below = AddChild(moved, L"Below");

  EXPECT_EQ(moved->MoveTo(from), kOperationSucceeded);
  EXPECT_EQ(Delivered(), 0u) << "onto the current parent: nothing happens";

  ASSERT_EQ(moved->MoveTo(to), kOperationSucceeded);
  EXPECT_EQ(from->GetSubFolderCount(), 0u);
  EXPECT_EQ(to->GetSubFolderMutable(L"moved"), moved);
  EXPECT_EQ(moved->GetParentFolder(), to);
  EXPECT_EQ(moved->GetUID(), "%2FTo%2FMoved");
  EXPECT_EQ(below->GetFullPath(), L"/To/Moved/Below");
  EXPECT_EQ(below->GetUID(), "%2FTo%2FMoved%2FBelow");
  // The folder below has a new path and UID as well, but only the folder that was moved is
  // announced.
  ASSERT_EQ(Delivered(), 1u);
  EXPECT_EQ(notifications.ReceivedOf<AssetFolderMoveNotification>().at(0)->GetFolder().lock(), moved);
}

TEST_F(AssetFolderBaseTest, RefusedMovesChangeNothingAndSayWhy) {
  const FolderPtr root = MakeRoot();
  const FolderPtr a = AddChild(root, L"A");
  const FolderPtr b = AddChild(root, L"B");
  const FolderPtr aChild = AddChild(a, L"Deep");
  AddChild(b, L"a");
  const FolderPtr foreignRoot = MakeRoot(boost::make_shared<FakeAssetStore>());

  // One row for each ground for refusal: a folder without a parent, no new parent, a name already
  // used there in another case, the folder itself, one of its descendants, and a parent from
  // another store. The line names the folder with its UID and then the UID of the target, or "[Not
  // Found]" when there is none.
  const struct {
    FolderPtr folder;
    FolderPtr newParent;
    const char* line;
  } cases[] = {
      {root, a, "Couldn't move folder mail[%2F] under %2FA"},
      {a, nullptr, "Couldn't move folder A[%2FA] under [Not Found]"},
      {a, b, "Couldn't move folder A[%2FA] under %2FB"},
      {a, a, "Couldn't move folder A[%2FA] under %2FA"},
      {a, aChild, "Couldn't move folder A[%2FA] under %2FA%2FDeep"},
      {a, foreignRoot, "Couldn't move folder A[%2FA] under %2F"},
  };
  for (const auto& c : cases) {
    DiagnosticCapture diagnostics;
    EXPECT_EQ(c.folder->MoveTo(c.newParent), kOperationFailed) << c.line;
    // The newline ends the match, so a target of "%2FA" is not satisfied by a line about
    // "%2FA%2FDeep". A new capture in each round keeps the counts of the rows apart.
    EXPECT_EQ(diagnostics.Count(std::string("ERROR: ") + c.line + "\n"), 1) << diagnostics.Text();
  }
  EXPECT_EQ(UIDsOf(root), (std::vector<std::string>{"%2FA", "%2FB"}));
  EXPECT_EQ(a->GetParentFolder(), root);
  EXPECT_EQ(aChild->GetParentFolder(), a);
  EXPECT_EQ(a->GetSubFolderCount(), 1u);
  EXPECT_EQ(foreignRoot->GetSubFolderCount(), 0u);
  EXPECT_EQ(Delivered(), 0u);
}

TEST_F(AssetFolderBaseTest, DeleteFolderDetachesTheFolderWithItsSubtreeAndAnnounces) {
  const FolderPtr root = MakeRoot();
  const FolderPtr doomed = AddChild(root, L"Doomed");
  const FolderPtr kept = AddChild(doomed, L"Kept");
  EXPECT_EQ(root->DeleteFolder(), kOperationFailed) << "a root has no parent";

  ASSERT_EQ(doomed->DeleteFolder(), kOperationSucceeded);
  EXPECT_EQ(root->GetSubFolderCount(), 0u);
  // Only the link to the parent is cut: the deleted folder keeps its children for as long as
  // someone holds it.
  EXPECT_EQ(doomed->GetSubFolderMutable(L"Kept"), kept);
  ASSERT_EQ(Delivered(), 1u);
  EXPECT_EQ(notifications.ReceivedOf<AssetFolderDeleteNotification>().at(0)->folderUID, "%2FDoomed");

  // The deletion has freed the UID, so the new folder gets "%2FDoomed" without a suffix. The old
  // folder still carries the same UID, and a second deletion that went by UID alone would remove
  // the new one.
  const FolderPtr successor = AddChild(root, L"Doomed");
  EXPECT_EQ(doomed->DeleteFolder(), kOperationFailed) << "no longer among the children";
  EXPECT_EQ(root->GetSubFolderByUID("%2FDoomed"), successor) << "a sibling of the same UID stays";
}

TEST_F(AssetFolderBaseTest, MakeUniqueSubFolderNameCountsPastTakenNames) {
  const FolderPtr root = MakeRoot();
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"Inbox"), L"Inbox");
  AddChild(root, L"Inbox");
  // The number starts at 1, and candidates are compared ignoring ASCII case, so "inbox (1)" blocks
  // "Inbox (1)" and the answer is (2). The result keeps the spelling that was asked for.
  AddChild(root, L"inbox (1)");
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"Inbox"), L"Inbox (2)");
  EXPECT_EQ(root->MakeUniqueSubFolderName(L"INBOX"), L"INBOX (2)");
  EXPECT_EQ(root->GetSubFolderCount(), 2u) << "nothing is created";
}

TEST_F(AssetFolderBaseTest, CreateSubFolderAnnouncesOnlyTheAttachedChild) {
  const FolderPtr root = MakeRoot();
  // The base class does not make the child itself. The caller passes in a folder it has already
  // made and attached, and the call only confirms and announces it.
  boost::shared_ptr<IAssetFolderMutable> out = AddChild(root, L"New");
  EXPECT_EQ(root->CreateSubFolder(L"New", kFolderMail, "", nullptr, nullptr, out), kOperationSucceeded);
  ASSERT_EQ(Delivered(), 1u);
  const auto created = notifications.ReceivedOf<AssetFolderCreateNotification>().at(0);
  EXPECT_EQ(created->GetFolder().lock(), out);
  EXPECT_EQ(created->GetStore().lock(), store);
  notifications.Clear();

  // The parent given to the constructor does not attach this folder. It has the same name and
  // default UID as the attached child, so the refusal shows that the folder itself is looked for
  // and not its UID.
  boost::shared_ptr<IAssetFolderMutable> unattached =
      boost::make_shared<AssetFolderBase>(L"New", "", store, root, 0);  // same UID as the attached one
  EXPECT_EQ(root->CreateSubFolder(L"New", kFolderMail, "", nullptr, nullptr, unattached), kOperationFailed);
  boost::shared_ptr<IAssetFolderMutable> none;
  EXPECT_EQ(root->CreateSubFolder(L"X", kFolderMail, "", nullptr, nullptr, none), kOperationFailed);
  EXPECT_EQ(Delivered(), 0u);
}

TEST_F(AssetFolderBaseTest, ImportFlagsAndTheOperationsWithoutABaseImplementation) {
  const FolderPtr root = MakeRoot();
  const FolderPtr folder = AddChild(root, L"Out");
  // The base class accepts the start of an import but fails each single asset, with no text to
  // explain it.
  EXPECT_TRUE(folder->BeginImport(root, nullptr, nullptr, nullptr));
  const AssetOperationResult imported = folder->ImportAsset(nullptr, nullptr, nullptr, nullptr, "item");
  EXPECT_EQ(imported.code, kImportFailed);
  EXPECT_EQ(imported.message, "");
  EXPECT_EQ(imported.detail, "");

  folder->EndImport(root, nullptr, nullptr, nullptr);
  folder->SetFolderFlags(kFolderFlagNotSaved | 0x2, nullptr, nullptr);
  EXPECT_EQ(folder->GetFolderFlags(), 0x2002);
  // The import calls together post one content update, and SetFolderFlags posts one attribute
  // update.
  ASSERT_EQ(Delivered(), 2u);
  EXPECT_EQ(notifications.ReceivedOf<AssetStoreUpdateContentNotification>().at(0)->folderUIDs,
            std::set<std::string>{"%2FOut"});
  EXPECT_EQ(notifications.ReceivedOf<AssetFolderAttributeUpdateNotification>().at(0)->GetFolderUID(), "%2FOut");

  EXPECT_EQ(folder->UpdateUnitCount(), kOperationSucceeded);
  EXPECT_EQ(folder->GetUnitCount(), 0);
  EXPECT_EQ(folder->GetReserved1(), 0);
  EXPECT_EQ(folder->GetReserved2(), nullptr);
  EXPECT_EQ(folder->GetPlaceholderName(), "");
  EXPECT_TRUE(folder->GetDeferredAssetIds().empty());
  EXPECT_EQ(folder->GetAssetStoreMutable(), store);

  boost::shared_ptr<IAsset> asset;
  // Compares the whole message, so the exact wording is part of what is tested. An exception of
  // another type is not caught here and fails the test.
  const auto throwsText = [](const auto& operation, const std::string& text) {
    try {
      operation();
      ADD_FAILURE() << "no exception: " << text;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), text);
    }
  };
  throwsText([&] { folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr); },
             "Failed to get GetAssetIterator for base-class. This method should be implemented in derived class.");
  throwsText([&] { folder->RetrieveAsset("id", nullptr, nullptr, nullptr, asset); },
             "Failed to RetrieveAsset for base-class. This method should be implemented in derived class.");
  throwsText([&] { folder->UpdateNewAssetStatus(nullptr, nullptr, nullptr, true); },
             "Failed to UpdateNewAssetStatus for base-class. This method should be implemented in derived class.");
  throwsText([&] { folder->DeleteAsset("id", nullptr, nullptr); },
             "Failed to DeleteAsset for base-class. This method should be implemented in derived class.");
}

TEST_F(AssetFolderBaseTest, AnAnnouncementKeepsTheUIDOfItsPostAndHoldsTheFolderWeakly) {
  const FolderPtr root = MakeRoot();
  FolderPtr child = AddChild(root, L"A");
  EXPECT_EQ(child->GetSenderTypeID(), FolderSenderTypeID());
  EXPECT_NE(child->GetSenderTypeID(), StoreSenderTypeID());
  child->SetFolderFlags(0x40, nullptr, nullptr);
  // The UID changes after the announcement was posted but before the queue runs. The announcement
  // must still carry "%2FA", so the UID is taken when posting, while the folder is reached through
  // a weak pointer.
  ASSERT_TRUE(child->SetUID("later"));
  ASSERT_EQ(Delivered(), 1u);
  const auto update = notifications.ReceivedOf<AssetFolderAttributeUpdateNotification>().at(0);
  EXPECT_EQ(update->GetFolderUID(), "%2FA");
  EXPECT_EQ(update->GetFolder().lock(), child);
  // Deleting releases the parent's hold, and the reset below drops the last pointer held here. The
  // folder must then be gone, although one announcement has been received and that of the deletion
  // is still in the queue.
  ASSERT_EQ(child->DeleteFolder(), kOperationSucceeded);
  child.reset();
  EXPECT_TRUE(update->GetFolder().expired());
}

TEST_F(AssetFolderBaseTest, NotificationsOfAFolderWhoseStoreIsGoneArePostedWithoutStore) {
  auto shortLived = boost::make_shared<FakeAssetStore>();
  const FolderPtr root = MakeRoot(shortLived);
  const FolderPtr child = AddChild(root, L"A");
  // This was the last owner of the store, since folders hold it weakly. The rename must still
  // succeed and its announcement still be posted, only with no sender.
  shortLived.reset();
  EXPECT_EQ(child->GetAssetStore(), nullptr);
  ASSERT_EQ(child->Rename(L"B"), kOperationSucceeded);
  ASSERT_EQ(Delivered(), 1u);
  EXPECT_EQ(notifications.Received()[0]->GetSender(), nullptr);
}

TEST_F(AssetFolderBaseTest, AParentOwnsItsChildrenAndAChildRefersToItsParentWeakly) {
  FolderPtr root = MakeRoot();
  // The pointer returned by AddChild is dropped at once, so from here on only the root keeps the
  // child alive.
  const boost::weak_ptr<AssetFolderBase> child = AddChild(root, L"A");
  EXPECT_FALSE(child.expired());
  const FolderPtr held = child.lock();
  // With the root gone, the child that is still held answers a null parent and not a dangling one.
  root.reset();
  EXPECT_EQ(held->GetParentFolder(), nullptr);
}

// A folder whose source lists its children only when first asked, as the PST folder does.
class LazyFolder : public AssetFolderBase {
 public:
  using AssetFolderBase::AssetFolderBase;
  OperationResultCode LoadSubFolders() override {
    // The lock is held from the test of the loaded state until the child is attached, so two
    // threads cannot both list the children. The mutex is recursive, so calls made from here may
    // take it again on the same thread.
    boost::recursive_mutex::scoped_lock guard(FolderLock());
    if (SubFoldersLoaded()) return kOperationSucceeded;
    ++loads;
    // This override keeps no loaded flag of its own and leaves that state to the base class.
    AssetFolderBase::LoadSubFolders();
    // shared_from_this needs a folder already owned by a shared_ptr, so the listing could not be
    // done in the constructor.
    AddSubFolder(boost::make_shared<AssetFolderBase>(L"Listed", "", GetAssetStore(), shared_from_this(), 0));
    return kOperationSucceeded;
  }
  // Counts real listings only, as the early return comes before the increment.
  int loads = 0;
};

TEST_F(AssetFolderBaseTest, LookupsLoadTheChildrenOnceAndTheCountDoesNot) {
  const auto lazy = boost::make_shared<LazyFolder>(L"", "/src", store, boost::weak_ptr<IAssetFolder>(), 7);
  // The count has to be asked first, before any lookup has loaded the children: it answers 0 and
  // leaves them unloaded. The first lookup by name then lists them, the later calls reuse that,
  // and the count becomes 1.
  EXPECT_EQ(lazy->GetSubFolderCount(), 0u);
  EXPECT_EQ(lazy->loads, 0);
  EXPECT_NE(lazy->GetSubFolderMutable(L"listed"), nullptr);
  EXPECT_EQ(lazy->GetSubFolders().size(), 1u);
  EXPECT_NE(lazy->GetSubFolderByUID("%2FListed"), nullptr);
  EXPECT_EQ(lazy->loads, 1);
  EXPECT_EQ(lazy->GetSubFolderCount(), 1u);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
