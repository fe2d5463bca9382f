// The enumerations and small records shared by every store, folder, iterator and asset of the
// engine. The numeric values are part of the contract: they are stored in the state database,
// handed between the user interface and the engine, and compared by the export driver.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon {

// The result of opening, preparing, mapping, iterating and most folder operations; callers compare
// against these, and take a value of none of them for a failure. Writing an item answers one
// inside an ItemResult (ItemResult.h), which keeps its cause.
using OperationResultCode = uint32_t;
inline constexpr OperationResultCode kOperationSucceeded = 0;
inline constexpr OperationResultCode kOperationAborted = 1;  // the user cancelled
inline constexpr OperationResultCode kOperationFailed = 2;
// Completed with warnings; also the answer of an import that a folder class does not support.
inline constexpr OperationResultCode kOperationWarnings = 3;
// Busy: the caller retries the same step later.
inline constexpr OperationResultCode kOperationBusy = 4;

// A store's type, fixed by each store class's constructor.
enum AssetStoreType : int32_t {
  kStoreAppleMailSQLite = 0,   // Apple Mail over its SQLite message index
  kStoreAppleMailArchive = 1,  // Apple Mail mailbox archive, read as mbox files
  kStoreThunderbird = 3,
  kStorePostbox = 4,
  kStoreMBOXFiles = 6,
  kStoreEMLFiles = 7,
  kStorePSTFile = 10,
  kStoreAppleMailLayout1 = 38,  // Apple Mail first folder layout
  kStoreAppleMailLayout2 = 39,  // Apple Mail second folder layout
  kStoreOSTFile = 40,
};

// What a folder holds. Any other value may arrive from a source and is treated as a plain folder
// where a type is matched with items.
enum AssetFolderType : int32_t {
  kFolderCalendar = 1,
  kFolderContacts = 2,
  kFolderJournal = 3,
  kFolderMail = 4,
  kFolderNotes = 5,
  kFolderTasks = 6,
  kFolderPlain = 7,      // the default of a folder that has a parent
  kFolderStoreRoot = 9,  // the default of a folder without a parent
};

// An item's kind, and the filter argument of unit totals and default folders.
enum AssetType : int32_t {
  kAssetAny = 1,  // only as a filter
  kAssetEmail = 2,
  kAssetContact = 3,
  kAssetCalendarEvent = 4,
  kAssetTask = 5,
  kAssetNote = 6,
  kAssetJournalEntry = 7,
  kAssetOtherPSTItem = 8,
};

// The asset type of the items a folder of the given type holds: folder types 1 to 6 give 4, 3, 7,
// 2, 6, 5; every other value (7, 9, 0, negative, ...) gives kAssetAny.
AssetType FolderAssetType(int32_t folderType);

// The kind of walk asked of a folder's iterator.
enum AssetIteratorType : int32_t {
  kIterateAll = 0,
  kIterateChangesSinceLastRun = 1,
};

// What a query result stands for.
enum AssetQueryKind : uint32_t {
  kQueryNew = 0,
  kQueryModified = 1,
  kQueryDeleted = 2,
  kQuerySkipped = 3,
};

// A folder's 16-bit flag word. The framework gives one bit a meaning; sources may store their
// own bits in the rest.
using FolderFlags = uint16_t;
inline constexpr FolderFlags kFolderFlagNotSaved = 0x2000;  // kept out of the saved folder state
// A folder of a whole store being copied: an export that keeps the folder tree makes its place in
// the output even when it has no item to write there.
inline constexpr FolderFlags kFolderFlagKeptWhenEmpty = 0x1000;

// An item's 16-bit flag word.
using AssetFlags = uint16_t;
inline constexpr AssetFlags kAssetFlagIncomplete = 0x4;  // the item's content is incomplete
inline constexpr AssetFlags kAssetFlagRead = 0x8;        // the item was read in its source
// One of its folder's associated items (a view, a rule, a form, a setting), kept beside the
// folder's items rather than among them; an export writes it as such and counts it apart.
inline constexpr AssetFlags kAssetFlagAssociated = 0x4000;

// The result of importing one item into a folder.
struct AssetOperationResult {
  uint32_t code;
  std::string message;  // UTF-8, for the log; empty unless the folder class sets it
  std::string detail;   // UTF-8, a second text
  // Of an item written (kImportWritten, kImportWrittenSizeLimitReached): each part it was written
  // without, with why, as its conversion named them (ItemResult::LeftOut); empty when written whole.
  std::vector<std::wstring> leftOut = {};
};

// Import codes of AssetOperationResult::code. How the export driver counts each is its own business.
inline constexpr uint32_t kImportWritten = 0;
inline constexpr uint32_t kImportNotAccepted = 1;  // this folder does not take the item's kind
inline constexpr uint32_t kImportIgnored = 2;      // declined without error
inline constexpr uint32_t kImportFailed = 3;       // also the base implementation's answer
inline constexpr uint32_t kImportWrittenSizeLimitReached = 5;
inline constexpr uint32_t kImportRetry = 6;  // the conversion was busy; try the item again
// The stop was asked while the item was written: it was given up, nothing of it kept, and the
// export driver takes it as a step the user cancelled.
inline constexpr uint32_t kImportCancelled = 7;

// Identifiers of an iterator's current item, read without loading the item.
struct AssetInfo {
  // The value of `reserved` in every record.
  static constexpr uint32_t kReservedValue = 0xFFFFFFFF;

  AssetInfo(std::string itemId, std::string extra, std::string folderId, int32_t assetType, uint32_t reserved)
      : itemId(std::move(itemId)),
        extra(std::move(extra)),
        folderId(std::move(folderId)),
        assetType(assetType),
        reserved(reserved) {}

  // The record of an iterator that has no current item: empty texts, asset type 0.
  static AssetInfo NoItem() { return AssetInfo("", "", "", 0, kReservedValue); }

  std::string itemId;    // the source's identifier of the item
  std::string extra;     // a second identifier
  std::string folderId;  // the UID of the folder being walked
  int32_t assetType;
  uint32_t reserved;
};

}  // namespace ZentrelMIMEEngineCommon
