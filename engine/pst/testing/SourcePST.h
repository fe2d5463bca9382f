// Test support: a PST file to read as a source, written with this project's own PST writer: an
// output store made from the empty-PST template, with folders of every kind and messages of every
// class, committed and closed. The mark of this application's own files is taken off afterwards,
// so that the file reads as one of another origin does.
#pragma once

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/ZTStreamAdapters.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTTemplate.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"
#include "pst/messaging/subfolder.h"
#include "pst/ndb/page_format.h"
#include "pst/ndb/testing/ChecksumRepair.h"

namespace source_pst {

using namespace ZentrelMIMEEngineCommon;
using pstcore::prop_tag;

inline constexpr prop_tag kSubject = 0x0037001F;
inline constexpr prop_tag kSenderName = 0x0C1A001F;
inline constexpr prop_tag kSenderAddress = 0x0C1F001F;
inline constexpr prop_tag kSentRepresentingName = 0x0042001F;
inline constexpr prop_tag kSentRepresentingAddress = 0x0065001F;
inline constexpr prop_tag kClientSubmitTime = 0x00390040;
inline constexpr prop_tag kDeliveryTime = 0x0E060040;
inline constexpr prop_tag kBody = 0x1000001F;
inline constexpr prop_tag kInternetMessageId = 0x1035001F;
inline constexpr prop_tag kDisplayName = 0x3001001F;
inline constexpr prop_tag kContainerClass = 0x3613001F;
inline constexpr prop_tag kRecipientType = 0x0C150003;
inline constexpr prop_tag kAddressType = 0x3002001F;
inline constexpr prop_tag kEmailAddress = 0x3003001F;

// One recipient row.
struct Recipient {
  int32_t type;  // 1 To, 2 Cc, 3 Bcc
  std::wstring name;
  std::wstring address;
};

// One attachment by value.
struct Attachment {
  std::wstring name;
  std::vector<uint8_t> data;
};

// Takes the mark of this application's own output files off the file's message store; the file
// reads as one of another origin then. Not saved.
inline void RemoveOwnFileMark(pstcore::pst& file) {
  const pstcore::prop_id mark = file.lookup_prop_id(kOwnFileMarkSet, kOwnFileMarkLid);
  file.get_property_bag().remove_prop(pstcore::make_prop_tag(mark, pstcore::prop_type_long));
}

class SourcePSTWriter {
 public:
  // The folder "" is the top folder.
  explicit SourcePSTWriter(const std::string& path) : path_(path) {
    store_ = boost::make_shared<PSTAssetStore>(path, L"Source", nullptr, 0, kInMemoryStateDatabase);
    if (store_->Open({}, {}, {}, {}, true, 0, {}, {}) != kOperationSucceeded) throw std::runtime_error("no store");
    folders_[L""] = store_->GetRootFolderMutable();
  }

  // A folder of that name and kind under the top folder (or under `parent`).
  boost::shared_ptr<pstcore::folder> Folder(const std::wstring& name, AssetFolderType type,
                                            const std::wstring& parent = L"") {
    boost::shared_ptr<IAssetFolderMutable> made;
    folders_.at(parent)->CreateSubFolder(name, type, "", nullptr, nullptr, made);
    folders_[name] = made;
    return PSTFolder(name);
  }

  // A folder of that name and container class (none when empty) under the top folder (or under
  // `parent`).
  boost::shared_ptr<pstcore::folder> FolderOfClass(const std::wstring& name, const std::wstring& containerClass,
                                                   const std::wstring& parent = L"") {
    const auto folder = Folder(name, kFolderPlain, parent);
    if (!containerClass.empty()) {
      SetFolderValue(*folder, kContainerClass, ZentrelStringUtilities::WStringToUTF16LEBytes(containerClass));
    }
    return folder;
  }

  // The PST folder of the named folder ("" the top).
  boost::shared_ptr<pstcore::folder> PSTFolder(const std::wstring& name) const {
    return boost::dynamic_pointer_cast<PSTAssetFolder>(folders_.at(name))->GetPSTFolder();
  }

