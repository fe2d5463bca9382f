// A PST or OST file as an asset store. As an export's output it is opened with createIfMissing:
// a missing file is written from the embedded empty PST (never over anything already at the
// path), opened read-write, named after the store, and given a record key of its own and the
// mark of this application's own files; as a source it is opened read-only. The folder tree is
// built inside Open, from the file's top folder: the folder that the store's IPM subtree entry
// names, else a mailbox's "IPM_SUBTREE" (an OST's mail root: the one under "Root - Mailbox", else
// the first below which items lie), else, with client version 19, the first folder row of the
// root folder, otherwise the root folder itself. A top folder that holds
// items is the only child of a root without items, and stands for the top of the store
// (PSTAssetFolder::StandForStoreTop), so that a copy maps it onto the copy's top.
//
// The file of a source store is read under its read lock (GetReadLock) by its folders, iterators
// and items, which may run on different threads (the export loads items ahead of writing them).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Common/CommonLib/Mutex.h"
#include "Common/CommonLib/PathAccess.h"
#include "Common/CommonLib/TextEncodingInfo.h"
#include "engine/framework/AssetStoreBase.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/pst.h"

namespace ZentrelMIMEEngineCommon {

class PSTAssetStore : public AssetStoreBase {
 public:
  // An empty display name becomes "Outlook Data File". A path whose extension is ".ost" in any
  // letter case makes an OST store, any other a PST store. `maxFileBytes` 0 means no size limit.
  PSTAssetStore(const std::string& sourcePath, const std::wstring& displayName,
                const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& stringEncoding,
                uint64_t maxFileBytes, const std::string& stateDbPath);
  // Releases the file without committing anything.
  ~PSTAssetStore() override;

