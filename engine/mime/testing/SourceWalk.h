// Test support: the whole content of an opened source store, folder by folder, as the export
// reads it: each folder's full path with its type, unit count and the subjects of the messages
// its iterator hands out, in order.
#pragma once

#include <gtest/gtest.h>

#include <boost/pointer_cast.hpp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/framework/IAssetStore.h"

namespace ZentrelMIMEEngineCommon::testing {

struct FolderContent {
  AssetFolderType type;
  int64_t units;
  std::vector<std::wstring> subjects;
};

inline void WalkFolder(const boost::shared_ptr<IAssetFolder>& folder, std::map<std::wstring, FolderContent>& content) {
  FolderContent& entry = content[folder->GetFullPath()];
  entry.type = folder->GetFolderType();
  entry.units = folder->GetUnitCount();
  const boost::shared_ptr<IAssetIterator> iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  EXPECT_TRUE(iterator);
  EXPECT_FALSE(folder->GetAssetIterator(kIterateChangesSinceLastRun, nullptr, nullptr, nullptr));
  if (iterator) {
    EXPECT_EQ(iterator->Begin(), kOperationSucceeded);
    for (; iterator->HasCurrent(); iterator->Increment()) {
      const boost::shared_ptr<IAssetQueryResult> result = iterator->GetCurrent();
      EXPECT_EQ(result->GetStatus(), kOperationSucceeded);
      const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(result->GetAsset());
      EXPECT_TRUE(mail);
      if (mail) entry.subjects.push_back(mail->GetSubject());
    }
  }
  for (const boost::shared_ptr<IAssetFolder>& child : folder->GetSubFolders()) WalkFolder(child, content);
}

// Every folder of the store's tree by full path.
inline std::map<std::wstring, FolderContent> WalkStore(IAssetStore& store) {
  std::map<std::wstring, FolderContent> content;
  if (const boost::shared_ptr<IAssetFolder> root = store.GetRootFolder()) WalkFolder(root, content);
  return content;
}

// The subjects of every folder, in one list.
inline std::multiset<std::wstring> AllSubjects(const std::map<std::wstring, FolderContent>& content) {
  std::multiset<std::wstring> subjects;
  for (const auto& [path, folder] : content) subjects.insert(folder.subjects.begin(), folder.subjects.end());
  return subjects;
}

}  // namespace ZentrelMIMEEngineCommon::testing
