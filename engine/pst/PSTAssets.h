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
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/OutputNames.h"
#include "engine/framework/TypedAssetBases.h"
#include "engine/mime/EmailAssetBase.h"
#include "pst/messaging/message.h"
#include "pst/messaging/message_copy.h"
#include "pst/messaging/pst.h"

namespace ZentrelMIMEEngineCommon {

class PSTAssetStore;

// Calls `visit` with the node and every node below it, each once; each subnode tree is walked once
// (a tree that names itself below itself ends there). Errors of reading the trees and of `visit`
// pass.
void VisitMessageNodes(const pstcore::node& top, const std::function<void(pstcore::node_impl&)>& visit);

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
  // Whether every block of the message can be read: its data and that of every node below it.
  // The conversions to text read a message property by property and leave out what they cannot
  // read; one whose blocks cannot all be read fails instead, rather than be written as if it were
  // whole: kOperationSucceeded, or a failure whose reason names the message and why (also a line
  // for `logger`, file). Called under the read lock.
  ItemResult Readable(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) const;
  // The store; empty when it is gone.
  boost::shared_ptr<PSTAssetStore> Store() const { return store_.lock(); }
  const boost::shared_ptr<pstcore::message>& Message() const { return message_; }
  // The node id of the message in its file.
  pstcore::node_id SourceNode() const { return message_->get_id(); }
  // The record key of the message's file (PSTAssetStore::GetRecordKey); empty when the store is
  // gone or its file has none.
  std::vector<uint8_t> SourceRecordKey() const;
  // PidTagMessageSize, taken as signed and widened; 0 when absent or unreadable. Read when the item
  // is made.
  uint64_t Size() const { return size_; }
  // Copies the message into `target` of `targetFile`: written when copied, a failure (logged) when
  // the store is gone. The errors of either file (pstcore::database_corrupt and the others
  // IAssetStore.h names, std::bad_alloc among them; a part of the message that cannot be read
  // among them, so that no message is copied as if it were whole) pass to the caller, the output
  // folder's ImportAsset, which fails the item with their text.
  // A message read ahead by Prepare is written without reading the source file, and without its
  // read lock. Any other looks at `cancelable` (when given) as its data passes, and throws
  // ItemStopped (ItemStop.h) when the stop was asked.
  ItemResult CopyTo(pstcore::pst* targetFile, const boost::shared_ptr<pstcore::message>& target,
                    ZentrelCommon::ICancelable* cancelable,
                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) const;
  // Reads the message for CopyTo ahead, under the read lock, so that the thread that writes the copy
  // does not read the source; the bytes kept. A message of more than kPreparedBytes, or one that
  // only a copy from the file takes over (pstcore::ReadPSTMessage), is left to CopyTo, as is one
  // whose reading fails (CopyTo meets the failure again and reports it).
  uint64_t Prepare();

  static constexpr uint64_t kPreparedBytes = 4 * 1024 * 1024;

  // The message is made over its own property context alone: its subnode tree (its recipients,
  // attachments and large values) is message `owner`'s (PSTAssetStore::TakeSubnodeTree). Its copy
  // then takes what the property context holds and names the rest as left out; it is not read
  // ahead.
  void LeaveOutSubnodeTreeOf(pstcore::node_id owner) { subnodeTreeOwner_ = owner; }

 private:
  boost::weak_ptr<PSTAssetStore> store_;
  boost::shared_ptr<boost::recursive_mutex> readLock_;
  boost::shared_ptr<pstcore::message> message_;
  uint64_t size_ = 0;
  // The message whose subnode tree this one names as its own, when it is another's.
  pstcore::node_id subnodeTreeOwner_ = 0;
  // What Prepare read, and the source file it read it from (kept open for the name map the copy
  // consults).
  std::unique_ptr<pstcore::copied_message> prepared_;
  boost::shared_ptr<pstcore::pst> preparedFrom_;
};

// An asset that is a message of a PST or OST file. Its conversion into a PST message copies the
// source message whole: the message it is given is made without the values every new message
// gets (pstcore::CreateUnstampedPSTMessage), as the copy writes those of its source. An item with
// kAssetFlagAssociated is one of its folder's associated messages, and is copied as one.
class PSTMessageCopy {
 public:
  virtual ~PSTMessageCopy() = default;
  // The source message and its store; none for a copy that has none to tell.
  virtual const PSTItemSource* ItemSource() const { return nullptr; }
  // The message was made without its subnode tree, which is message `owner`'s
  // (PSTItemSource::LeaveOutSubnodeTreeOf): the item is marked incomplete (kAssetFlagIncomplete).
  // Nothing for a copy without a source message.
  virtual void LeaveOutSubnodeTreeOf(pstcore::node_id) {}
};

// The base of an item of no kind the engine knows (asset type 8): it can only be copied into a
// PST message.
class OtherPSTItemBase : public virtual IAsset {
 public:
  std::wstring GetName() override { return name; }
  std::wstring GetDescription() override { return description; }
  AssetType GetAssetType() const override { return kAssetOtherPSTItem; }
  virtual ItemResult ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;

 protected:
  std::wstring name;
  std::wstring description;
};

