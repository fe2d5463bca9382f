// One mailbox of an mbox store: an mbox file, or a ".mbox" package whose messages are in the file
// "mbox" inside it. Reading walks the file forward and cuts it into messages at the lines that
// begin with "From "; writing creates sub-mailboxes and appends imported mail to the file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/ZTFileData.h"
#include "Common/CommonLib/ZTLineReader.h"
#include "engine/framework/AssetFolderBase.h"
#include "engine/framework/IAssetIterator.h"

namespace ZentrelMIMEEngineCommon {

class MBOXAssetFolder : public AssetFolderBase {
 public:
  // `path` is the mbox file, or the package folder when `isPackage`. An empty `name` gives the
  // stem of the path's file name. The folder is a mail folder when `parent` is alive, else a store
  // root.
  MBOXAssetFolder(const std::string& path, const std::wstring& name, bool isPackage,
                  const boost::weak_ptr<IAssetStore>& store, const boost::weak_ptr<IAssetFolder>& parent, uint8_t flag);
  ~MBOXAssetFolder() override;

  // The unit count becomes the size in bytes of the mbox file when it is a regular file; it is
  // left as it was otherwise.
  OperationResultCode UpdateUnitCount() override;
  // As UpdateUnitCount, for a mailbox file its caller found a regular file of `bytes` bytes, the
  // file `inode` of the device `device`.
  void TakeListedFile(uint64_t bytes, dev_t device, ino_t inode);
  // The size of the mbox file when UpdateUnitCount last found it a regular file (or
  // TakeListedFile was told it); nothing when it never did.
  std::optional<uint64_t> ListedBytes() const {
    return listed_ ? std::optional<uint64_t>(listed_->bytes) : std::nullopt;
  }
  // Whether the file of `status` is another than the one ListedBytes measured (none measured: no).
  bool ListedAnotherFile(const struct stat& status) const {
    return listed_ && (listed_->device != status.st_dev || listed_->inode != status.st_ino);
  }
  // A walk's beginning opens and reads this folder's own files only.
  bool MayBeginAhead() const override { return true; }
  // kIterateAll gives a new MBOXAssetFolderIterator; other types an empty pointer.
  boost::shared_ptr<IAssetIterator> GetAssetIterator(
      AssetIteratorType iteratorType, const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // Finds the child of the (made safe) name, or creates its mailbox file, empty, beside or inside
  // this one and opens it for appending. Always kOperationSucceeded.
  OperationResultCode CreateSubFolder(const std::wstring& name, AssetFolderType folderType, const std::string& uid,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                      boost::shared_ptr<IAssetFolderMutable>& out) override;
  bool BeginImport(const boost::shared_ptr<IAssetFolder>& source,
                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // Closes the mailbox file opened for appending.
  void EndImport(const boost::shared_ptr<IAssetFolder>& source,
                 const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // Appends a mail as one mbox entry: the result of its writing (ImportResultOf: kImportWritten
  // with the parts it was written without, kImportRetry for a busy writer, kImportFailed with the
  // reason), or kImportNotAccepted (logged) for an item that is not mail.
  AssetOperationResult ImportAsset(const boost::shared_ptr<IAsset>& asset,
                                   const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                                   const std::string& itemUID) override;

  // A new child folder on `path` (".mbox" added unless the store is Thunderbird's or Postbox's,
  // a package in an Apple Mail archive).
  virtual boost::shared_ptr<MBOXAssetFolder> MakeChildFolder(std::string& path, const std::wstring& name,
                                                             const boost::weak_ptr<IAssetStore>& store,
                                                             const boost::weak_ptr<IAssetFolder>& parent, uint8_t flag);
  // Throws std::runtime_error: mbox items have no file names of their own.
  virtual std::wstring MapFileName(const boost::shared_ptr<IAsset>& asset);
  // Whether the path's extension is ".mbox", in any letter case.
  virtual bool ShouldHandleThisFile(const std::string& path);

  // Opens the mailbox file for appending, creating it and its folder when missing. On failure,
  // logs "Error while opening file: <path>" when a logger is given.
  bool OpenForAppend(const boost::shared_ptr<ZentrelCommon::ILogger>& logger);

  // The file that holds this mailbox's messages; empty for a folder that hands out none.
  std::string GetMBOXFilePath() const;
  // Makes the folder hand out no messages (its file is another folder's) and count no units.
  void DropItems();
  // The directory `directory` whose mailboxes go below this folder could not be listed (`error`
  // says why): a folder without a mailbox file of its own then fails its walk with the reason.
  void NoteUnlistable(const std::string& directory, int error);
  // The directory noted by NoteUnlistable, and why it could not be listed; nothing when none was.
  const std::pair<std::string, int>* Unlistable() const { return unlistable_.get(); }

 private:
  // The mailbox file is made from the source path when asked for, not kept again: a source of
  // thousands of folders would hold every path twice.
  const bool package_;
  bool itemsDropped_ = false;
  // The mbox file as the load found it: its size, and which file it was.
  struct ListedFile {
    uint64_t bytes;
    dev_t device;
    ino_t inode;
  };
  std::optional<ListedFile> listed_;
  // Kept apart, as rare: a source of thousands of folders holds none.
  std::unique_ptr<const std::pair<std::string, int>> unlistable_;
  // Made only while items are written into the folder: a source of thousands of folders holds
  // none, where a stream object each cost half a kilobyte a folder for the whole export.
  std::unique_ptr<std::fstream> stream_;
  bool open_ = false;
};

// Walks the messages of one mbox file once, forward. A message is the lines after one envelope
// line up to the next, each stored with one LF whatever its line end was; the envelope lines
// themselves are not stored. Which "From " lines are envelope lines is the test of MboxEnvelope.h
// (OpensMessage): the first line of the file when it begins with "From " (after a byte order mark,
// if any), and a later one of the writer's shape after an empty line, or one that follows an empty
// line (or is a complete envelope line) and is followed by a header line; a message whose header
// block gives a Content-Length that ends just before an envelope line (or at the end of the file)
// ends there, whatever "From " lines its body holds. Text before the first envelope line is a
// message of its own, and messages of nothing but line ends are passed over. A message that holds
// a "From " line written without quoting came from a writer that quotes nothing: its ">From "
// lines are its own text and are kept as they are.
//
// A run of NUL bytes that a crash left (IsPadding: at least kPaddingMinBytes long, up to the end of
// the file or to a "From " line, an empty line between or not) is padding: passed over as it is read, never held, no
// part of the message before it, and named once in the log at the walk's end; a "From " line after it is taken as one
// after an empty line. A shorter run, or one that text follows, is text of its message.
//
// Only the current message is held, and a message that grows larger than LargePartBytes() is not
// held at all (nor is more of the file's first line than that, whatever it holds): the walk goes
// on to its end noting only where it lies and which of its lines are quoted, and its asset reads it
// from the file (its line ends then stay as the file has them).
//
// Progress runs in bytes of the file: a message's units are the file bytes it spans, its envelope
// line, its original line ends and any passed-over bytes before it included, so the units of a
// walked file add up to the file's size, the folder's unit count.
//
// The file's size is known when the walk begins (the larger of its size at the load and at Begin).
// A walk that meets the file's end before it, or a file that is shorter when the walk ends while a
// large message of it is still to be read from it, changed while it was exported: the walk names
// the file, the message that the end cut is handed out marked incomplete (kAssetFlagIncomplete),
// and one skipped item after the last message stands for what the file no longer holds. A file cut
// after a walk that held all of it loses nothing: its export is whole.
class MBOXAssetFolderIterator : public IAssetIterator {
 public:
  MBOXAssetFolderIterator(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>& presenter,
                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                          const boost::shared_ptr<ZentrelCommon::ILogger>& logger,
                          const boost::shared_ptr<MBOXAssetFolder>& folder);

  // Positions the iterator on the first message, on the first call only. kOperationFailed, with
  // the reason logged to the brief report and the log file, when the folder's file is there but
  // cannot be read, and when the file the folder was loaded with is gone, no regular file, or
  // emptied since; a folder that was loaded without a file has no messages, unless its directory
  // could not be listed: it fails with the reason the load met. The file is opened here, through the
  // store's chosen folder: one that became a link out of it since the load is named and not read.
  OperationResultCode Begin() override;
  OperationResultCode QueryReservedStatus() override { return kOperationSucceeded; }
  // A new MBOXEmailAsset of the current message (units: the file bytes it spans; location: the
  // file, the message's number and the offset of its envelope line; stored date: its envelope
  // line's); without one, a result without an asset and with status kOperationFailed.
  boost::shared_ptr<IAssetQueryResult> GetCurrent() override;
  // Leaves the parse of the message already cut to the function returned.
  DeferredLoad GetCurrentDeferred() override;
  void Increment() override;
  bool HasCurrent() override { return hasCurrent_; }
  // The folder's unit count: the file's size in bytes.
  OperationResultCode GetUnitCount(uint64_t& count) override;
  AssetInfo GetCurrentAssetInfo() override;

  // The current message's bytes; empty for a large message.
  const std::vector<unsigned char>& CurrentMessage() const { return *message_; }
  // Whether the current message is large: read from the file, not held.
  bool CurrentMessageIsLarge() const { return large_; }
  // Whether the current message's ">From " lines are mbox quoting (false: its writer quoted
  // nothing, and they are its own text).
  bool CurrentMessageIsQuoted() const { return quoted_; }
  // Where the current message stands: the file, the message's number and the offset of its
  // envelope line, as its query result gives it.
  std::wstring CurrentLocation() const;

 private:
  // One line of the file as the walk read it.
  struct Line {
    uint64_t start = 0;  // file offset of its first byte
    uint64_t end = 0;    // file offset after its line end
    bool terminated = false;
    size_t length = 0;  // its bytes, without the line end
    size_t at = 0;      // where its bytes begin in the held message
    // Its first bytes, as many as the walk looks at (all of a carried line): none of a line that
    // begins with neither ">" nor "F" outside a header block.
    std::string head;
    // Padding stands before it.
    bool afterPadding = false;
  };
  // What the walk knows of the message being cut.
  struct MessageState {
    bool previousEmpty = false;  // the line before is empty, or the message begins the file
    bool inHeaders = true;
    bool hasText = false;
    bool unquotedFrom = false;  // a "From " line of its own text stands unquoted
    std::optional<uint64_t> contentLength;
    std::optional<uint64_t> end;  // where a consistent Content-Length ends it
  };

  // Opens the file and takes its first line; false when the file has no line to give.
  bool Start();
  // Takes the next line: the one carried over from the last cut, or the file's next. Its bytes are
  // added to the held message, and a line end after them when it had one. False at the end.
  // `whole` keeps all of a line's bytes in `head` (up to a bound) while the message is large;
  // `headers` says that the line may be one of the message's header block.
  bool TakeLine(Line& line, bool whole, bool headers);
  // Stops holding the message being cut: from now on it is large, read from the file. `open` is a
  // line being read, which keeps its first `keep` bytes as a large message's lines do.
  void TurnLarge(Line* open, size_t keep);
  // Passes over the run of NUL bytes the reader stands at. Padding (IsPadding) is counted for the
  // log and answers 0; any other run answers its length, for the caller to take as text.
  uint64_t PassZeroRun();
  // Notes what a line of the message tells: quoting, the end of the header block, the
  // Content-Length; turns the message large when it has grown too large to hold.
  void NoteLine(const Line& line, MessageState& state);
  // The offset of the envelope line that a Content-Length of `end` leaves the message before (or
  // the file's size, when it ends the file); empty when the count does not fit the file.
  std::optional<uint64_t> ContentLengthEnd(uint64_t end);
  // Reports how far the walk of a large message has come, at most once per ItemProgress step.
  void ReportWalked(uint64_t at);
  // At the walk's end: names the padding left out, once; when the file changed while it was walked, logs it and makes
  // the skipped item that stands for what the file no longer holds the current one. Once per walk.
  void NoteEnd();
  // The size of the open file now; 0 when it cannot be had.
  uint64_t FileBytesNow() const;

  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  boost::shared_ptr<ZentrelCommon::ILogger> logger_;
  boost::shared_ptr<MBOXAssetFolder> folder_;
  // The file, opened by Begin; and its data as Begin measured it, until Start takes it to read.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> file_;
  boost::shared_ptr<ZTFileData> fileData_;
  std::unique_ptr<ZTLineReader> reader_;
  // A second handle on the file, to look ahead where a Content-Length ends a message.
  boost::shared_ptr<ZTFileData> probe_;
  bool started_ = false;
  // A line read already that opens the next message: the first line of the file when it is no
  // envelope line, the header line after an envelope line.
  std::optional<Line> carried_;
  // Shared with the assets made of the message; the next message is cut into a new vector when
  // an asset still holds this one.
  boost::shared_ptr<std::vector<unsigned char>> message_ = boost::make_shared<std::vector<unsigned char>>();
  // The file offset where the bytes of the next message begin, and the current message's units.
  uint64_t messageStart_ = 0;
  int64_t messageUnits_ = 0;
  // The current message's number in the file (from 1) and the file offset of its envelope line
  // (of its first line when it has none), and that of the envelope line that ended it.
  uint64_t messageNumber_ = 0;
  uint64_t messageOffset_ = 0;
  uint64_t nextMessageOffset_ = 0;
  // Where the current message's bytes begin in the file, and the file offsets of the quoting ">"
  // of its quoted "From " lines (noted from the start, for a message that turns out large).
  uint64_t contentStart_ = 0;
  std::vector<uint64_t> quotedOffsets_;
  // The date of the envelope line that opened the current message (EnvelopeLineDate), and of the
  // one that ended it: when the message was stored, for a message without a date of its own.
  std::optional<time_t> envelopeDate_;
  std::optional<time_t> nextEnvelopeDate_;
  bool quoted_ = true;
  // The current message is large: its bytes are [contentStart_, contentEnd_) of the file. A
  // message grows large past largeBytes_ (LargePartBytes() when it was begun).
  bool large_ = false;
  size_t largeBytes_ = 0;
  uint64_t contentEnd_ = 0;
  // The file's size when Begin opened it, and the offset at which the walk of a large message
  // next reports how far it has come (ItemProgress).
  uint64_t fileBytes_ = 0;
  uint64_t reportAt_ = 0;
  // The size the walk is to reach: the larger of the file's size at the load and at Begin, and
  // whether it is the load's (the file shrank before the walk began). The file's size at Begin
  // alone when another file stands in place of the one the load measured.
  uint64_t expectedBytes_ = 0;
  bool expectedAtLoad_ = false;
  // Begin opened another file than the one the load measured: the walk's first item is a skipped
  // one that stands for the file the load measured, `replacedBytes_` long.
  bool replacedPending_ = false;
  uint64_t replacedBytes_ = 0;
  // The runs of padding passed over, their bytes and where the first began; where the last began
  // and ended, and whether it ended the line before the next one read.
  uint64_t paddingRuns_ = 0;
  uint64_t paddingBytes_ = 0;
  uint64_t firstPaddingAt_ = 0;
  uint64_t paddingStart_ = 0;
  uint64_t paddingEnd_ = 0;
  bool paddingBefore_ = false;
  // The current message ends where the file ended before expectedBytes_: its bytes end early.
  bool cut_ = false;
  // A large message was handed out: it is read from the file after the walk has passed it.
  bool readFromFile_ = false;
  // The current item is the skipped one that stands for what the changed file no longer holds.
  bool restLeftOut_ = false;
  bool endNoted_ = false;
  bool hasCurrent_ = false;
  bool begun_ = false;
  bool atEnd_ = false;
};

}  // namespace ZentrelMIMEEngineCommon
