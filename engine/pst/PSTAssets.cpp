/*
 * Turns the items of a PST file into assets: builds their display names from message properties,
 * lists addresses and attachment names, and writes them as MIME, MBOX entries, vCard, iCalendar or
 * text. An item reaches its message and store through a PSTItemSource, whose recursive read lock
 * guards reads through the store's shared database. The source holds its store weakly, so the
 * write methods look the store up again and fail once it is gone. Conversions first read the
 * message through, so that damage shows before output starts. Copying into another PST can be
 * split: Prepare reads ahead, CopyTo then writes without the read lock.
 */
#include "engine/pst/PSTAssets.h"

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/converters/PSTAppointmentToICSConverter.h"
#include "engine/converters/PSTContactToVCFConverter.h"
#include "engine/converters/PSTMessageToMIMEConverter.h"
#include "engine/converters/PSTMessageToNoteConverter.h"
#include "engine/framework/ItemStop.h"
#include "engine/mime/OneOffEntryId.h"
#include "engine/pst/PSTAssetStore.h"
#include "pst/messaging/message_copy.h"
#include "pst/ndb/exceptions.h"
#include "pst/ndb/node.h"
#include "pst/ndb/subnode_block.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using pstcore::const_property_object;
using pstcore::prop_tag;

// A tag carries the property id in its upper 16 bits and the value type in its lower 16:
// 0x0037001F is property 0x0037 of type 0x001F, a Unicode string. The other types used here are
// 0x0040 for a time, 0x0003 for a 32-bit integer and 0x0102 for binary.
constexpr prop_tag kSubject = 0x0037001F;               // PidTagSubject
constexpr prop_tag kClientSubmitTime = 0x00390040;      // PidTagClientSubmitTime
constexpr prop_tag kSentRepresentingName = 0x0042001F;  // PidTagSentRepresentingName
// One binary value that packs a list of entry ids; GetAddresses takes it apart with
// ReadFlatEntryList.
constexpr prop_tag kReplyRecipientEntries = 0x004F0102;
constexpr prop_tag kStartDate = 0x00600040;                // PidTagStartDate
constexpr prop_tag kSentRepresentingAddress = 0x0065001F;  // PidTagSentRepresentingEmailAddress
constexpr prop_tag kSenderName = 0x0C1A001F;               // PidTagSenderName
constexpr prop_tag kSenderAddress = 0x0C1F001F;            // PidTagSenderEmailAddress
constexpr prop_tag kRecipientType = 0x0C150003;            // PidTagRecipientType
constexpr prop_tag kMessageDeliveryTime = 0x0E060040;      // PidTagMessageDeliveryTime
constexpr prop_tag kMessageSize = 0x0E080003;              // PidTagMessageSize
constexpr prop_tag kInternetMessageId = 0x1035001F;        // PidTagInternetMessageId
constexpr prop_tag kDisplayName = 0x3001001F;              // PidTagDisplayName
constexpr prop_tag kAddressType = 0x3002001F;              // PidTagAddressType
constexpr prop_tag kEmailAddress = 0x3003001F;             // PidTagEmailAddress
constexpr prop_tag kLastModificationTime = 0x30080040;     // PidTagLastModificationTime
constexpr prop_tag kAttachFilename = 0x3704001F;           // PidTagAttachFilename
constexpr prop_tag kAttachMethod = 0x37050003;             // PidTagAttachMethod
constexpr prop_tag kAttachLongFilename = 0x3707001F;       // PidTagAttachLongFilename
constexpr prop_tag kAttachPathname = 0x3708001F;           // PidTagAttachPathname
constexpr prop_tag kAttachLongPathname = 0x370D001F;       // PidTagAttachLongPathname
constexpr prop_tag kSmtpAddress = 0x39FE001F;              // PidTagSmtpAddress
constexpr prop_tag kRecipientFurtherAddress = 0x403E001F;  // an address of a recipient row without PidTagSmtpAddress
constexpr uint32_t kAttachEmbeddedMessage = 5;