// What the asset of every kind of PST item does alike, over the base of its kind: it holds its
// message (PSTItemSource), copies itself into a PST message, answers its size, reads itself ahead
// for that copy, and renders no XML.
template <class KindBase>
class PSTItemAsset : public KindBase, public PSTMessageCopy {
 public:
  // Copies the message into `target` (PSTItemSource::CopyTo).
  ItemResult ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                          const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override {
    return source_.CopyTo(store, target, cancelable.get(), logger);
  }
  // 2: no PST item renders XML.
  OperationResultCode ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return kOperationFailed;
  }
  uint64_t GetSize() override { return source_.Size(); }
  // Reads the item for its copy into PST ahead (PSTItemSource::Prepare).
  uint64_t PrepareForConversion() override { return source_.Prepare(); }
  const PSTItemSource* ItemSource() const override { return &source_; }
  void LeaveOutSubnodeTreeOf(pstcore::node_id owner) override {
    source_.LeaveOutSubnodeTreeOf(owner);
    this->AddAssetFlags(kAssetFlagIncomplete);
  }
  // The description DescribeAs named, made when first asked for; without one, the kind's own.
  std::wstring GetDescription() override {
    if (describeFrom_) {
      this->description = ZTFileSystem::MakeDatedAsciiName(describeFrom_->first, describeFrom_->second);
      describeFrom_.reset();
    }
    return KindBase::GetDescription();
  }

 protected:
  PSTItemAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message)
      : source_(store, message) {}

  // The description is the ASCII file-name form of `text` dated `time` (MakeDatedAsciiName), made
  // on first use: its transliterator costs more to set up than a small file takes to copy, and a
  // copy into a PST file never asks for it.
  void DescribeAs(std::wstring text, int64_t time) { describeFrom_.emplace(std::move(text), time); }

  PSTItemSource source_;

 private:
  std::optional<std::pair<std::wstring, int64_t>> describeFrom_;
};

class PSTEmailAsset : public PSTItemAsset<EmailAssetBase> {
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
  // The message as one mbox entry (LF line ends, a "From - " envelope line): written, whole or
  // with the parts the converter had to leave out named; a failure, with its reason, when it
  // cannot be converted (Readable) or the store is gone.
  ItemResult WriteMBOXEntry(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                            const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // The message as MIME text with CR LF line ends, written to `out` in one write once whole: as
  // WriteMBOXEntry answers; nothing is written when it fails.
  ItemResult WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
  // A mail answers as every mail does: it throws std::runtime_error.
  OperationResultCode ConvertToXML(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override {
    return EmailAssetBase::ConvertToXML(out, cancelable, logger);
  }

  // The source message, for readers that take its values themselves; read it under the store's
  // read lock.
  const boost::shared_ptr<pstcore::message>& GetPSTMessage() const { return source_.Message(); }
};

class PSTContactAsset : public PSTItemAsset<ContactAssetBase> {
 public:
  PSTContactAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  // The contact as a vCard 3.0 card: written, with what the converter left out named
  // (PSTContactToVCFConverter::LeftOut); a failure as WriteMBOXEntry.
  ItemResult WriteVCard(std::ostream& out, int32_t reserved,
                        const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                        const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
};

class PSTCalendarAsset : public PSTItemAsset<CalendarAssetBase> {
 public:
  PSTCalendarAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  // The event's iCalendar blocks: written, with what the converter left out named
  // (PSTAppointmentToICSConverter::LeftOut); a failure as WriteMBOXEntry. `converterArgument` is
  // not read.
  ItemResult WriteICS(std::ostream& out, const boost::shared_ptr<void>& converterArgument, int32_t reserved,
                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
};

class PSTTaskAsset : public PSTItemAsset<TaskAssetBase> {
 public:
  // The start time is the file's PidLidCommonStart; a file whose map lacks it gives no start.
  PSTTaskAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  // The task as a VTODO block (PSTAppointmentToICSConverter::ConvertTask), answered as WriteICS of
  // an event.
  ItemResult WriteICS(std::ostream& out, const boost::shared_ptr<void>& converterArgument, int32_t reserved,
                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
};

class PSTNoteAsset : public PSTItemAsset<NoteAssetBase> {
 public:
  PSTNoteAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
  // The note's text in UTF-8: written, or a failure as WriteMBOXEntry.
  ItemResult WriteText(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override;
};

class PSTJournalAsset : public PSTItemAsset<JournalAssetBase> {
 public:
  // The log type text is the file's PidLidLogTypeDesc; a file whose map lacks it gives none.
  PSTJournalAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
};

// An item of no kind the engine knows (asset type 8): it can only be copied into a PST message.
class GenericPSTAsset : public PSTItemAsset<OtherPSTItemBase> {
 public:
  GenericPSTAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
};

// One of a folder's associated messages (a view, a rule, a form, a setting: what a mail client
// keeps beside the folder's items): an item of no kind with kAssetFlagAssociated, named
// "Associated item\r\nClass : <class>", copied as an associated message.
class PSTAssociatedAsset : public GenericPSTAsset {
 public:
  PSTAssociatedAsset(const boost::weak_ptr<PSTAssetStore>& store, const boost::shared_ptr<pstcore::message>& message);
};

}  // namespace ZentrelMIMEEngineCommon
