// Where a profile was when its files were written, and the paths of its preferences and folder
// cache moved from there into the profile's current folder: by the recorded profile folder, else
// by the account folder whose path relative to the profile occurs in them.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/thunderbird/TBAssetStore.h"
#include "engine/thunderbird/TBPrepareFoldersDetail.h"
#include "engine/thunderbird/TBProfiles.h"
#include "engine/thunderbird/TBTextCompare.h"
#include "engine/thunderbird/thunderbird_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fmt = thunderbird_format;

using tb_detail::Attribute;
using tb_detail::HasProfileMarker;
using tb_detail::IsGroup;
using tb_detail::Normalized;
using tb_detail::PathElements;
using ZentrelStringUtilities::UTF8ToWString;
using ZentrelStringUtilities::WStringToUTF8;

namespace {

std::wstring StripProfileMarker(const std::string& value) {
  const std::wstring wide = UTF8ToWString(value);
  return wide.substr(std::min(wide.size(), fmt::kProfileDirMarkerLength));
}

// One element of a path written with "/" or, on a Windows machine, "\", and where it begins.
struct PathElement {
  size_t start;
  std::wstring text;
};

std::vector<PathElement> PathElementsAt(const std::wstring& wide) {
  std::vector<PathElement> elements;
  size_t start = 0;
  while (start <= wide.size()) {
    size_t end = wide.find_first_of(L"/\\", start);
    if (end == std::wstring::npos) end = wide.size();
    if (end > start) elements.push_back({start, wide.substr(start, end - start)});
    start = end + 1;
  }
  return elements;
}

// The start of the last run of `elements` that equals `lead` without regard to case, or npos.
size_t LastRunOf(const std::vector<PathElement>& elements, const std::vector<std::wstring>& lead) {
  if (lead.empty() || lead.size() > elements.size()) return std::string::npos;
  for (size_t start = elements.size() - lead.size() + 1; start-- > 0;) {
    bool equal = true;
    for (size_t i = 0; i < lead.size() && equal; ++i) {
      equal = EqualsNoCase(std::wstring_view(elements[start + i].text), std::wstring_view(lead[i]));
    }
    if (equal) return start;
  }
  return std::string::npos;
}

}  // namespace

namespace tb_detail {

size_t PathElementCount(const std::string& path) {
  // Counted on the bytes: a separator is one ASCII byte, which no UTF-8 sequence holds, and the
  // bytes between two of them read as one character at least, a malformed one as a replacement.
  size_t count = 0;
  bool inElement = false;
  for (const char c : path) {
    const bool separator = c == '/' || c == '\\';
    if (!separator && !inElement) ++count;
    inElement = !separator;
  }
  return count;
}

std::string ParentOf(const std::string& path) {
  const size_t last = path.rfind('/');
  if (last != std::string::npos && last > 0 && last + 1 < path.size() && path[last - 1] != '/') {
    return path.substr(0, last);
  }
  return std::filesystem::path(path).parent_path().string();
}

std::vector<std::wstring> PathElements(const std::string& path) {
  std::vector<std::wstring> elements;
  for (PathElement& element : PathElementsAt(UTF8ToWString(path))) elements.push_back(std::move(element.text));
  return elements;
}

}  // namespace tb_detail

void TBAssetStore::DetermineProfilePrefix(const Preferences& preferences) {
  std::wstring prefix;
  if (!preferences.rootPath.empty() && !preferences.rootRelative.empty()) {
    const std::wstring root = UTF8ToWString(preferences.rootPath);
    const std::wstring tail = StripProfileMarker(preferences.rootRelative);
    if (EndsWithNoCase(std::wstring_view(root), std::wstring_view(tail)))
      prefix = root.substr(0, root.size() - tail.size());
  }
  if (prefix.empty()) {
    for (const auto& [id, server] : preferences.servers) {
      const std::string* directory = Attribute(server, fmt::kAttrDirectory);
      const std::string* relative = Attribute(server, fmt::kAttrDirectoryRel);
      if (!directory || !relative || !HasProfileMarker(*relative)) continue;
      const std::wstring written = UTF8ToWString(*directory);
      const std::wstring tail = StripProfileMarker(*relative);
      if (EndsWithNoCase(std::wstring_view(written), std::wstring_view(tail))) {
        prefix = written.substr(0, written.size() - tail.size());
        break;
      }
    }
  }
  // Each tree building tells the place anew: a store opened again on a changed profile does not
  // keep the place of its earlier files.
  profilePrefix_ = prefix;
}

