// Test support: an export's output on a disk that fills up. Every PST file of the export is made
// as usual, then written through a pst_testing::FullDiskFile that takes no byte past `Limit`:
// the write that would pass it fails with ENOSPC, as the system reports a full disk.
#pragma once

#include <boost/make_shared.hpp>
#include <cstdint>
#include <string>

#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "pst/ndb/testing/FaultyFile.h"

namespace ZentrelMIMEEngineCommon {

template <uint64_t Limit>
class FullDiskPSTAssetStore : public PSTAssetStore {
 public:
  using PSTAssetStore::PSTAssetStore;
  // Every folder's end commits, also in an export: what the file holds when the disk fills up is
  // then what the saves of the folders before it left, whatever the time they took.
  void GroupSaves() {}
  // A full disk refuses the room a file would keep, at its creation as at its commits.
  uint64_t RoomToKeep() const override { return 0; }

 protected:
  boost::shared_ptr<pstcore::db_context> OpenDatabase(const std::string& path, bool readOnly) override {
    return pstcore::open_database(boost::make_shared<pst_testing::FullDiskFile>(path, readOnly, Limit));
  }
  // The template is written as usual; the store's name and identity, written into the new file
  // before it is named, meet the full disk.
  boost::shared_ptr<pstcore::file> NewFileWriter(int fd, const std::string& path) override {
    return boost::make_shared<pst_testing::FullDiskFile>(fd, path, false, Limit);
  }
};

// RunPSTExport's provider over such files.
template <uint64_t Limit>
boost::shared_ptr<IOutputStoreProvider> FullDiskProvider(const std::string& exportFolder,
                                                         const std::vector<AssetType>& mergedTypes,
                                                         uint64_t maxFileBytes, const std::wstring& baseName) {
  return MakePSTOutputProvider<FullDiskPSTAssetStore<Limit>>(exportFolder, mergedTypes, maxFileBytes, baseName);
}

}  // namespace ZentrelMIMEEngineCommon
