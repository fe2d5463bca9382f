// What the pieces of a profile's tree building share, and nothing else includes: the preferences as
// read, the state of one walk of the folders on disk, the counting of the folders' messages, and
// the small file and path helpers of the profile's files. The building is made of these jobs:
//   TBPrepareFolders.cpp  the top-level flow (PrepareFolders, BuildFolderTree) and the preferences
//   TBUnitCounting.cpp    counting each new folder's messages, on a thread of its own
//   TBProfilePaths.cpp    where the profile was when its files were written, and paths moved from there
//   TBAccountFolders.cpp  the account folders and the chains of folders below them
//   TBFolderList.cpp      the folder cache read and matched against the accounts
//   TBDiskScan.cpp        the scan of the mail folders on disk
#pragma once

#include <sys/stat.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/FolderWalk.h"
#include "Common/CommonLib/WorkQueue.h"
#include "engine/thunderbird/TBAssetStore.h"

namespace ZentrelMIMEEngineCommon {

// Shared by the files of the tree building only.
namespace tb_detail {

// The tag names of a profile before its preferences are read: the default ones.
boost::shared_ptr<TagNames> MakeProfileTagNames();
// Whether something stands at `path` (links followed); false for an empty path.
bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
// A regular file (links followed) of at least one byte.
bool IsNonEmptyFile(const std::string& path);
// The lexical normal form without a trailing separator ("/a/./b/../c/" is "/a/c").
std::string Normalized(const std::string& path);
std::string Join(const std::string& folder, const std::string& name);
// What one tree building found at paths it looked at, each looked at once (a folder's files are
// asked about by the folder list, its checks and the scan): what stands at a path, its last link not
// followed; a link is looked through each time.
class PathLooks {
 public:
  struct Look {
    // 0, or the errno of the look.
    int error = 0;
    mode_t mode = 0;
    off_t size = 0;
  };
  // The path looked at with its last link not followed (as StatusOfPath without following).
  const Look& At(const std::string& path);
  // tb_detail::Exists and IsNonEmptyFile, answered from At where the path is no link.
  bool Exists(const std::string& path);
  bool IsNonEmptyFile(const std::string& path);

 private:
  std::unordered_map<std::string, Look> looks_;
};

// The value of the attribute `name` of a server of the preferences; null when it has none.
const std::string* Attribute(const std::map<std::string, std::string>& server, const char* name);
// Whether `value` begins with the marker of the profile folder ("[ProfD]"), in any letter case.
bool HasProfileMarker(const std::string& value);
// Whether the server is a group server ("group" is "true"), which has no account folder.
bool IsGroup(const std::map<std::string, std::string>& server);
// The mail path of a summary path ("X.msf" is "X"); a path of another extension as it is.
std::string WithoutSummaryExtension(const std::string& summaryPath);
// The elements of a path written with "/" or, on a Windows machine, "\".
std::vector<std::wstring> PathElements(const std::string& path);
// The number of elements PathElements gives, the elements not made.
size_t PathElementCount(const std::string& path);
// The folder of `path`, as std::filesystem's parent_path gives it; a path whose last separator is
// single and past its start is cut there without taking the path apart.
std::string ParentOf(const std::string& path);

}  // namespace tb_detail

struct TBAssetStore::Preferences {
  // Server id to attribute name to value, both in byte order (server10 sorts before server2).
  std::map<std::string, std::map<std::string, std::string>> servers;
  std::string rootPath;
  std::string rootRelative;
  // The tags the profile defines ("mailnews.tags.<key>.tag").
  boost::shared_ptr<TagNames> tags = tb_detail::MakeProfileTagNames();
};

// What one walk of the folders on disk knows.
struct TBAssetStore::ScanContext {
  // `sharedLooks`, when given, keeps the paths looked at beyond this walk.
  explicit ScanContext(const std::string& profile, tb_detail::PathLooks* sharedLooks = nullptr)
      : contained(profile), walk(contained), looks(sharedLooks ? *sharedLooks : ownLooks) {}

  // The profile folder, beyond which nothing is read.
  ZTFileSystem::ContainedFolder contained;
  // The walks of the folders on disk, each folder entered once over them all.
  ZTFileSystem::FolderWalk walk;
  // Every folder of the tree by its mail path: the mail file, its summary and its subfolder
  // directory all lead to one folder.
  std::map<std::string, boost::shared_ptr<TBMorkFolder>> folders;
  // Mail paths the folder cache lists and left out on purpose: not made by a walk either.
  std::set<std::string> passedOver;
  // A walk that adds to a tree built from the folder cache: only folders that hold mail (a
  // summary, or a mail file that is not empty) are added, under a name no sibling has.
  bool supplement = false;
  boost::shared_ptr<ZentrelCommon::ILogger> logger;
  // The paths looked at in this walk: its own, or those it was given.
  tb_detail::PathLooks ownLooks;
  tb_detail::PathLooks& looks;
  // The folders whose entries MayFollow looked at, by their path as given: each resolved (links
  // followed), or empty when it could not be resolved or is no folder. A folder's many entries
  // then cost one look each, not a walk from the root.
  std::unordered_map<std::string, std::string> resolvedFolders;
};

// Counts the messages of the folders a tree building makes on a thread of its own, beside the
// building thread: each count parses the folder's summary, which costs about as much as the rest
// of making the folder. A summary database shares nothing with another, so two are read at once.
// The building thread counts what is left when it is done, and the tree is whole (every folder
// counted) when Finish returns.
class TBAssetStore::UnitCounting {
 public:
  UnitCounting() = default;
  UnitCounting(const UnitCounting&) = delete;
  UnitCounting& operator=(const UnitCounting&) = delete;
  // Drops the folders not counted yet and waits for the thread.
  ~UnitCounting();

  // Queues `folder` for counting (counts it here when no thread can be had). Throws, on the
  // building thread, what counting an earlier folder threw on the counting one.
  void Add(const boost::shared_ptr<TBMorkFolder>& folder);

  // Counts the folders still waiting on this thread too, waits for the counting thread, then
  // throws what a count threw there.
  void Finish();

 private:
  void Serve();

  // The folders still to count, from the building thread to the counting one.
  ZentrelCommon::WorkQueue<boost::shared_ptr<TBMorkFolder>> waiting_;
  // Building thread only.
  bool noThread_ = false;
  std::thread thread_;
};

}  // namespace ZentrelMIMEEngineCommon
