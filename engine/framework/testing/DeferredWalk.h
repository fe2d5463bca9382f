// Test support: a source's walk as the read-ahead makes it, each deferred loading run on a thread
// of its own while the iterator walks on, beside the same walk made on one thread with GetCurrent.
// Both record what the export sees of each item and the log in the order the export writes it, so
// that a test can require them to be equal.
#pragma once

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/RecordingLogger.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetFolder.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"

namespace ZentrelMIMEEngineCommon::testing {

// One item as the export sees it.
struct WalkedItem {
  AssetQueryKind kind = kQueryNew;
  OperationResultCode status = kOperationSucceeded;
  int64_t units = 0;
  std::string uid;
  std::wstring location;
  bool hasAsset = false;
  std::wstring name;
  AssetFlags flags = 0;
  std::wstring subject;  // of mail
  uint64_t size = 0;

  bool operator==(const WalkedItem&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const WalkedItem& item) {
  return out << "{kind " << item.kind << ", status " << item.status << ", units " << item.units << ", uid " << item.uid
             << ", asset " << item.hasAsset << ", flags " << item.flags << ", size " << item.size << "}";
}

struct WalkRecord {
  std::vector<WalkedItem> items;
  std::vector<std::wstring> log;
  // How many items the iterator loaded through GetCurrentDeferred.
  size_t deferred = 0;
};

inline WalkedItem DescribeItem(const boost::shared_ptr<IAssetQueryResult>& result) {
  WalkedItem item;
  if (!result) return item;
  item.kind = result->GetKind();
  item.status = result->GetStatus();
  item.units = result->GetUnits();
  item.uid = result->GetUID();
  item.location = result->GetSourceLocation();
  const boost::shared_ptr<IAsset> asset = result->GetAsset();
  item.hasAsset = asset != nullptr;
  if (asset) {
    item.name = asset->GetName();
    item.flags = asset->GetAssetFlags();
    item.size = asset->GetSize();
    if (const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(asset)) item.subject = mail->GetSubject();
  }
  return item;
}

// Walks a begun iterator to its end on this thread with GetCurrent. `logger` is the iterator's, made
// for this walk: the record's log is every line it holds, those of Begin included.
inline WalkRecord WalkOnOneThread(IAssetIterator& iterator, const RecordingLogger& logger) {
  WalkRecord record;
  for (; iterator.HasCurrent(); iterator.Increment()) record.items.push_back(DescribeItem(iterator.GetCurrent()));
  record.log = logger.Messages();
  return record;
}

// Walks a begun iterator to its end as the read-ahead does: each item's deferred loading, where it
// has one, is started on a thread of its own at once and the walk moves on; the loads' log calls
// are made afterwards, each where its item stands in the log. `logger` as above.
inline WalkRecord WalkDeferred(IAssetIterator& iterator, RecordingLogger& logger) {
  struct Pending {
    std::future<DeferredResult> load;
    boost::shared_ptr<IAssetQueryResult> result;
    size_t linesBefore = 0;  // the walk's log lines up to the item's loading
  };
  std::vector<Pending> pending;
  for (; iterator.HasCurrent(); iterator.Increment()) {
    Pending item;
    if (DeferredLoad load = iterator.GetCurrentDeferred()) {
      item.load = std::async(std::launch::async, std::move(load));
    } else {
      item.result = iterator.GetCurrent();
    }
    item.linesBefore = logger.Lines().size();
    pending.push_back(std::move(item));
  }
  const std::vector<std::wstring> walkLines = logger.Messages();
  WalkRecord record;
  size_t taken = 0;
  for (Pending& item : pending) {
    record.log.insert(record.log.end(), walkLines.begin() + static_cast<std::ptrdiff_t>(taken),
                      walkLines.begin() + static_cast<std::ptrdiff_t>(item.linesBefore));
    taken = item.linesBefore;
    if (item.load.valid()) {
      ++record.deferred;
      DeferredResult loaded = item.load.get();
      item.result = loaded.result;
      const size_t logged = logger.Lines().size();
      if (loaded.log) loaded.log();
      const std::vector<std::wstring> lines = logger.Messages();
      record.log.insert(record.log.end(), lines.begin() + static_cast<std::ptrdiff_t>(logged), lines.end());
    }
    record.items.push_back(DescribeItem(item.result));
  }
  record.log.insert(record.log.end(), walkLines.begin() + static_cast<std::ptrdiff_t>(taken), walkLines.end());
  return record;
}

// A new walk of the folder's items of `type`, begun and made to its end with a logger of its own,
// on one thread or deferred.
inline WalkRecord WalkItems(IAssetFolder& folder, AssetIteratorType type, bool deferred) {
  const auto logger = boost::make_shared<RecordingLogger>();
  const boost::shared_ptr<IAssetIterator> iterator = folder.GetAssetIterator(type, nullptr, nullptr, logger);
  EXPECT_TRUE(iterator);
  if (!iterator) return {};
  EXPECT_EQ(iterator->Begin(), kOperationSucceeded);
  return deferred ? WalkDeferred(*iterator, *logger) : WalkOnOneThread(*iterator, *logger);
}

}  // namespace ZentrelMIMEEngineCommon::testing
