// An item of a store (a mail, contact, calendar event, task, note or journal entry) and the typed
// interfaces through which each kind is read and written. IAsset is a virtual base of every typed
// interface, so an asset has one flag word and one set of IAsset operations whichever view holds it.
//
// Each typed interface answers its own fixed asset type. The writers take the cancelable and the
// logger that the importing folder received; both may be empty. Each answers an ItemResult: its
// OperationResultCode, why the item was not written, and each part of an item written without
// it. An exception of a conversion fails that item only (see IAssetStore.h for the exceptions
// that may cross these interfaces).
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/ZTData.h"
#include "engine/framework/AssetTypes.h"
#include "engine/framework/ExternalTypes.h"
#include "engine/framework/ItemResult.h"

namespace ZentrelMIMEEngineCommon {

class IAsset {
 public:
  virtual ~IAsset() = default;

  virtual std::wstring GetName() = 0;
  // A short description for logs and progress.
  virtual std::wstring GetDescription() = 0;
  virtual AssetType GetAssetType() const = 0;
  // The flag word set when the asset was made (or by its conversion: AddAssetFlags); the same for
  // every asset class.
  AssetFlags GetAssetFlags() const { return flags_; }
  // The item's size in bytes as its source knows it.
  virtual uint64_t GetSize() = 0;
  // Does ahead, possibly on another thread than the one that converts the item later, work that
  // its conversion would otherwise do itself, and answers the bytes that work keeps with the
  // asset. The conversion gives the same result either way. Nothing by default.
  virtual uint64_t PrepareForConversion() { return 0; }
  // Writes the item as XML; no item class of this system supports it.
  virtual OperationResultCode ConvertToXML(std::ostream& out,
                                           const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                           const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;

 protected:
  // As a virtual base, IAsset is constructed by the most derived class, which passes the flags.
  explicit IAsset(AssetFlags flags = 0) : flags_(flags) {}
  // Adds flags the item is found to deserve once made: a conversion that writes the item
  // incomplete marks it so (kAssetFlagIncomplete) before it returns, on the thread that reads the
  // flags next.
  void AddAssetFlags(AssetFlags flags) { flags_ |= flags; }

 private:
  AssetFlags flags_;
};

// The address fields of a mail.
enum AddressKind : int32_t {
  kAddressFrom = 0,
  kAddressSender = 1,
  kAddressTo = 2,
  kAddressCc = 3,
  kAddressBcc = 4,
  kAddressReplyTo = 5,
};

class IEmailAsset : public virtual IAsset {
 public:
  AssetType GetAssetType() const override { return kAssetEmail; }
  // The message's Message-ID; empty when it has none.
  virtual std::string GetID() = 0;
  // Every address of the asked kinds, each with its kind.
  virtual std::vector<std::pair<AddressKind, std::wstring>> GetAddresses(const std::set<AddressKind>& kinds) = 0;
  virtual std::wstring GetSubject() = 0;
  // Seconds since 1970; 0 when the message has none.
  virtual int64_t GetSentDate() = 0;
  virtual int64_t GetReceivedDate() = 0;
  virtual std::vector<std::wstring> GetAttachmentNames() = 0;
  // Writes the message as one mbox entry, envelope line included.
  virtual ItemResult WriteMBOXEntry(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  // Writes the message as MIME text.
  virtual ItemResult WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  // Writes the item into `target`, a new message of the output file `store`; the caller keeps
  // `store` alive for the call. kOperationBusy asks the caller to try again. A writer that looks at
  // `cancelable` in the middle of the item throws ItemStopped (ItemStop.h) when the stop was asked.
  virtual ItemResult ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
};

class IContactAsset : public virtual IAsset {
 public:
  AssetType GetAssetType() const override { return kAssetContact; }
  virtual std::string GetID() = 0;
  // Writes the contact as a vCard. `reserved` is not read by any class of this system.
  virtual ItemResult WriteVCard(std::ostream& out, int32_t reserved,
                                const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  virtual ItemResult ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
};

class ICalendarEventAsset : public virtual IAsset {
 public:
  AssetType GetAssetType() const override { return kAssetCalendarEvent; }
  virtual std::string GetID() = 0;
  // Writes the event as iCalendar text. `converterArgument` is handed to the converter unchanged;
  // `reserved` is not read by any class of this system.
  virtual ItemResult WriteICS(std::ostream& out, const boost::shared_ptr<void>& converterArgument, int32_t reserved,
                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  virtual ItemResult ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
};

class ITaskAsset : public virtual IAsset {
 public:
  AssetType GetAssetType() const override { return kAssetTask; }
  // As ICalendarEventAsset::WriteICS.
  virtual ItemResult WriteICS(std::ostream& out, const boost::shared_ptr<void>& converterArgument, int32_t reserved,
                              const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  virtual ItemResult ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
};

class INoteAsset : public virtual IAsset {
 public:
  AssetType GetAssetType() const override { return kAssetNote; }
  // Writes the note as plain UTF-8 text.
  virtual ItemResult WriteText(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                               const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
  virtual ItemResult ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
};

class IJournalAsset : public virtual IAsset {
 public:
  AssetType GetAssetType() const override { return kAssetJournalEntry; }
  virtual ItemResult ConvertToPST(pstcore::pst* store, const boost::shared_ptr<pstcore::message>& target,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) = 0;
};

}  // namespace ZentrelMIMEEngineCommon
