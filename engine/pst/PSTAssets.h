// The items of a PST or OST file read as a source: one asset class per kind of item (mail,
// contacts, calendar events, tasks, sticky notes, journal entries, and anything else), each over a
// share of its message and a weak reference to its store. Each answers its interface from the
// message's properties, writes itself out as text through the PST export converters (MIME, mbox,
// iCalendar, vCard, note text) and copies itself into an output PST message property by property.
//
// The source file is read under its store's read lock (PSTAssetStore::GetReadLock), which every
// operation here takes, so that an item may be loaded on one thread and written out on another
// while the iterator reads the next ones. The lock is shared with the assets, which keep it after
// the store is gone; the operations that need the store itself (the text conversions and the
// copy) then fail.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/framework/TypedAssetBases.h"
#include "engine/mime/EmailAssetBase.h"
#include "pst/messaging/message.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/pst.h"

namespace ZentrelMIMEEngineCommon {

class PSTAssetStore;

// What every PST asset holds: its message and its store, and the operations they share.
class PSTItemSource {
 public:
  PSTItemSource(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  // Lets the message go under the read lock: an item may be released on another thread than the
  // one that reads the file on.
  ~PSTItemSource();
  PSTItemSource(const PSTItemSource&) = delete;
  PSTItemSource& operator=(const PSTItemSource&) = delete;

  // The source file's read lock, for the length of a read.
  boost::unique_lock<boost::recursive_mutex> Lock() const;
  // The store; empty when it is gone.
  boost::shared_ptr<PSTAssetStore> Store() const { return store_.lock(); }
  const boost::shared_ptr<pstcore::message>& Message() const { return message_; }
  // PidTagMessageSize, taken as signed and widened; 0 when absent or unreadable. Read when the item
  // is made.
  uint64_t Size() const { return size_; }
  // Copies the message into `target` of `targetFile`: 0 when copied, 2 (logged) when the store is
  // gone. The errors of either file (pstcore::database_corrupt and the others IAssetStore.h names,
  // std::bad_alloc among them) pass to the caller, the output folder's ImportAsset, which fails the
  // item with their text.
  // A message read ahead by Prepare is written without reading the source file, and without its
  // read lock.
  OperationResultCode CopyTo(pstcore::pst* targetFile, const boost::shared_ptr<pstcore::message>& target,
                             const boost::shared_ptr<ZentrelCommon::ILogger>& logger) const;
  // Reads the message for CopyTo ahead, under the read lock, so that the thread that writes the copy
  // does not read the source; the bytes kept. A message of more than kPreparedBytes, or one that
  // only a copy from the file takes over (pstcore::ReadPSTMessage), is left to CopyTo, as is one
  // whose reading fails (CopyTo meets the failure again and reports it).
  uint64_t Prepare();

  static constexpr uint64_t kPreparedBytes = 4 * 1024 * 1024;

 private:
  boost::weak_ptr<PSTAssetStore> store_;
  boost::shared_ptr<boost::recursive_mutex> readLock_;
  boost::shared_ptr<pstcore::message> message_;
  uint64_t size_ = 0;
  // What Prepare read, and the source file it read it from (kept open for the name map the copy
  // consults).
  std::unique_ptr<pstcore::copied_message> prepared_;
  boost::shared_ptr<pstcore::pst> preparedFrom_;
};

// An asset that is a message of a PST or OST file. Its conversion into a PST message copies the
// source message whole: the message it is given is made without the values every new message
// gets (pstcore::CreateUnstampedPSTMessage), as the copy writes those of its source.
class PSTMessageCopy {
 public:
  virtual ~PSTMessageCopy() = default;
};

class PSTEmailAsset : public EmailAssetBase, public PSTMessageCopy {
 public:
  // Reads the name ("From : <sender>\r\nDate : <submit time>\r\nSubject : <subject>") and the
  // Message-ID. Throws the PST library's errors of a damaged property.
  PSTEmailAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);

