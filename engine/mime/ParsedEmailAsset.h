// What the e-mail assets that carry a parsed GMime message have in common: the message, parsed
// once at construction, and the queries, the summary and the PST conversion over it. The derived
// class holds the bytes and writes them out.
#pragma once

#include <gmime/gmime.h>

#include <ctime>
#include <memory>
#include <string>

#include "Common/CommonLib/PathAccess.h"
#include "engine/mime/EmailAssetBase.h"
#include "engine/mime/GMimeHandle.h"
#include "engine/mime/MessageStates.h"
#include "engine/mime/NotedFileReads.h"
#include "engine/mime/PreparedMessage.h"

namespace ZentrelMIMEEngineCommon {

class ParsedEmailAsset : public EmailAssetBase {
 public:
  // Each address of the asked kinds as GMime writes it (a group as one entry), by kind in
  // ascending order and in header order within a kind; kinds outside From to Reply-To are skipped.
  std::vector<std::pair<AddressKind, std::wstring>> GetAddresses(const std::set<AddressKind>& kinds) override;
  std::wstring GetSubject() override;
  // The Date header, else the first Received header's date, else 0.
  int64_t GetSentDate() override;
  int64_t GetReceivedDate() override;
  // The file names of the attachments, then of the inline parts, then the subjects of the embedded
  // messages with ".eml"; parts without a name contribute nothing.
  std::vector<std::wstring> GetAttachmentNames() override;
  // Writes the message into `target`, a new message of `store`, with the MIME-to-PST converter and
  // answers its result; kOperationFailed when there is no message. What the parse mended where text
  // would have been lost is written to the log file, one "[Warning]" line each. What is not
  // converted as it stands (PreparedMessage::losses) is answered as parts left out, which the
  // export names with the item, so that it ends with warnings. Errors of the PST layers pass to the
  // caller as exceptions, and so does ItemStopped: the data of large attachments looks at
  // `cancelable` as it is written.
  ItemResult ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                          const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;

  // Reads everything the conversion writes from the message now (PrepareMessage: headers,
  // recipients, bodies, decoded attachments, embedded messages), so that the conversion that
  // follows only writes; answers the bytes of the bodies and attachments kept. The next
  // ConvertToPST takes what was kept, once; until then, a second call only answers its bytes.
  uint64_t PrepareForConversion() override;

  // The parsed message; null when GMime built none.
  GMimeMessage* Message() const { return mimeMessage.get(); }

  // What the message's source says of its states (a summary row, a property list, an index), put
  // over what its headers say when it is converted; its tags are named by `names` (TagNames's
  // defaults when empty). Set before the conversion is prepared.
  void SetSourceStates(MessageStates states, boost::shared_ptr<const TagNames> names = nullptr) {
    sourceStates_ = std::move(states);
    tagNames_ = std::move(names);
  }
  const MessageStates& SourceStates() const { return sourceStates_; }

  // The message reads its parts from `file` (named `path`) as it is converted, up to its byte
  // `end`, through a data object that notes its reads in `reads` (NotedFileReads; none when what
  // was read of the file is held in memory). Once converted, a read that came back short of `end`,
  // or a file found holding fewer bytes than `end` before the reads went that far, means the
  // message went out as far as the file then went: the conversion then marks the asset incomplete
  // and logs the file as cut. A file cut after every byte of the message was read loses nothing.
  void ReadsPartsFrom(std::shared_ptr<const ZTFileSystem::OpenDescriptor> file, uint64_t end, std::string path,
                      std::shared_ptr<const FileReads> reads) {
    partsFile_ = std::move(file);
    partsEnd_ = end;
    partsPath_ = std::move(path);
    partsReads_ = std::move(reads);
  }

 protected:
  ParsedEmailAsset() = default;

  // Parses the bytes of `data` into the message member; it stays empty when GMime builds none.
  void Parse(const boost::shared_ptr<ZTLockable>& data);
  // Sets the id member to the Message-ID and the name member to the summary ("From : ", the
  // sender, CR LF, "Date : ", the sent date in the local zone, CR LF, "Subject : ", the subject).
  // Returns the sent date the summary shows (0 without one).
  time_t BuildSummary();

  GObjectHandle<GMimeMessage> mimeMessage;

 private:
  void ApplyStates(PreparedMessage& prepared) const;
  // Marks the asset incomplete, with a line in the log, when the message's bytes in the file of
  // ReadsPartsFrom were not all read (ReadsPartsFrom).
  void NoteFileCutSinceRead(const boost::shared_ptr<ZentrelCommon::ILogger>& logger);

  // The states and tag names of SetSourceStates.
  MessageStates sourceStates_;
  boost::shared_ptr<const TagNames> tagNames_;
  // What PrepareForConversion read, until the conversion takes it.
  std::unique_ptr<PreparedMessage> prepared_;
  // What the last conversion took; it goes with the asset.
  std::unique_ptr<PreparedMessage> written_;
  // The file of ReadsPartsFrom, and the byte the message runs to in it.
  std::shared_ptr<const ZTFileSystem::OpenDescriptor> partsFile_;
  uint64_t partsEnd_ = 0;
  std::string partsPath_;
  std::shared_ptr<const FileReads> partsReads_;
};

}  // namespace ZentrelMIMEEngineCommon