// PSETID_Common {00062008-0000-0000-C000-000000000046}, PidLidCommonStart.
constexpr pstcore::guid kPSETIDCommon{
    {0x08, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// A named property has no fixed tag. Set and number are the same everywhere, but the id they map
// to is particular to a file, so NamedTag must look it up in the file the message comes from.
constexpr uint32_t kLidCommonStart = 0x8516;
// PSETID_Log {0006200A-0000-0000-C000-000000000046}, PidLidLogTypeDesc.
constexpr pstcore::guid kPSETIDLog{
    {0x0A, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr uint32_t kLidLogTypeDesc = 0x8712;

bool Has(const const_property_object& object, prop_tag tag) { return object.prop_exists(tag); }

// An absent and an empty property both give an empty string; a caller that must tell them apart
// asks Has first.
std::wstring TextOf(const const_property_object& object, prop_tag tag) {
  return object.prop_exists(tag) ? const_property_object::read_prop_wstring(object, tag) : std::wstring();
}

// The display form of a time, empty when the property is absent.
std::wstring DateTextOf(const const_property_object& object, prop_tag tag) {
  if (!object.prop_exists(tag)) return std::wstring();
  const time_t time = static_cast<time_t>(const_property_object::read_prop_time_t(object, tag));
  return FormatDisplayDate(&time, nullptr, false);
}

// The first present of the times; 0 without any.
int64_t FirstTime(const const_property_object& object, std::initializer_list<prop_tag> tags) {
  // The order of the tags is the order of preference. Presence decides, not the value, so a time
  // that is present but 0 ends the search.
  for (const prop_tag tag : tags) {
    if (object.prop_exists(tag)) return const_property_object::read_prop_time_t(object, tag);
  }
  return 0;
}

// A subject without its prefix marker: U+0001 and the prefix length after it.
std::wstring WithoutPrefixMarker(std::wstring subject) {
  // Two characters go, the marker and the length: U+0001, U+0005, "RE: Plan" becomes "RE: Plan".
  // For a subject that is the marker alone, erase stops at the end of the string.
  if (!subject.empty() && subject[0] == L'\x0001') subject.erase(0, 2);
  return subject;
}

// "name <address>", or whichever of the two there is.
std::wstring NameAndAddress(const std::wstring& name, const std::wstring& address) {
  if (name.empty()) return address;
  if (address.empty()) return name;
  return name + L" <" + address + L">";
}

// The mail summary the e-mail and the generic items are named by.
std::wstring MailSummary(const const_property_object& bag) {
  std::wstring sender = TextOf(bag, kSenderName);
  const std::wstring address = TextOf(bag, kSenderAddress);
  if (!address.empty()) sender += L" <" + address + L">";
  return L"From : " + sender + L"\r\nDate : " + DateTextOf(bag, kClientSubmitTime) + L"\r\nSubject : " +
         TextOf(bag, kSubject);
}

// The tag of a numeric named property in the file of `store`, with `type`; 0 when the store is
// gone or its file's map does not hold the property. A damaged map, or anything else that goes
// wrong, is not an absence and passes.
prop_tag NamedTag(const boost::shared_ptr<PSTAssetStore>& store, const pstcore::guid& set, uint32_t lid,
                  uint16_t type) {
  // The local pointer keeps the file open for the lookup, even if the store lets go of it
  // meanwhile.
  const boost::shared_ptr<pstcore::pst> file = store ? store->GetPSTFile() : nullptr;
  if (!file) return 0;
  try {
    const pstcore::prop_id id = file->lookup_prop_id(set, lid);
    // An id of 0x8123 with type 0x0040 gives the tag 0x81230040. The result 0 is kept for "no such
    // property", so callers must test for it before they read with the tag.
    return id == 0 ? 0 : (static_cast<prop_tag>(id) << 16) | type;
  } catch (const pstcore::key_not_found<pstcore::named_prop>&) {
    return 0;
  }
}

// The Windows code page handed to the converters; 1252, Western European, stands in when the store
// knows no encoding.
uint32_t CodePageOf(const PSTAssetStore& store) {
  const boost::shared_ptr<ZentrelStringUtilities::TextEncodingInfo> encoding = store.GetStringEncoding();
  return encoding ? encoding->codePage : 1252;
}

// Written, without each of `parts`.
ItemResult WrittenWithout(const std::vector<std::wstring>& parts) {
  ItemResult written;
  for (const std::wstring& part : parts) written.AddLeftOut(part);
  return written;
}

}  // namespace

// ---- What every item shares ----

void VisitMessageNodes(const pstcore::node& top, const std::function<void(pstcore::node_impl&)>& visit) {
  // The walk keeps its own stack instead of recursing, so deeply nested messages do not use up the
  // call stack. A node is visited before its subnodes are loaded, and an exception from the
  // visitor or from loading ends the walk and reaches the caller.
  std::vector<pstcore::node> pending{top};
  // Block ids of the subnode trees already entered. In a damaged file a tree can lead back to
  // itself, and without this set the walk would not end.
  std::set<pstcore::block_id> trees;
  while (!pending.empty()) {
    // The node is taken off the stack before its subnodes are pushed: push_back may move the
    // vector's elements, so a reference to the last one would not survive the loop below.
    const pstcore::node at = std::move(pending.back());
    pending.pop_back();
    visit(*at);
    const pstcore::block_id tree = at->get_subnode_id();
    // Tree 0 means that the node has no subnodes. Two nodes that share a tree are both visited,
    // but the tree is entered just once.
    if (tree == 0 || !trees.insert(tree).second) continue;
    // The slot read on the next line is filled by this call, so the order matters.
    at->ensure_subnode_block();
    const boost::shared_ptr<pstcore::subnode_block>& root = at->subnode_block_slot();
    for (auto it = pstcore::make_btree_iterator(root, false), end = pstcore::make_btree_iterator(root, true);
         !(it == end); ++it) {
      pending.push_back(at->lookup_subnode(it.key()));
    }
  }
}

// The store is held weakly: an item does not keep its store alive. The mutex is shared instead, so
// Lock works for as long as the item exists.
PSTItemSource::PSTItemSource(const boost::weak_ptr<PSTAssetStore>& store,
                             const boost::shared_ptr<pstcore::message>& message)
    : store_(store), message_(message) {
  const boost::shared_ptr<PSTAssetStore> held = store.lock();
  // With the store already gone the item gets a mutex of its own, because Lock dereferences the
  // pointer without a check.
  readLock_ = held ? held->GetReadLock() : boost::make_shared<boost::recursive_mutex>();
  if (!message_) throw std::invalid_argument("a PST item needs its message");
  // Read once, here, where the walk that makes the item holds the read lock already: the size is
  // asked again by the thread that prepares the item, which then need not wait for the lock. A
  // size that cannot be read is 0: the item's copy meets the damage and reports it.
  const auto lock = Lock();
  try {
    pstcore::property_bag& bag = message_->get_property_bag();
    if (bag.prop_exists(kMessageSize)) {
      // The 32 bits are taken as signed and widened with their sign: 0x00000400 gives 1024, while
      // 0xFFFFFFFF gives the largest 64-bit value.
      size_ = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(bag.get_value_4(kMessageSize))));
    }
  } catch (const pstcore::pst_error&) {
    size_ = 0;
  }
}

PSTItemSource::~PSTItemSource() {
  // The references are dropped in the body, while the lock is held. Left to the member
  // destructors, they would go after the lock was released, perhaps freeing parts of the shared
  // database while another thread reads it. The lock itself ends before readLock_ is destroyed.
  const auto lock = Lock();
  message_.reset();
  preparedFrom_.reset();
}

// The record key is asked of the store at each call; once the store is gone the key is empty.
std::vector<uint8_t> PSTItemSource::SourceRecordKey() const {
  const boost::shared_ptr<PSTAssetStore> store = Store();
  return store ? store->GetRecordKey() : std::vector<uint8_t>();
}

// The mutex is recursive, so a method that holds the lock can call another that takes it again.
// The result must be kept in a variable: a discarded one unlocks at once.
boost::unique_lock<boost::recursive_mutex> PSTItemSource::Lock() const {
  return boost::unique_lock<boost::recursive_mutex>(*readLock_);
}

// Reads the data of every node the walk reaches and throws it away, just to meet damage before a
// converter has written half an item. It takes no lock, so the caller must hold the read lock. PST
// errors become a failed result and a log line; other exceptions pass through.
ItemResult PSTItemSource::Readable(const boost::shared_ptr<ZentrelCommon::ILogger>& logger) const {
  try {
    std::vector<uint8_t> buffer(64 * 1024);
    VisitMessageNodes(message_->get_node(), [&](pstcore::node_impl& at) {
      // The buffer is reused for each piece. With full reads, a node of 150000 bytes takes three:
      // 65536, 65536 and 18928.
      for (uint64_t offset = 0, size = at.size(); offset < size;) {
        const size_t got = at.read(buffer, offset);
        // A read that returns nothing before the end would repeat forever at the same offset, so
        // the node's loop ends here without an error.
        if (got == 0) break;
        offset += got;
      }
    });
    return ItemResult::Whole();
  } catch (const pstcore::pst_error& e) {
    const std::wstring reason = L"The message " + std::to_wstring(message_->get_id()) +
                                L" cannot be converted: its data cannot be read whole (" +
                                ZentrelStringUtilities::UTF8ToWString(e.what()) + L").";
    if (logger) logger->Log(L"[Error] " + reason, false, true);
    return ItemResult::Failed(reason);
  }
}

// Reads the whole message into memory ahead of CopyTo and returns the bytes held. Returning 0 from
// the early exits or the catch is no failure of the item: prepared_ stays empty and CopyTo reads
// from the source under the lock. A second call returns the first count without reading again.
uint64_t PSTItemSource::Prepare() {
  if (prepared_) return prepared_->bytes;
  // A database of its own would find the message with the subnode tree it is not to read.
  if (subnodeTreeOwner_ != 0) return 0;
  boost::shared_ptr<PSTAssetStore> store;
  boost::shared_ptr<pstcore::pst> sourceFile;
  boost::shared_ptr<pstcore::pst> reader;
  // Points into the map owned by sourceFile, so it is valid only while that file is held;
  // preparedFrom_ takes over that reference at the end.
  const pstcore::name_id_map* sourceMap = nullptr;
  pstcore::node_id id = 0;
  // The message's data and subnode tree as the store's database read them when the item was made,
  // for the file opened again: the bytes are read and decoded once.
  boost::shared_ptr<pstcore::external_block> data;
  boost::shared_ptr<pstcore::subnode_leaf_block> subnodes;
  auto read = std::make_unique<pstcore::copied_message>();
  try {
    {
      // The lock covers just this block: finding the file, taking a reader and sharing the blocks
      // already read. With a reader, the long part of the work follows after its release.
      const auto lock = Lock();
      store = Store();
      sourceFile = store ? store->GetPSTFile() : nullptr;
      if (!sourceFile) return 0;
      sourceMap = &sourceFile->get_name_map();
      reader = store->TakeReader();
      // Without a database of its own, the item is read through the store's, under the lock.
      if (!reader) {
        if (!pstcore::ReadPSTMessage(*message_, *sourceFile, *read, kPreparedBytes)) return 0;
      }
      id = message_->get_id();
      if (reader) {
        // Both pointers are fetched under the lock because they come from the node in the store's
        // database. Either may be null, in which case the reader's node is left to read that part
        // itself.
        data = message_->get_node()->share_read_data_block();
        subnodes = message_->get_node()->share_read_subnode_block();
      }
    }
    if (reader) {
      // The same file opened again: the message under the same id, read without the lock while
      // other threads read through the store's database.
      struct GiveBack {
        // Returns the reader to the store when the enclosing block is left, also by the early
        // return or an exception. It is declared before the node and the message, so it is
        // destroyed after them, and the reader goes back with neither still in use here.
        const boost::shared_ptr<PSTAssetStore>& store;
        boost::shared_ptr<pstcore::pst>& reader;
        ~GiveBack() { store->GiveBackReader(std::move(reader)); }
      } giveBack{store, reader};
      const pstcore::node node = reader->get_db()->lookup_node(id);
      // The blocks are handed over before the message object is made and read; later they would
      // spare no reading.
      if (data) node->take_read_data_block(data);
      if (subnodes) node->take_read_subnode_block(subnodes);
      const boost::shared_ptr<pstcore::message> message = pstcore::MakeMessageObject(node, {});
      if (!pstcore::ReadPSTMessage(*message, *reader, *read, kPreparedBytes)) return 0;
      // The copy asks the destination which of the source's named ids it has translated: the
      // source is the store's file, whose ids the file opened again shares.
      read->source_map = sourceMap;
    }
  } catch (const std::exception&) {
    // A failure here is not reported. Nothing has been stored in prepared_, so CopyTo takes its
    // direct way and meets the problem itself.
    return 0;
  }
  // The item is this thread's until it hands it on (the read-ahead hands it to the export thread
  // under a lock of its own): what was read is kept without the read lock.
  prepared_ = std::move(read);
  // Kept for as long as the prepared message, whose source_map can point into this file's map.
  preparedFrom_ = std::move(sourceFile);
  return prepared_->bytes;
}

// There are three ways to copy: from what Prepare read, directly from the source file, or
// properties alone when the subnode tree belongs to another message. The last two hold the read
// lock throughout.
ItemResult PSTItemSource::CopyTo(pstcore::pst* targetFile, const boost::shared_ptr<pstcore::message>& target,
                                 ZentrelCommon::ICancelable* cancelable,
                                 const boost::shared_ptr<ZentrelCommon::ILogger>& logger) const {
  // The prepared way touches no source data and so takes no read lock; it does not look at the
  // stop either. The store must still exist, even though its file is not read here.
  if (prepared_ && targetFile && target && Store()) {
    pstcore::CopyPSTMessage(*prepared_, *target, *targetFile);
    return ItemResult::Whole();
  }
  const auto lock = Lock();
  const boost::shared_ptr<PSTAssetStore> store = Store();
  const boost::shared_ptr<pstcore::pst> sourceFile = store ? store->GetPSTFile() : nullptr;
  if (!sourceFile || !targetFile || !target) {
    // The same answer serves a store that is gone, a closed source file and a missing target.
    if (logger) logger->Log(L"[Error] Copying the PST message failed: the source file is closed", false, true);
    return ItemResult::Failed(L"the source file is closed");
  }
  if (subnodeTreeOwner_ == 0) {
    // A message of gigabytes is copied over many seconds: the stop is looked at as its data passes.
    pstcore::copy_stop stop(cancelable == nullptr ? std::function<bool()>()
                                                  : [cancelable] { return cancelable->IsCancelled(); });
    try {
      pstcore::CopyPSTMessage(*message_, *sourceFile, *target, *targetFile, &stop);
    } catch (const pstcore::copy_stopped&) {
      // The PST library's own exception is turned into the engine's, so callers need to know just
      // one. What already went into the target is not taken back here.
      throw ItemStopped();
    }
    return ItemResult::Whole();
  }
  // Copies the properties without entering the subnode tree. The returned tags name the values
  // that were too large to lie in the message itself and are therefore missing from the copy.
  const std::vector<pstcore::prop_tag> values =
      pstcore::CopyPSTMessageProperties(*message_, *sourceFile, *target, *targetFile);
  ItemResult written;
  // With three such values the text reads "its recipients and attachments and 3 large values,
  // which lie in ..."; with none, the middle part drops out.
  const std::wstring large = values.empty() ? L"" : L" and " + std::to_wstring(values.size()) + L" large values";
  written.AddLeftOut(L"its recipients and attachments" + large + L", which lie in the subnode tree of message " +
                     std::to_wstring(subnodeTreeOwner_) + L", are left out (they are copied with that message)");
  return written;
}

// ---- Mail ----

PSTEmailAsset::PSTEmailAsset(const boost::weak_ptr<PSTAssetStore>& store,
                             const boost::shared_ptr<pstcore::message>& message)
    : PSTItemAsset(store, message) {
  // Held to the end of the constructor, because the property reads below go through the database
  // that other threads share.
  const auto lock = source_.Lock();
  pstcore::property_bag& bag = message->get_property_bag();
  name = MailSummary(bag);
  // Without a Message-ID the id stays as the base class left it.
  if (bag.prop_exists(kInternetMessageId)) {
    id = ZentrelStringUtilities::WStringToUTF8(const_property_object::read_prop_wstring(bag, kInternetMessageId));
  }
}

// The result lists From, Sender, the reply addresses and then the recipients in table order. Kinds
// not asked for are skipped, and equal addresses are not merged.
std::vector<std::pair<AddressKind, std::wstring>> PSTEmailAsset::GetAddresses(const std::set<AddressKind>& kinds) {
  const auto lock = source_.Lock();
  pstcore::property_bag& bag = source_.Message()->get_property_bag();
  std::vector<std::pair<AddressKind, std::wstring>> addresses;

  // Ties an address kind to the two properties that hold its name and address, so that From and
  // Sender share one loop.
  struct Originator {
    AddressKind kind;
    prop_tag name;
    prop_tag address;
  };
  for (const Originator& o : {Originator{kAddressFrom, kSentRepresentingName, kSentRepresentingAddress},
                              Originator{kAddressSender, kSenderName, kSenderAddress}}) {
    if (!kinds.count(o.kind)) continue;
    const bool hasName = Has(bag, o.name);
    const bool hasAddress = Has(bag, o.address);
    if (hasName && hasAddress) {
      // A present but empty address still stands in brackets.
      addresses.emplace_back(o.kind, TextOf(bag, o.name) + L" <" + TextOf(bag, o.address) + L">");
    } else if (hasName || hasAddress) {
      // Just one of the two is present. It is added even when its text is empty, unlike reply
      // addresses and recipients, where empty text is dropped.
      addresses.emplace_back(o.kind, TextOf(bag, hasName ? o.name : o.address));
    }
  }

  if (kinds.count(kAddressReplyTo) && Has(bag, kReplyRecipientEntries)) {
    for (const std::vector<unsigned char>& entry : ReadFlatEntryList(bag.get_value_variable(kReplyRecipientEntries))) {
      const std::vector<std::wstring> texts = ReadOneOffEntryStrings(entry);
      // A one-off entry holds display name, address type and address, in that order. Texts 0 and 2
      // are used, so an entry with fewer than three strings is passed over.
      if (texts.size() < 3) continue;
      const std::wstring reply = NameAndAddress(texts[0], texts[2]);
      if (!reply.empty()) addresses.emplace_back(kAddressReplyTo, reply);
    }
  }

  // Maps the stored recipient type to the kind: 1 is To, 2 is Cc, 3 is Bcc. It holds just the
  // kinds asked for, so one lookup per row filters out both unwanted and unknown types.
  std::map<uint32_t, AddressKind> recipientKinds;
  for (const auto& [type, kind] :
       {std::pair<uint32_t, AddressKind>{1, kAddressTo}, {2, kAddressCc}, {3, kAddressBcc}}) {
    if (kinds.count(kind)) recipientKinds[type] = kind;
  }
  // Saves opening the recipient table when only originators or reply addresses are wanted.
  if (recipientKinds.empty()) return addresses;
  boost::shared_ptr<pstcore::table_impl> recipients;
  try {
    recipients = source_.Message()->get_recipient_table().get_impl();
  } catch (const pstcore::key_not_found<unsigned int>&) {
    return addresses;  // a message without a recipient table has no recipients
  }
  for (uint64_t row = 0, rows = recipients->size(); row < rows; ++row) {
    const pstcore::const_table_row recipient(row, recipients);
    const auto kind = recipientKinds.find(recipient.get_value_4(kRecipientType));
    if (kind == recipientKinds.end()) continue;
    const std::wstring name = TextOf(recipient, kDisplayName);
    std::wstring address;
    // The e-mail address property is an internet address only for type "SMTP"; for an Exchange
    // recipient it holds a directory name. Other types therefore use the SMTP address property,
    // then the further address, and a row with none of these is listed by its name.
    if (Has(recipient, kEmailAddress) && Has(recipient, kAddressType) && TextOf(recipient, kAddressType) == L"SMTP") {
      address = TextOf(recipient, kEmailAddress);
    } else if (Has(recipient, kSmtpAddress)) {
      address = TextOf(recipient, kSmtpAddress);
    } else {
      address = TextOf(recipient, kRecipientFurtherAddress);
    }
    const std::wstring text = NameAndAddress(name, address);
    if (!text.empty()) addresses.emplace_back(kind->second, text);
  }
  return addresses;
}

std::wstring PSTEmailAsset::GetSubject() {
  const auto lock = source_.Lock();
  return WithoutPrefixMarker(TextOf(source_.Message()->get_property_bag(), kSubject));
}

// Prefers the submit time, then the last modification, then the delivery. A message with only a
// delivery time gives that time here and in GetReceivedDate; one without any of them gives 0.
int64_t PSTEmailAsset::GetSentDate() {
  const auto lock = source_.Lock();
  return FirstTime(source_.Message()->get_property_bag(),
                   {kClientSubmitTime, kLastModificationTime, kMessageDeliveryTime});
}

// Uses the same three times as GetSentDate with the delivery first, so a message that was never
// delivered falls back to its submit time.
int64_t PSTEmailAsset::GetReceivedDate() {
  const auto lock = source_.Lock();
  return FirstTime(source_.Message()->get_property_bag(),
                   {kMessageDeliveryTime, kClientSubmitTime, kLastModificationTime});
}

std::vector<std::wstring> PSTEmailAsset::GetAttachmentNames() {
  const auto lock = source_.Lock();
  const boost::shared_ptr<pstcore::message>& message = source_.Message();
  std::vector<std::wstring> names;
  try {
    // Asking for the table first separates a message without attachments, by a missing or an empty
    // table, from damage: other errors pass to the caller.
    if (message->get_attachment_table()->size() == 0) return names;
  } catch (const pstcore::key_not_found<unsigned int>&) {
    return names;  // no attachment table: no attachments
  }
  for (pstcore::attachment_iterator it = message->attachment_begin(), end = message->attachment_end(); !(it == end);
       ++it) {
    pstcore::attachment attachment = *it;
    pstcore::property_bag& bag = attachment.get_property_bag();
    std::wstring name;
    // An embedded message goes by its own subject, so it has to be opened to be named.
    if (bag.get_value_4(kAttachMethod) == kAttachEmbeddedMessage) {
      name = WithoutPrefixMarker(TextOf(attachment.open_as_message()->get_property_bag(), kSubject));
    } else if (Has(bag, kAttachLongFilename) || Has(bag, kAttachFilename)) {
      // The long name wins whenever it is present, even if empty; the short one is read only when
      // the long one is absent.
      name = TextOf(bag, Has(bag, kAttachLongFilename) ? kAttachLongFilename : kAttachFilename);
    } else if (Has(bag, kAttachLongPathname) || Has(bag, kAttachPathname)) {
      // Used when there is no file name property. Only the last part of the path is kept:
      // "docs/plan.txt" gives "plan.txt".
      const std::wstring path = TextOf(bag, Has(bag, kAttachLongPathname) ? kAttachLongPathname : kAttachPathname);
      name = ZentrelStringUtilities::UTF8ToWString(
          std::filesystem::path(ZentrelStringUtilities::WStringToUTF8(path)).filename().string());
    }
    // Attachments without a name are left out, so the list can be shorter than the attachment
    // table and its positions do not match the table's rows.
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

ItemResult PSTEmailAsset::WriteMBOXEntry(std::ostream& out,
                                         const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                         const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  // The read lock is held for the whole conversion, since the converter reads the message while it
  // writes to the stream.
  const auto lock = source_.Lock();
  const boost::shared_ptr<PSTAssetStore> store = source_.Store();
  if (!store) return ItemResult::Failed(L"the source file is closed");
  // Checked before the converter starts, so an unreadable message adds no partial entry to the
  // mailbox.
  if (ItemResult unreadable = source_.Readable(logger); !unreadable.Written()) return unreadable;
  PSTMessageToMIMEConverter converter(true, true, store->IsUnicode(), CodePageOf(*store));
  return converter.Convert(out, source_.Message(), cancelable, logger);
}

ItemResult PSTEmailAsset::WriteMIME(const boost::shared_ptr<ZTDataStreamOut>& out,
                                    const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                    const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  // The message is converted into memory first. A failed conversion thus leaves the output
  // untouched, and the read lock need not be held while the output is written.
  std::ostringstream text;
  ItemResult written;
  {
    const auto lock = source_.Lock();
    const boost::shared_ptr<PSTAssetStore> store = source_.Store();
    if (!store) return ItemResult::Failed(L"the source file is closed");
    if (!out) return ItemResult::Failed(L"there is nothing to write the message to");
    if (ItemResult unreadable = source_.Readable(logger); !unreadable.Written()) return unreadable;
    PSTMessageToMIMEConverter converter(false, false, store->IsUnicode(), CodePageOf(*store));
    written = converter.Convert(text, source_.Message(), cancelable, logger);
    if (!written.Written()) return written;
  }
  const std::string bytes = std::move(text).str();
  // The output is locked only after the read lock was released at the end of the block above, so
  // this method never holds both.
  ZTDataLock<ZTDataStreamOut> locked(out);
  locked.Write(bytes.data(), bytes.size());
  return written;
}

// ---- Contacts ----

PSTContactAsset::PSTContactAsset(const boost::weak_ptr<PSTAssetStore>& store,
                                 const boost::shared_ptr<pstcore::message>& message)
    : PSTItemAsset(store, message) {
  const auto lock = source_.Lock();
  const std::wstring displayName = TextOf(message->get_property_bag(), kDisplayName);
  name = L"\r\nContact\r\nName : " + displayName;
  // The multi-line name is for display; the description gets the bare contact name, with 0 in the
  // place of a time.
  DescribeAs(displayName, 0);
}

ItemResult PSTContactAsset::WriteVCard(std::ostream& out, int32_t,
                                       const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                       const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const auto lock = source_.Lock();
  const boost::shared_ptr<PSTAssetStore> store = source_.Store();
  if (!store) return ItemResult::Failed(L"the source file is closed");
  if (ItemResult unreadable = source_.Readable(logger); !unreadable.Written()) return unreadable;
  PSTContactToVCFConverter converter(0, CodePageOf(*store), store->IsUnicode());
  // Must come before Convert: the ids of named properties differ from file to file, so the
  // converter needs those of this store's file.
  converter.ResolveNamedProperties(store->GetPSTFile());
  converter.Convert(out, source_.Message(), cancelable, logger);
  // What was left out is known only after the conversion, so the list is read last.
  return WrittenWithout(converter.LeftOut());
}

// ---- Calendar events ----

PSTCalendarAsset::PSTCalendarAsset(const boost::weak_ptr<PSTAssetStore>& store,
                                   const boost::shared_ptr<pstcore::message>& message)
    : PSTItemAsset(store, message) {
  const auto lock = source_.Lock();
  pstcore::property_bag& bag = message->get_property_bag();
  // Unlike a task's start, this date has a fixed tag and needs no lookup in the file's map.
  const std::wstring start = DateTextOf(bag, kStartDate);
  const std::wstring subject = TextOf(bag, kSubject);
  name = L"Calendar Event\r\nSubject : " + subject + L"\r\nStart Date : " + start;
  DescribeAs(subject, 0);
}

ItemResult PSTCalendarAsset::WriteICS(std::ostream& out, const boost::shared_ptr<void>&, int32_t,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const auto lock = source_.Lock();
  const boost::shared_ptr<PSTAssetStore> store = source_.Store();
  if (!store) return ItemResult::Failed(L"the source file is closed");
  if (ItemResult unreadable = source_.Readable(logger); !unreadable.Written()) return unreadable;
  PSTAppointmentToICSConverter converter(false, store->IsUnicode(), CodePageOf(*store));
  // Resolves the named properties against this store's file before the conversion reads them.
  converter.ResolveNamedProperties(store->GetPSTFile());
  converter.Convert(out, nullptr, source_.Message(), nullptr, nullptr, cancelable, logger);
  return WrittenWithout(converter.LeftOut());
}

// ---- Tasks ----

PSTTaskAsset::PSTTaskAsset(const boost::weak_ptr<PSTAssetStore>& store,
                           const boost::shared_ptr<pstcore::message>& message)
    : PSTItemAsset(store, message) {
  const auto lock = source_.Lock();
  pstcore::property_bag& bag = message->get_property_bag();
  // Type 0x0040 asks for the property as a time, the form DateTextOf reads.
  const prop_tag startTag = NamedTag(source_.Store(), kPSETIDCommon, kLidCommonStart, 0x0040);
  // Tag 0 means that this file does not know the property; the summary then shows an empty start
  // date.
  const std::wstring start = startTag != 0 ? DateTextOf(bag, startTag) : std::wstring();
  const std::wstring subject = TextOf(bag, kSubject);
  name = L"Task:\r\nStart Date: " + start + L"\r\nSubject: " + subject;
  DescribeAs(subject, 0);
}

// The cancelable is not used: a stop asked for during a task takes no effect inside this call.
ItemResult PSTTaskAsset::WriteICS(std::ostream& out, const boost::shared_ptr<void>&, int32_t,
                                  const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                  const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const auto lock = source_.Lock();
  const boost::shared_ptr<PSTAssetStore> store = source_.Store();
  if (!store) return ItemResult::Failed(L"the source file is closed");
  if (ItemResult unreadable = source_.Readable(logger); !unreadable.Written()) return unreadable;
  PSTAppointmentToICSConverter converter(false, store->IsUnicode(), CodePageOf(*store));
  converter.ResolveNamedProperties(store->GetPSTFile());
  converter.ConvertTask(out, source_.Message());
  return WrittenWithout(converter.LeftOut());
}

// ---- Sticky notes ----

PSTNoteAsset::PSTNoteAsset(const boost::weak_ptr<PSTAssetStore>& store,
                           const boost::shared_ptr<pstcore::message>& message)
    : PSTItemAsset(store, message) {
  const auto lock = source_.Lock();
  const std::wstring subject = TextOf(message->get_property_bag(), kSubject);
  name = L"Note\r\nSubject : " + subject;
  DescribeAs(subject, 0);
}

ItemResult PSTNoteAsset::WriteText(std::ostream& out, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  const auto lock = source_.Lock();
  const boost::shared_ptr<PSTAssetStore> store = source_.Store();
  // The note converter works on the file's database itself, so an open file is needed here and not
  // just a living store.
  const boost::shared_ptr<pstcore::pst> file = store ? store->GetPSTFile() : nullptr;
  if (!file) return ItemResult::Failed(L"the source file is closed");
  if (ItemResult unreadable = source_.Readable(logger); !unreadable.Written()) return unreadable;
  PSTMessageToNoteConverter converter;
  // The converter returns a plain code, which becomes the result by a cast; its values must
  // therefore keep matching OperationResultCode.
  return ItemResult(
      static_cast<OperationResultCode>(converter.Convert(source_.Message(), file->get_db(), out, cancelable, logger)));
}

// ---- Journal entries ----

PSTJournalAsset::PSTJournalAsset(const boost::weak_ptr<PSTAssetStore>& store,
                                 const boost::shared_ptr<pstcore::message>& message)
    : PSTItemAsset(store, message) {
  const auto lock = source_.Lock();
  pstcore::property_bag& bag = message->get_property_bag();
  // Type 0x001F asks for the description as Unicode text. A file without the property gives tag 0
  // and an empty type in the name.
  const prop_tag typeTag = NamedTag(source_.Store(), kPSETIDLog, kLidLogTypeDesc, 0x001F);
  const std::wstring type = typeTag != 0 ? TextOf(bag, typeTag) : std::wstring();
  const std::wstring subject = TextOf(bag, kSubject);
  name = L"Journal Entry\r\nLog Type Description: " + type + L"\r\nSubject: " + subject;
  DescribeAs(subject, 0);
}

// ---- Items of other classes ----

GenericPSTAsset::GenericPSTAsset(const boost::weak_ptr<PSTAssetStore>& store,
                                 const boost::shared_ptr<pstcore::message>& message)
    : PSTItemAsset(store, message) {
  const auto lock = source_.Lock();
  pstcore::property_bag& bag = message->get_property_bag();
  name = MailSummary(bag);
  // The submit time goes along as a number for the description, while the name already holds it as
  // display text; 0 stands for an item without one.
  const int64_t submitted =
      Has(bag, kClientSubmitTime) ? const_property_object::read_prop_time_t(bag, kClientSubmitTime) : 0;
  DescribeAs(TextOf(bag, kSubject), submitted);
}

// ---- Associated items ----

PSTAssociatedAsset::PSTAssociatedAsset(const boost::weak_ptr<PSTAssetStore>& store,
                                       const boost::shared_ptr<pstcore::message>& message)
    : IAsset(kAssetFlagAssociated), GenericPSTAsset(store, message) {
  // The base constructor has run and released its lock by now, so the lock is taken anew. The mail
  // summary and the subject it set are replaced below by the message class.
  const auto lock = source_.Lock();
  const std::wstring messageClass = TextOf(message->get_property_bag(), pstcore::tag_message_class);
  name = L"Associated item\r\nClass : " + messageClass;
  DescribeAs(messageClass, 0);
}

}  // namespace ZentrelMIMEEngineCommon