std::wstring TBAssetStore::PrefixFromCacheKeys(const std::vector<TBFolderCacheEntry>& entries,
                                               const Preferences& preferences) const {
  // The accounts' folders relative to the profile ("Mail/Local Folders").
  std::vector<std::vector<std::wstring>> tails;
  for (const auto& [id, server] : preferences.servers) {
    const std::string* relative = Attribute(server, fmt::kAttrDirectoryRel);
    if (IsGroup(server) || !relative || !HasProfileMarker(*relative)) continue;
    std::vector<std::wstring> tail = PathElements(WStringToUTF8(StripProfileMarker(*relative)));
    if (!tail.empty()) tails.push_back(std::move(tail));
  }
  // The text before an account's folder in a key names the old profile folder; the place most
  // keys name wins (the first named on a tie).
  std::map<std::wstring, size_t> votes;
  std::vector<std::wstring> order;
  for (const TBFolderCacheEntry& entry : entries) {
    std::string converted;
    if (ConvertTBPersistentPath(entry.key, converted) != kOperationSucceeded) continue;
    const std::wstring key = UTF8ToWString(converted);
    const std::vector<PathElement> elements = PathElementsAt(key);
    for (const std::vector<std::wstring>& tail : tails) {
      const size_t at = LastRunOf(elements, tail);
      if (at == std::string::npos || elements[at].start == 0) continue;
      const std::wstring prefix = key.substr(0, elements[at].start);
      if (votes[prefix]++ == 0) order.push_back(prefix);
      break;
    }
  }
  std::wstring chosen;
  size_t most = 0;
  for (const std::wstring& prefix : order) {
    if (votes[prefix] > most) {
      most = votes[prefix];
      chosen = prefix;
    }
  }
  return chosen;
}

std::string TBAssetStore::RemapProfilePath(const std::string& path) const {
  const std::wstring wide = UTF8ToWString(path);
  if (profilePrefix_.empty() || !StartsWithNoCase(std::wstring_view(wide), std::wstring_view(profilePrefix_))) {
    return path;
  }
  std::string rest = WStringToUTF8(wide.substr(profilePrefix_.size()));
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.erase(rest.begin());
  // A profile recorded on Windows names its folders with backslashes.
  if (path.find('/') == std::string::npos) std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string profile = GetSourcePath();
  while (profile.size() > 1 && profile.back() == '/') profile.pop_back();
  return rest.empty() ? profile : profile + "/" + rest;
}

std::string TBAssetStore::SummaryPathOf(const TBFolderCacheEntry& entry, bool sameProfile) const {
  std::string converted;
  if (ConvertTBPersistentPath(entry.key, converted) != kOperationSucceeded) return {};
  return Normalized(sameProfile ? converted : RemapProfilePath(converted));
}

bool TBAssetStore::MatchAccountByRelativePath(const std::string& summaryPath, const AccountMap&,
                                              boost::shared_ptr<TBMorkFolder>& account, std::string& moved) const {
  const std::vector<PathElement> elements = PathElementsAt(UTF8ToWString(summaryPath));
  // The latest place in the path where an account's relative folder stands wins: the part before
  // it is where the profile was.
  size_t bestEnd = 0;
  for (const auto& [relative, folder] : relativeAccounts_) {
    const std::vector<std::wstring> lead = PathElements(relative);
    const size_t start = LastRunOf(elements, lead);
    if (start != std::string::npos && start + lead.size() > bestEnd) {
      bestEnd = start + lead.size();
      account = folder;
    }
  }
  if (!account || bestEnd >= elements.size()) return false;
  std::wstring rest;
  for (size_t i = bestEnd; i < elements.size(); ++i) rest += L"/" + elements[i].text;
  moved = account->MailPath() + WStringToUTF8(rest);
  return true;
}

}  // namespace ZentrelMIMEEngineCommon