  // From and Sender from the representing and sender properties, Reply-To from the reply
  // recipient entries, To, Cc and Bcc from the recipient table, in that order.
  std::vector<std::pair<AddressKind, std::wstring>> GetAddresses(const std::set<AddressKind>& kinds) override;
  // The subject without a leading prefix marker (U+0001 and the character after it).
  std::wstring GetSubject() override;
  // The submit time, else the last modification, else the delivery time; 0 without any.
  int64_t GetSentDate() override;
  // The delivery time, else the submit time, else the last modification; 0 without any.
  int64_t GetReceivedDate() override;
  // The file names of the attachments (the last path component where only a path is stored) and
  // the subjects of attached messages; empty names are left out.
  std::vector<std::wstring> GetAttachmentNames() override;
  // The message as one mbox entry (LF line ends, a "From - " envelope line). 0 when written, also
  // when a part of it had to be left out (which the converter logs); 2 for no message.
  OperationResultCode WriteMBOXEntry(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                     const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // The message as MIME text with CR LF line ends, written to `out` in one write once whole. 0
  // when written (also with parts left out, which the converter logs); 2, writing nothing, when
  // it cannot be converted or the store is gone.
  OperationResultCode WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                                const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  uint64_t GetSize() override;
  // Reads the item for its copy into PST ahead (PSTItemSource::Prepare).
  uint64_t PrepareForConversion() override;

  // The source message, for readers that take its values themselves; read it under the store's
  // read lock.
  const boost::shared_ptr<pstcore::message>& GetPSTMessage() const { return source_.Message(); }

 private:
  PSTItemSource source_;
};

class PSTContactAsset : public ContactAssetBase, public PSTMessageCopy {
 public:
  PSTContactAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  // The contact as a vCard 3.0 card; the converter's result.
  OperationResultCode WriteVCard(std::ostream& out, int32_t reserved,
                                 const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // 2: no PST item renders XML.
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  uint64_t GetSize() override;
  // Reads the item for its copy into PST ahead (PSTItemSource::Prepare).
  uint64_t PrepareForConversion() override;

 private:
  PSTItemSource source_;
};

class PSTCalendarAsset : public CalendarAssetBase, public PSTMessageCopy {
 public:
  PSTCalendarAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  // The event's iCalendar blocks; the converter's result. `converterArgument` is not read.
  OperationResultCode WriteICS(std::ostream& out, const boost::shared_ptr<void>& converterArgument, int32_t reserved,
                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  uint64_t GetSize() override;
  // Reads the item for its copy into PST ahead (PSTItemSource::Prepare).
  uint64_t PrepareForConversion() override;

 private:
  PSTItemSource source_;
};

class PSTTaskAsset : public TaskAssetBase, public PSTMessageCopy {
 public:
  // The start time is the file's PidLidCommonStart; a file whose map lacks it gives no start.
  PSTTaskAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  // The task as a VTODO block (PSTAppointmentToICSConverter::ConvertTask).
  OperationResultCode WriteICS(std::ostream& out, const boost::shared_ptr<void>& converterArgument, int32_t reserved,
                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  uint64_t GetSize() override;
  // Reads the item for its copy into PST ahead (PSTItemSource::Prepare).
  uint64_t PrepareForConversion() override;

 private:
  PSTItemSource source_;
};

class PSTNoteAsset : public NoteAssetBase, public PSTMessageCopy {
 public:
  PSTNoteAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  // The note's text in UTF-8; the converter's result.
  OperationResultCode WriteText(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  uint64_t GetSize() override;
  // Reads the item for its copy into PST ahead (PSTItemSource::Prepare).
  uint64_t PrepareForConversion() override;

 private:
  PSTItemSource source_;
};

class PSTJournalAsset : public JournalAssetBase, public PSTMessageCopy {
 public:
  // The log type text is the file's PidLidLogTypeDesc; a file whose map lacks it gives none.
  PSTJournalAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  OperationResultCode ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  uint64_t GetSize() override;
  // Reads the item for its copy into PST ahead (PSTItemSource::Prepare).
  uint64_t PrepareForConversion() override;

 private:
  PSTItemSource source_;
};

// An item of no kind the engine knows (asset type 8): it can only be copied into a PST message.
class GenericPSTAsset : public virtual IAsset, public PSTMessageCopy {
 public:
  GenericPSTAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  std::wstring GetName() override { return name_; }
  std::wstring GetDescription() override { return description_; }
  AssetType GetAssetType() const override { return kAssetOtherPSTItem; }
  OperationResultCode ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                   const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger);
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  uint64_t GetSize() override;
  // Reads the item for its copy into PST ahead (PSTItemSource::Prepare).
  uint64_t PrepareForConversion() override;

 private:
  PSTItemSource source_;
  std::wstring name_;
  std::wstring description_;
};

}  // namespace ZentrelMIMEEngineCommon