  // A value of a folder, in its properties and in its row of its parent's hierarchy table.
  static void SetFolderValue(pstcore::folder& folder, prop_tag tag, const std::vector<uint8_t>& bytes) {
    folder.get_property_bag().write_prop(tag, bytes);
    if (const boost::shared_ptr<pstcore::folder>& parent = folder.get_parent()) {
      pstcore::find_row_mirror(parent->get_hierarchy_table(), folder.get_id()).write_bytes(tag, bytes);
    }
  }

  // Names the top folder, as a file of another language names it.
  void NameTop(const std::wstring& name) {
    SetFolderValue(*PSTFolder(L""), kDisplayName, ZentrelStringUtilities::WStringToUTF16LEBytes(name));
  }

  // A message of the class in the named folder, with a subject and the given texts and times.
  boost::shared_ptr<pstcore::message> Message(const std::wstring& folder, const std::wstring& messageClass,
                                              const std::wstring& subject) {
    const auto m = pstcore::CreatePSTMessage(PSTFolder(folder), messageClass, pstcore::message_commit::by_caller);
    if (!subject.empty()) m->write_prop(kSubject, subject);
    pending_.push_back(m);
    return m;
  }

  // An associated message of the class in the named folder (a view, a rule, a setting), with a
  // subject when one is given, as a mail client writes one: marked associated and read, with its
  // times of creation and modification.
  boost::shared_ptr<pstcore::message> Associated(const std::wstring& folder, const std::wstring& messageClass,
                                                 const std::wstring& subject = L"") {
    const auto m = pstcore::CreateUnstampedAssociatedMessage(PSTFolder(folder));
    m->write_prop(pstcore::tag_message_class, messageClass);
    const int64_t now = std::time(nullptr);
    m->write_prop(pstcore::tag_creation_time, now);
    m->write_prop(pstcore::tag_last_modification_time, now);
    m->write_prop(pstcore::tag_message_flags,
                  static_cast<int32_t>(pstcore::msgflag_associated | pstcore::msgflag_read));
    if (!subject.empty()) m->write_prop(kSubject, subject);
    pending_.push_back(m);
    return m;
  }

  static void AddRecipients(pstcore::message& m, const std::vector<Recipient>& recipients) {
    pstcore::table& table = m.get_recipient_table();
    for (const prop_tag tag : {kRecipientType, kDisplayName, kAddressType, kEmailAddress}) {
      if (!table->has_column(tag)) table->add_column(tag);
    }
    for (const Recipient& r : recipients) {
      const uint64_t row = table->add_row(static_cast<uint32_t>(table->size() + 1));
      table->set_cell_value(row, kRecipientType, static_cast<uint32_t>(r.type));
      table->write_cell(row, kDisplayName, ZentrelStringUtilities::WStringToUTF16LEBytes(r.name));
      table->write_cell(row, kAddressType, ZentrelStringUtilities::WStringToUTF16LEBytes(L"SMTP"));
      table->write_cell(row, kEmailAddress, ZentrelStringUtilities::WStringToUTF16LEBytes(r.address));
    }
  }

  static void AddAttachment(pstcore::message& m, const Attachment& a) {
    pstcore::WritePSTAttachment(m, a.name, L"", L"", a.name, a.name, L"application/octet-stream", a.data, L"", false);
  }

  // Commits every message and folder, takes the mark of this application's own files off and
  // closes the file.
  void Finish() {
    for (const auto& m : pending_) pstcore::WriteEmbeddedMessageObjects(*m);
    pending_.clear();
    for (const auto& [name, folder] : folders_) {
      pstcore::save_folder(*boost::dynamic_pointer_cast<PSTAssetFolder>(folder)->GetPSTFolder());
    }
    const boost::shared_ptr<pstcore::pst> file = store_->GetPSTFile();
    RemoveOwnFileMark(*file);
    FlushOutputFile(*file);
    folders_.clear();
    store_->Close({}, {});
    store_.reset();
  }

  const std::string& Path() const { return path_; }
  // The file being written, for its name-to-id map.
  boost::shared_ptr<pstcore::pst> File() const { return store_->GetPSTFile(); }