  // Opens the file (read-write with createIfMissing, else read-only) and builds the folder tree;
  // a source's whole tree is read at once, and every folder whose properties or sub-folders cannot
  // be read is logged (brief report and log) as left out, with the reason. kOperationFailed for a
  // missing file, a file that is no PST and any failure while reading the top of the tree; a file that is there but
  // cannot be opened or read is logged with the reason and released. kOperationAborted when cancelled. A new file that
  // cannot be written (the template, or its first save, on a full disk) is removed, and the system's error is thrown
  // (std::system_error or pstcore::io_error), so that the export reports its cause and does not
  // begin file after file; no other exception leaves it.
  OperationResultCode Open(const std::set<std::string>& options,
                           const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger, bool createIfMissing,
                           int32_t reservedFlag, const boost::shared_ptr<void>& handle1,
                           const boost::shared_ptr<void>& handle2) override;
  // Commits what a folder's end left to a later commit (NoteSaveOwed), releases the file of an
  // open store (committing nothing else) and closes it. Always 0: a commit that fails here is
  // written to the diagnostic channel, and the file keeps its last commit (an export counts what
  // its files hold once they are closed, and reports what is missing).
  OperationResultCode Close(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                            const boost::shared_ptr<void>& handle) override;
  bool SupportsFolderType(int32_t folderType) const override;
  // The folder "Inbox", "Contacts", "Calendar", "Task", "Note" or "Journal" under the root for
  // asset types 2 to 7, created when missing and `create` is true. 0 when `out` holds a folder
  // afterwards, else 2; other asset types leave `out` alone.
  OperationResultCode GetDefaultFolderMutable(AssetType assetType, bool create,
                                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                              boost::shared_ptr<IAssetFolderMutable>& out) override;
  // Does nothing: Open builds the tree.
  OperationResultCode PrepareFolders(const std::set<std::string>& options,
                                     const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

  // False before the file is opened; then whether the file is a Unicode PST (format version
  // above 19).
  virtual bool IsUnicode() const;
  virtual boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> GetStringEncoding() const;
  // kOperationFailed, changing nothing, while the store is open.
  virtual OperationResultCode SetStringEncoding(
      const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo>& encoding);

  // Whether a size limit is set and the file on disk has reached it (a file open for writing
  // counts without the room at its end). With a limit, a missing or irregular file throws
  // std::filesystem::filesystem_error.
  bool IsFull() const;
  // The file's size, without the room at its end while it is open for writing.
  uint64_t UsedFileBytes() const;
  // Whether an item of about `itemBytes` would take the file past the size limit while it holds a
  // message already: the item then goes into the next file, and an item larger than the limit
  // alone into a file of its own. The file's size counts what was written since its last save.
  // False without a limit. Throws as IsFull.
  bool WouldOverflow(uint64_t itemBytes) const;
  // The writing folders tell of an item written into the file (about `itemBytes`), and of a save
  // begun at `begun` that took what was written before it to the disk.
  void NoteItemWritten(uint64_t itemBytes);
  void NoteSaved(std::chrono::steady_clock::time_point begun);
  // The hierarchy table of `parent` gained or changed a row that is left unsaved until the next
  // CommitFile: a folder made under it, or the counts of one of its subfolders (SaveFolder).
  void NoteUnsavedRow(const boost::shared_ptr<pstcore::folder>& parent);
  // A folder made with nothing of it saved (pstcore::new_folder::unsaved): its end saves it once
  // (SaveFolder), and a commit before its end saves it first, so that every commit holds every
  // folder made before it.
  void NoteUnsavedFolder(const boost::shared_ptr<pstcore::folder>& folder);
  // Saves a folder of the file for the next commit (save_folder) and lets its tables go; its row
  // in its parent's table is saved by CommitFile, once for all the folders that changed their rows
  // since the last one.
  void SaveFolder(pstcore::folder& folder);
  // Keeps the object of the folder whose run of writes ended last, and lets go of the one kept
  // before: the objects of the folders above it live on with it (each holds its parent), so that
  // the next folder, most often made below it or beside it, finds them open.
  void KeepEndedFolder(boost::shared_ptr<pstcore::folder> folder) { endedFolder_ = std::move(folder); }
  // Saves the folders of NoteUnsavedFolder and the hierarchy tables of NoteUnsavedRow, commits the
  // open file (FlushOutputFile) and notes the save. Once the commit is on the disk, and not before,
  // it says so in the log given to the Open that created or opened the file for writing, with the
  // messages the file now holds; the lines logged since the file first held unsaved work go to the
  // log file with that line, and not before (ILogger::BeginUnsaved). After a crash the log's last
  // such line tells what the file holds, and the log file tells of no item or folder after it. Throws what the commit
  // throws; the rows then stay noted. The `last` save (Close) gives back the room at the end of the file
  // (FlushOutputFile).
  void CommitFile(bool last = false);

  // Whether the end of a folder's run of writes is to commit the file now: always, unless the
  // saves are grouped (GroupSaves).
  bool SaveDue() const;
  // Whether the item just written is to be committed now, within its folder: when the saves are
  // grouped and due, so that a folder of large messages is bound as a run of small folders is.
  bool ItemSaveDue() const { return saveBytes_ != 0 && saveInterval_.count() != 0 && SaveDue(); }
  // A folder's end left its save to a later commit.
  void NoteSaveOwed();
  // The export writes into another file next: what this one holds unsaved is committed now, and
  // the end of its folder still in use commits too (SaveDue), so that the file does not wait for
  // its Close with work a cut would lose (and the log with lines about it).
  void Leave();
  // Groups the saves of folders that end one after another closely into one commit, as an
  // export's files do: a commit waits for the disk twice, which costs more than writing a small
  // folder. A folder's end, and within a folder an item's, then commits once kSaveBytes were
  // written since the last save or, the time of the last save's own commit counted in,
  // kSaveInterval has passed since it began (the earlier of the two), and Close makes the commit
  // still owed. What a crash loses is so bounded by both (beyond the item in flight), and the
  // file it leaves opens as its last commit left it.
  void GroupSaves() { SetSaveBounds(kSaveBytes, kSaveInterval); }
  static constexpr uint64_t kSaveBytes = 16 * 1024 * 1024;
  static constexpr std::chrono::steady_clock::duration kSaveInterval = std::chrono::seconds(1);
  // The bounds of a save (zero bytes or a zero interval: every folder's end commits, the default).
  void SetSaveBounds(uint64_t bytes, std::chrono::steady_clock::duration interval) {
    saveBytes_ = bytes;
    saveInterval_ = interval;
  }
  // The open file; empty before Open and after Close.
  boost::shared_ptr<pstcore::pst> GetPSTFile() const { return pstFile_; }
  // The lock under which the file is read as a source; shared by the store's folders and items.
  // A folder's own lock, when it is needed too, is taken first. Open, which no other thread sees
  // at work, does not take it.
  const boost::shared_ptr<boost::recursive_mutex>& GetReadLock() const { return readLock_; }
  // A database of the file of its own, through which a thread reads items without the read lock:
  // one given back before, else the file as Open opened it (OpenDatabase) with the store's
  // 8-bit character set. Empty for a store not opened read-only as a source, or closed. Called
  // under the read lock. The database is given back with GiveBackReader, which needs no lock: a
  // thread that is done reading does not wait for the walk or another thread to let the read lock
  // go. One given back after Close is let go.
  boost::shared_ptr<pstcore::pst> TakeReader();
  void GiveBackReader(boost::shared_ptr<pstcore::pst> reader);

  // Records that the folder tree takes the folder node `id`; false when it has taken it already:
  // a folder listed twice (a row of a hierarchy table repeated, in one parent or in two) is
  // walked once, and the repeat, `path` in the tree, is named among the entries not taken
  // (GetEntriesNotTaken). A folder's children are taken once all of them could be read.
  bool TakeFolderNode(pstcore::node_id id, const std::wstring& path);

  // Records that message `message` follows the subnode tree `tree` of the file (its recipients,
  // attachments and large values). Answers 0 when the tree is the message's to follow: no tree,
  // the first message to follow it, the same message again, or a tree whose block the block
  // B-tree counts as referenced more than once (shared on purpose). Otherwise the tree was taken
  // by another message while its count says it has one owner: a damaged file that would give
  // every message naming it the same attachments again and again; the answer is that message,
  // which keeps the tree. A count that cannot be read counts as one. Called under the read lock.
  pstcore::node_id TakeSubnodeTree(pstcore::node_id message, pstcore::block_id tree);

  // Charges `bytes` of data read out of the file for message `message`, once: a message charged
  // before (a folder walked again, the loaded file exported again) is not charged again. False,
  // charging nothing, when the
  // charges would pass the most the file's blocks can hold taken SourceReadFactor times (a file
  // whose trees name the same data over and over): the item is then not to be read, nor any
  // after it. A store without a bound (not opened as a source) charges without one.
  bool ChargeSourceRead(pstcore::node_id message, uint64_t bytes);
  // The bound of ChargeSourceRead, and what was charged so far.
  uint64_t SourceReadBound() const;
  uint64_t SourceReadCharged() const;
  // Sets the bound (tests; 0: none).
  void SetSourceReadBound(uint64_t bytes);
  // The most that the blocks of a file of `fileBytes` can hold: its size, or for a file of
  // compressed blocks (OST-2013) its size times the most one aligned slot of such a block
  // inflates to. ChargeSourceRead allows kSourceReadFactor times that, plus kSourceReadFloor.
  static uint64_t SourceReadBoundOf(uint64_t fileBytes, bool compressedBlocks);
  static constexpr uint64_t kSourceReadFactor = 4;
  // Of a source, after a read of it failed: when the file holds fewer bytes now than when it was
  // loaded, says so to `logger` (the report and the log), once for the store; a file cut since the
  // load cannot give what it held past its new end. Nothing when it is as long as it was.
  void NoteIfSourceShrank(ZentrelCommon::ILogger* logger);
  static constexpr uint64_t kSourceReadFloor = 64ull << 20;

  // The messages of the file that the folder tree does not reach (FindUnreachedMessages).
  struct UnreachedMessages {
    uint64_t count = 0;
    // The folders that hold them, with how many each: the folder's path in the file ("/Top/Cut"),
    // "folder node N" for one whose place cannot be read, and with " (not in its list of
    // messages)" after a folder of the tree whose contents table leaves them out.
    std::vector<std::pair<std::wstring, uint64_t>> folders;
    // Why the file's messages could not all be counted; empty when they could.
    std::string failure;
  };
  // Counts the normal messages of the node B-tree, each of which belongs to a folder's contents,
  // that no contents table of a folder of the store's tree lists: they are in folders that the
  // tree does not hold (a folder whose row is missing from its parent's hierarchy table, a mail
  // root other than the one taken) or missing from their folder's list, so an export of the whole
  // tree leaves them out. An OST's synchronisation state (associated messages) is not counted,
  // nor are a search folder's results, which are the messages of other folders. Loads the whole
  // tree. Reads under the read lock; a part of the file that cannot be read ends the count, with
  // `failure` saying why.
  UnreachedMessages FindUnreachedMessages();

  // Whether the open file is one of this application's own output files (its mark, kOwnFileMarkSet):
  // its empty folders of tasks, notes and journal entries stay out of the folder tree.
  bool IsOwnOutputFile() const { return ownOutputFile_; }
  // The record key of the open file's message store (which every entry id of its objects carries);
  // empty when it has none. A new file gets one of its own when Open creates it.
  const std::vector<uint8_t>& GetRecordKey() const { return recordKey_; }
  // Whether the open file is protected by a password (PidTagPstPassword).
  bool IsPasswordProtected() const { return passwordProtected_; }
  // Of a store opened for writing: the device and inode of the file Open opened (through its own
  // OpenDatabase), kept after Close, so that the export can tell the file it wrote from another one
  // put at its path since. Empty before such an Open, and when a subclass opened the file itself.
  // REQUIRES: called on the thread that opens and closes the store.
  std::optional<std::pair<dev_t, ino_t>> WrittenFileIdentity() const { return writtenFile_; }

  // Of an output store: records that the message `source` of the file whose record key is
  // `sourceKey` was copied into this file as message `copy`, a contact or (`list`) a distribution
  // list, so that the members of lists copied into this file can be pointed at the copies of
  // their contacts and lists (RepointCopiedLists).
  void NoteCopiedItem(const std::vector<uint8_t>& sourceKey, pstcore::node_id source, pstcore::node_id copy, bool list);
  // Of an output store: points every member of a list copied into this file that names a contact
  // or list copied into this file at that copy, in this file (pstcore::RepointListMembers), and
  // saves the lists changed; a member whose contact is not (yet) copied here stays as it is, and
  // its list is looked at again at a later call only once that contact's copy is recorded. A list
  // whose members cannot be read stays as it was copied, and `logger` (when given) says so.
  // Nothing is committed.
  void RepointCopiedLists(const boost::shared_ptr<ZentrelCommon::ILogger>& logger);

  // How CreateFromTemplate makes a file; a test takes the named way, or stops the making at its
  // last step, through it.
  struct FileMaking {
    // Made under a temporary name even where the file system can make a file without one.
    bool named = false;
    // Called once the file is whole on the disk, before it takes its name.
    std::function<void()> beforeName;
    // The display name of the store the file is made for: written, with an identity of the file's
    // own (a new record key, which every entry id of its objects carries, and the mark of this
    // application's files), and committed with the room, before the file takes its name, so that
    // the one wait for the disk before the name takes them with the template. None: the
    // template's store as it is.
    std::optional<std::wstring> storeName;
    // The file through which the database is written until the name, over a descriptor of the file
    // made; empty, or answering empty (the descriptor then not taken): the making's own, whose
    // commits hand their writes to the system and leave the wait to the making.
    std::function<boost::shared_ptr<pstcore::file>(int fd, const std::string& path)> writer;
    // Where the database opened on the file to give it its room or its store's name (none without
    // either) is put once the file has its name, to be written on rather than opened again; its
    // commits wait for the disk from then on.
    boost::shared_ptr<pstcore::db_context>* database = nullptr;
    // The folder to make the file in, open since it was made: the file is made there whatever its
    // path names by now. -1: the folder of `path`, opened once at the start.
    int folder = -1;
  };
  // Writes the expanded empty-PST template to a new file at `path` (UTF-8). It is written whole as
  // a file without a name in the same folder (O_TMPFILE), brought to the disk, and only then given
  // the name `path`, which it never takes from anything already there (a symbolic link included):
  // that throws std::system_error without touching what is there. So a process cut off at any
  // moment leaves in the folder either nothing or a whole PST file at `path`. Where the file system
  // cannot make a file without a name, or /proc is missing, the file is made under a temporary name
  // of its own instead (".<name>.partial-" and a random suffix, made exclusively), which a cut
  // leaves behind. Every step is taken in the folder as it was opened once, at the start; a folder
  // that is a symbolic link is refused (std::system_error). Creates no folder. A write that fails
  // throws std::system_error naming the path, and a damaged frame std::runtime_error from the
  // decompressor; either way the part already written is removed. With `room`, the file is given
  // that much room at its end before it takes the name (pstcore::db_context::keep_room, never past
  // `mostEnd` bytes, 0: no limit), so that nothing grows it before its first save; a system that
  // refuses the room leaves the file without it. Answers the file made, open for reading and
  // writing: the file that took the name, whatever is put at `path` after. A database error of
  // the room or the store's name (FileMaking) passes as pstcore throws it, the file removed too.
  static std::shared_ptr<const ZTFileSystem::OpenDescriptor> CreateFromTemplate(const std::string& path,
                                                                                uint64_t room = 0,
                                                                                uint64_t mostEnd = 0);
  static std::shared_ptr<const ZTFileSystem::OpenDescriptor> CreateFromTemplate(const std::string& path, uint64_t room,
                                                                                uint64_t mostEnd,
                                                                                const FileMaking& making);
  // The room a file written by this store keeps at its end for what is written between two saves:
  // the save's bytes bound and half again (kSaveBytes when the saves are not grouped), or what the
  // copies of the sources of ExpectCopyOf are estimated to write and have not written yet, when
  // that is known and smaller: the last save gives back what stays unused, and on some file
  // systems each range given back waits for the disk.
  virtual uint64_t RoomToKeep() const;
  // A copy of `source` is to be written into this file: the room kept at the end of this file need
  // not be larger than what the copies of all the sources told of are estimated to write
  // (SourceCopyEstimate). A source of another kind, of no such estimate, leaves the room whole.
  // Told before Open, it sizes the new file's first room.
  void ExpectCopyOf(const boost::shared_ptr<IAssetStore>& source);
  // Open is to make the file anew, never to open one that is there: in `folder` (a descriptor of
  // the folder of the store's path, held since the folder was made; empty: that folder, opened by
  // its path then) under the last name of the path. A name that something has taken by then
  // (another program's file) is refused: Open throws std::system_error with EEXIST, leaving what is
  // there as it is. Told before Open.
  void MakeNewFileIn(std::shared_ptr<const ZTFileSystem::OpenDescriptor> folder) {
    newFileOnly_ = true;
    newFileFolder_ = std::move(folder);
  }
  // Of a source file, loaded: about what a copy of it writes, room to place it included; 0 for a
  // store that loaded none. An estimate, not a bound: a copy that writes more grows the file as
  // it does for any item past its room.
  uint64_t SourceCopyEstimate() const;
  // The estimate for a file of `fileBytes` whose header says `root`: the bytes its allocation maps
  // hold in use (the whole file when the header does not say so), twice that where blocks are
  // compressed, and an eighth again for what a commit places before the space it frees.
  static uint64_t SourceCopyEstimateOf(uint64_t fileBytes, const pstcore::root_info& root, bool compressedBlocks);

 protected:
  // Opens the database of the file at `path` (UTF-8); empty when no variant accepts the file. A
  // source (`readOnly`) is read through a duplicate of the descriptor Open opened, never by its
  // path again. Throws what pstcore::open_database throws. A test puts a file that fails on
  // purpose here.
  virtual boost::shared_ptr<pstcore::db_context> OpenDatabase(const std::string& path, bool readOnly);
  // The file through which Open writes a file it makes until the file has its name, over the
  // descriptor `fd` of the file made (FileMaking::writer); empty, the descriptor not taken: the
  // making's own. A test puts a file that fails here.
  virtual boost::shared_ptr<pstcore::file> NewFileWriter(int fd, const std::string& path);

 private:
  // Steps of Open after the file is open; exceptions pass to Open.
  OperationResultCode BuildFolderTree(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter);
  // Reads the whole folder tree and logs each folder that could not be read whole.
  void NoteUnreadableFolders(const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  // The file now holds work not saved yet: saveLog_ holds the lines logged from now on for the file's
  // next save (BeginUnsaved). LetGoOfLog gives them up to the log as they are (EndUnsaved): a save
  // that failed, a file closed without one.
  void NoteUnsavedWork();
  void LetGoOfLog();

  boost::shared_ptr<pstcore::pst> pstFile_;
  boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> stringEncoding_;
  const uint64_t maxFileBytes_;
  // The messages written into the file, and their bytes since its last save.
  uint64_t messagesWritten_ = 0;
  uint64_t bytesSinceSave_ = 0;
  // When the file's last save began (or it was opened), whether a folder's end owes it a save,
  // and the bounds of SaveDue.
  std::chrono::steady_clock::time_point lastSave_ = std::chrono::steady_clock::now();
  // The log of the export that writes the file (Open's), told of every save.
  boost::shared_ptr<ZentrelCommon::ILogger> saveLog_;
  // Whether the file holds work not saved yet, and whether saveLog_ was told (BeginUnsaved): the
  // lines logged meanwhile go to the log file with the line of the next save.
  bool unsavedWork_ = false;
  bool logHeld_ = false;
  // Left for another file (Leave) since the last commit.
  bool left_ = false;
  // How long the last save's commit took: the next one is begun that much earlier.
  std::chrono::steady_clock::duration lastSaveTook_{};
  bool saveOwed_ = false;
  // The folders whose hierarchy table gained a row since the last commit (NoteUnsavedRow).
  std::vector<boost::shared_ptr<pstcore::folder>> unsavedRows_;
  std::unordered_set<const pstcore::folder*> unsavedRowsNoted_;
  // The folders made since the last commit and not saved since (NoteUnsavedFolder), by node id:
  // saved in the order they were made.
  std::map<pstcore::node_id, boost::shared_ptr<pstcore::folder>> unsavedFolders_;
  boost::shared_ptr<pstcore::folder> endedFolder_;
  uint64_t saveBytes_ = 0;
  std::chrono::steady_clock::duration saveInterval_{0};
  // What the copies of the sources told of by ExpectCopyOf are estimated to write together, and
  // whether one of them had no estimate.
  uint64_t expectedCopyBytes_ = 0;
  bool copyOfUnknownSize_ = false;
  // The bytes the written file used when it was opened: what it uses past them, the copies wrote.
  uint64_t usedAtOpen_ = 0;
  bool ownOutputFile_ = false;
  // WrittenFileIdentity's; set by OpenDatabase, on the thread that opens and closes the store.
  std::optional<std::pair<dev_t, ino_t>> writtenFile_;
  // The file Open has just made from the template, which OpenDatabase opens for writing rather
  // than the path; on the thread that opens the store.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> madeFile_;
  // The database opened on that file when it was made, which OpenDatabase hands on; as madeFile_.
  boost::shared_ptr<pstcore::db_context> madeDatabase_;
  // See MakeNewFileIn.
  bool newFileOnly_ = false;
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> newFileFolder_;
  std::vector<uint8_t> recordKey_;
  bool passwordProtected_ = false;
  // Of an output store, on the export thread: the copies of contacts and lists by the record key
  // of their source file and their node there; the lists copied to look at next (new ones, and
  // those a member of which has had its copy recorded since); and by the record key of a source
  // file and a node of it, the lists copied from it that still wait for that node's copy. Each
  // list is so read once for each copy it waits for at most, not at every call.
  struct ListToRepoint {
    std::vector<uint8_t> sourceKey;
    pstcore::node_id list = 0;
    bool isNew = false;  // not yet looked at: the nodes it waits for are not recorded
    auto operator<=>(const ListToRepoint&) const = default;
  };
  std::map<std::vector<uint8_t>, std::unordered_map<pstcore::node_id, pstcore::node_id>> copies_;
  std::vector<ListToRepoint> listsToRepoint_;
  std::map<std::vector<uint8_t>, std::unordered_map<pstcore::node_id, std::vector<pstcore::node_id>>> waitingLists_;
  // Under the read lock: the folder nodes the tree has taken (TakeFolderNode).
  std::unordered_set<pstcore::node_id> takenFolders_;
  // The owner of each subnode tree followed so far (TakeSubnodeTree), and the charges of data read
  // out of the file against their bound (ChargeSourceRead).
  mutable ZentrelCommon::Mutex sourceReadLock_;
  std::unordered_map<pstcore::block_id, pstcore::node_id> subnodeTreeOwners_ GUARDED_BY(sourceReadLock_);
  std::unordered_set<pstcore::node_id> chargedMessages_ GUARDED_BY(sourceReadLock_);
  uint64_t sourceReadCharged_ GUARDED_BY(sourceReadLock_) = 0;
  uint64_t sourceReadBound_ GUARDED_BY(sourceReadLock_) = 0;  // 0: none
  bool sourceReadSpent_ GUARDED_BY(sourceReadLock_) = false;
  // The source file's size when it was loaded, and whether NoteIfSourceShrank has said it shrank.
  uint64_t sourceBytesAtLoad_ GUARDED_BY(sourceReadLock_) = 0;
  uint64_t sourceCopyEstimate_ GUARDED_BY(sourceReadLock_) = 0;
  bool sourceShrankSaid_ GUARDED_BY(sourceReadLock_) = false;
  // Whether the file is open read-only, as a source.
  bool readOnly_ = false;
  // The databases TakeReader opened and had back, let go on Close, and whether the store takes them
  // back (from Open to Close).
  ZentrelCommon::Mutex readersLock_;
  std::vector<boost::shared_ptr<pstcore::pst>> readers_ GUARDED_BY(readersLock_);
  bool takesReaders_ GUARDED_BY(readersLock_) = false;
  // The source file as Open opened it (a regular file, never waited for), from Open to Close.
  // Every database of the source reads a duplicate of this descriptor, so that a file put at the
  // path since is never read in its place.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> sourceFile_ GUARDED_BY(readersLock_);
  // Readers given back so far; one in kReaderUsesBetweenLetGo lets go of its B-tree pages.
  static constexpr unsigned kReaderUsesBetweenLetGo = 256;
  std::atomic<unsigned> readerUses_{0};
  const boost::shared_ptr<boost::recursive_mutex> readLock_ = boost::make_shared<boost::recursive_mutex>();
};

// The lines that name the messages of the source file at `path` that the walk of its folder tree
// did not reach, for the log and the report: "2 messages of the file F are in folders that were
// not copied: /Top/Cut (2)" with `done` "copied" (or "converted"), and why they could not all be
// counted when they could not. None when every message was reached.
std::vector<std::wstring> DescribeUnreachedMessages(const PSTAssetStore::UnreachedMessages& unreached,
                                                    const std::string& path, const std::wstring& done);

}  // namespace ZentrelMIMEEngineCommon
