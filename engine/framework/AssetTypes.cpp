#include "engine/framework/AssetTypes.h"

namespace ZentrelMIMEEngineCommon {

namespace {

// Indexed by folder type minus 1.
constexpr AssetType kFolderAssetTypeTable[6] = {kAssetCalendarEvent, kAssetContact, kAssetJournalEntry,
                                                kAssetEmail,         kAssetNote,    kAssetTask};

}  // namespace

AssetType FolderAssetType(int32_t folderType) {
  // One unsigned comparison rejects both the types above 6 and every value below 1.
  const uint32_t index = static_cast<uint32_t>(folderType) - 1;
  return index < 6 ? kFolderAssetTypeTable[index] : kAssetAny;
}

}  // namespace ZentrelMIMEEngineCommon