 private:
  std::string path_;
  boost::shared_ptr<PSTAssetStore> store_;
  std::map<std::wstring, boost::shared_ptr<IAssetFolderMutable>> folders_;
  std::vector<boost::shared_ptr<pstcore::message>> pending_;
};

// The store over a source file, opened read-only.
inline boost::shared_ptr<PSTAssetStore> OpenSource(const std::string& path,
                                                   const boost::shared_ptr<ZentrelCommon::ILogger>& logger = nullptr) {
  auto store = boost::make_shared<PSTAssetStore>(path, L"", nullptr, 0, kInMemoryStateDatabase);
  if (store->Open({}, {}, {}, logger, false, 0, {}, {}) != kOperationSucceeded) return nullptr;
  return store;
}

// Makes the node records of `borrowers` in the Unicode PST at `path` name the subnode tree of
// `owner` (its recipients, attachments and large values), and gives the tree's block the
// reference count `count`; every checksum is made right again. Throws std::runtime_error when the
// file has no such tree or records.
inline void ShareSubnodeTree(const std::string& path, pstcore::node_id owner,
                             const std::vector<pstcore::node_id>& borrowers, uint16_t count) {
  pstcore::block_id tree = 0;
  {
    const auto store = OpenSource(path);
    if (!store) throw std::runtime_error("the file cannot be opened");
    tree = store->GetPSTFile()->get_db()->lookup_node_info(owner).subnode_bid;
    store->Close({}, {});
  }
  if (tree == 0) throw std::runtime_error("the message has no subnode tree");
  using P = pstcore::disk::page_layout<unsigned long long>;
  std::string image;
  {
    std::ifstream in(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto* bytes = reinterpret_cast<uint8_t*>(image.data());
  size_t borrowed = 0;
  size_t counted = 0;
  // Every leaf page, those no longer in the trees too: each record of a borrower names the tree.
  for (uint64_t offset = P::offset_remainder; offset + P::page_size <= image.size(); offset += P::offset_modulus) {
    uint8_t* page = bytes + offset;
    const auto type = pstcore::disk::load(page, P::ptype);
    if (pstcore::disk::load(page, P::ptypeRepeat) != type || pstcore::disk::load(page, P::cLevel) != 0) continue;
    const auto entries = pstcore::disk::load(page, P::cEnt);
    for (uint64_t i = 0; type == pstcore::page_type_nbt && i < entries; ++i) {
      uint8_t* entry = page + i * P::nbt_leaf_entry::size;
      const auto nid = static_cast<pstcore::node_id>(pstcore::disk::load(entry, P::nbt_leaf_entry::nid));
      if (std::find(borrowers.begin(), borrowers.end(), nid) == borrowers.end()) continue;
      pstcore::disk::store(entry, P::nbt_leaf_entry::bidSub, tree);
      ++borrowed;
    }
    for (uint64_t i = 0; type == pstcore::page_type_bbt && i < entries; ++i) {
      uint8_t* entry = page + i * P::bbt_leaf_entry::size;
      if ((pstcore::disk::load(entry, P::bbt_leaf_entry::bid) & ~1ull) != (tree & ~1ull)) continue;
      pstcore::disk::store(entry, P::bbt_leaf_entry::cRef, count);
      ++counted;
    }
  }
  if (borrowed < borrowers.size() || counted == 0) throw std::runtime_error("the records are not all found");
  pst_testing::RepairChecksums(bytes, image.size());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(image.data(), static_cast<std::streamsize>(image.size()));
}

// Every folder below `folder`, depth first.
inline void CollectFolders(const boost::shared_ptr<IAssetFolder>& folder,
                           std::vector<boost::shared_ptr<IAssetFolder>>& out) {
  // Each folder before its children, walked without recursion: a damaged file sets the depth.
  std::vector<boost::shared_ptr<IAssetFolder>> pending{folder};
  while (!pending.empty()) {
    const boost::shared_ptr<IAssetFolder> at = std::move(pending.back());
    pending.pop_back();
    if (at != folder) out.push_back(at);
    const std::vector<boost::shared_ptr<IAssetFolder>> children = at->GetSubFolders();
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
}

// Folder path -> the asset type and name of each of its items ("2 From : ..."), in order, over the
// store's whole tree.
inline std::map<std::wstring, std::vector<std::wstring>> ItemsByFolder(PSTAssetStore& store) {
  std::map<std::wstring, std::vector<std::wstring>> found;
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(store.GetRootFolder(), folders);
  for (const auto& folder : folders) {
    auto& items = found[folder->GetFullPath()];
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      const auto asset = iterator->GetCurrent()->GetAsset();
      items.push_back(asset ? std::to_wstring(asset->GetAssetType()) + L" " + asset->GetName() : L"(failed)");
    }
  }
  return found;
}

// The extension of the file the item's conversion writes: ".eml" for mail, ".ics" for appointments
// and tasks (in a VCALENDAR), ".vcf" for contacts, ".txt" for notes; null for an item of no kind
// converted to text.
inline const char* ConvertedExtension(const boost::shared_ptr<IAsset>& asset) {
  if (boost::dynamic_pointer_cast<IEmailAsset>(asset)) return ".eml";
  if (boost::dynamic_pointer_cast<ICalendarEventAsset>(asset) || boost::dynamic_pointer_cast<ITaskAsset>(asset)) {
    return ".ics";
  }
  if (boost::dynamic_pointer_cast<IContactAsset>(asset)) return ".vcf";
  if (boost::dynamic_pointer_cast<INoteAsset>(asset)) return ".txt";
  return nullptr;
}

// Writes the item through the conversion of its kind into `out`, as `export_bench convert` does:
// the conversion's result, with what it left out; a failure for an item of no kind converted to
// text. What it logs goes to `logger`.
inline ItemResult ConvertItem(const boost::shared_ptr<IAsset>& asset, std::ostream& out,
                              const boost::shared_ptr<ZentrelCommon::ILogger>& logger) {
  if (const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(asset)) {
    return mail->WriteMIME(boost::make_shared<ZTOStreamAdapter>(out), nullptr, logger);
  }
  const auto calendar = boost::dynamic_pointer_cast<ICalendarEventAsset>(asset);
  const auto task = boost::dynamic_pointer_cast<ITaskAsset>(asset);
  if (calendar || task) {
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Mail Converter//export_bench//EN\r\n";
    ItemResult result = calendar ? calendar->WriteICS(out, nullptr, 0, nullptr, logger)
                                 : task->WriteICS(out, nullptr, 0, nullptr, logger);
    out << "END:VCALENDAR\r\n";
    return result;
  }
  if (const auto contact = boost::dynamic_pointer_cast<IContactAsset>(asset)) {
    return contact->WriteVCard(out, 0, nullptr, logger);
  }
  if (const auto note = boost::dynamic_pointer_cast<INoteAsset>(asset)) {
    return note->WriteText(out, nullptr, logger);
  }
  return ItemResult::Failed(L"an item of no kind converted to text");
}

// Reads everything of a source that an export or a text conversion reads: the folder tree, every
// item with its name, and of each mail its subject, addresses, attachment names and MIME text.
// The PST library's errors of a damaged file pass.
inline void ReadEverything(PSTAssetStore& store) {
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(store.GetRootFolder(), folders);
  for (const auto& folder : folders) {
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      const auto asset = iterator->GetCurrent()->GetAsset();
      if (asset) asset->GetName();
      const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(asset);
      if (!mail) continue;
      mail->GetSubject();
      mail->GetAddresses({kAddressFrom, kAddressSender, kAddressTo, kAddressCc, kAddressBcc, kAddressReplyTo});
      mail->GetAttachmentNames();
      (void)mail->WriteMIME(boost::make_shared<ZTStringData>(boost::make_shared<std::string>()), nullptr, nullptr);
    }
  }
}

// Writes every item of the store through the conversion of its kind, into nothing kept.
inline void ConvertEverything(PSTAssetStore& store) {
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(store.GetRootFolder(), folders);
  for (const auto& folder : folders) {
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      if (const auto asset = iterator->GetCurrent()->GetAsset()) {
        std::ostringstream out;
        (void)ConvertItem(asset, out, nullptr);
      }
    }
  }
}

}  // namespace source_pst
