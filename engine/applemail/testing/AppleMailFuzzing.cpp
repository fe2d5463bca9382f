/*
 * Turns one block of arbitrary bytes into input for the Apple Mail readers and calls their
 * queries, discarding the results, so that a failure shows as a crash, a sanitizer report or an
 * explicit abort. The two file-based entry points overwrite one fixed file inside a scratch tree
 * that is built on first use and kept until the process ends; the property list entry point works
 * in memory alone. Because those trees are shared, each call must remove or replace what the
 * previous input left, and two calls of the same file-based entry point must not overlap.
 */
#include "engine/applemail/testing/AppleMailFuzzing.h"

#include <boost/make_shared.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/applemail/AppleMailDBStoreSQLITE.h"
#include "engine/applemail/EMLXEmailAsset.h"
#include "engine/applemail/PropertyList.h"
#include "engine/applemail/mail_folder_format.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"

namespace ZentrelMIMEEngineCommon::applemail {

namespace fs = std::filesystem;

namespace {

// A folder for this process, laid out once as a mailbox of a partially downloaded message; it goes
// at the process's end.
const fs::path& ScratchMailbox() {
  // Declared before the path because the lambda below reads it; statics are destroyed in reverse
  // order, so the path goes first and the folder last.
  static const TempFolder scratch;
  static const fs::path folder = [] {
    const fs::path path = scratch.Path() / "Box.mbox";
    fs::create_directories(path / "Messages");
    fs::create_directories(path / "Attachments/12345/2/Folder");
    std::ofstream(path / "Messages/12345.1.emlxpart", std::ios::binary) << "UGFydA==\r\n";
    std::ofstream(path / "Attachments/12345/2/Folder/a.txt", std::ios::binary) << "a";
    std::ofstream(path / "Attachments/12345/3/b.bin", std::ios::binary) << "b";
    return path;
  }();
  return folder;
}

// A Mail folder for this process, laid out once: V9 with an account folder (its messages below the
// index's UUID, one of them partial), "Mailboxes" with a folder of the older placement, and an
// Info.plist that names a mailbox.
const fs::path& ScratchMailFolder() {
  static const TempFolder scratch;
  static const fs::path folder = [] {
    const fs::path root = scratch.Path() / "Mail";
    const fs::path data = root / "V9/ACC/INBOX.mbox/6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0/Data";
    fs::create_directories(root / "V9/MailData");
    fs::create_directories(data / "Messages");
    fs::create_directories(data / "1/Messages");
    fs::create_directories(root / "V9/Mailboxes/Local.mbox/Messages");
    fs::create_directories(root / "V9/ACC/Starred.mbox");
    const std::string message = "From: Ann <ann@example.com>\r\nSubject: Hello\r\nMessage-ID: <1@x>\r\n\r\nBody\r\n";
    // The count covers the message alone, not the trailer: the text above is 72 bytes, so the file
    // starts with "72" and a line feed.
    const std::string emlx = std::to_string(message.size()) + "\n" + message +
                             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>flags</key><integer>1</integer>"
                             "</dict></plist>\n";
    std::ofstream(data / "Messages/1.emlx", std::ios::binary) << emlx;
    std::ofstream(data / "Messages/2.partial.emlx", std::ios::binary) << emlx;
    // The same text goes into each message file, so all of them share one Message-ID and differ
    // only in number, placement and the partial suffix.
    std::ofstream(data / "1/Messages/1000.emlx", std::ios::binary) << emlx;
    std::ofstream(root / "V9/Mailboxes/Local.mbox/Messages/3.emlx", std::ios::binary) << emlx;
    // This mailbox gets no "Messages" folder, and no folder is laid out for the name its
    // Info.plist gives.
    std::ofstream(root / "V9/ACC/Starred.mbox/Info.plist", std::ios::binary)
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>MailboxName</key><string>Gone</string>"
           "</dict></plist>";
    return root;
  }();
  return folder;
}

// Recurses through dictionaries and arrays, touching string contents on the way. The root is depth
// 0, so nodes at depth 256 are still read and their children are not, which bounds the call stack.
void VisitNode(plist_t node, int depth) {
  if (node == nullptr || depth > 256) return;
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      // The keys are not read: libplist asserts on a key that holds a zero byte, and no reader
      // of this system walks the keys of a dictionary.
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      for (;;) {
        plist_t value = nullptr;
        // With no key requested, a null value is the only sign that the entries have run out.
        plist_dict_next_item(node, iterator, nullptr, &value);
        if (value == nullptr) break;
        VisitNode(value, depth + 1);
      }
      // libplist allocates the iterator and leaves its release to the caller.
      free(iterator);
      break;
    }
    case PLIST_ARRAY:
      for (uint32_t i = 0; i < ArraySize(node); ++i) VisitNode(ArrayItem(node, i), depth + 1);
      break;
    case PLIST_STRING: {
      uint64_t length = 0;
      // The pointer returned refers to the node's own buffer, so there is nothing to free.
      plist_get_string_ptr(node, &length);
      break;
    }
    default:
      break;
  }
}

}  // namespace

void FuzzEmlxFile(const uint8_t* data, size_t size) {
  // The number 12345 matches the ".emlxpart" file and the "Attachments" subfolder, which ties
  // those side files to this message.
  const fs::path file = ScratchMailbox() / "Messages/12345.partial.emlx";
  {
    // Truncation keeps the tail of a longer earlier input out of this one, and the inner block
    // closes the stream so that all bytes are on disk before the asset opens the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  EMLXEmailAsset asset(file.string());
  asset.GetName();
  asset.GetSubject();
  asset.GetSentDate();
  asset.GetReceivedDate();
  asset.GetAttachmentNames();
  asset.GetAddresses({kAddressFrom, kAddressSender, kAddressTo, kAddressCc, kAddressBcc, kAddressReplyTo});
  const auto bytes = boost::make_shared<std::vector<unsigned char>>();
  (void)asset.WriteMIME(boost::make_shared<ZTVectorData>(bytes), nullptr, nullptr);
  std::ostringstream mbox;
  (void)asset.WriteMBOXEntry(mbox, nullptr, nullptr);
  asset.PrepareForConversion();
}

void FuzzEnvelopeIndex(const uint8_t* data, size_t size) {
  const fs::path& root = ScratchMailFolder();
  const fs::path index = root / "V9/MailData/Envelope Index";
  std::error_code ignored;
  // SQLite could otherwise apply a write-ahead log left by an earlier input to the new database,
  // making a result depend on the order of inputs. The error code overload keeps a failed removal
  // from throwing.
  fs::remove(index.string() + "-wal", ignored);
  fs::remove(index.string() + "-shm", ignored);
  {
    std::ofstream out(index, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto store = boost::make_shared<AppleMailDBStoreSQLITE>(root.string(), L"", 0, "");
  // Input that the store refuses to open skips the walk and goes straight to Close.
  if (store->Open({}, nullptr, nullptr, nullptr, false, 0, nullptr, nullptr) == kOperationSucceeded) {
    // An explicit stack replaces recursion, so deeply nested folders use heap rather than call
    // stack. No visited set is kept: the walk relies on the folders forming a tree.
    std::vector<boost::shared_ptr<IAssetFolder>> pending{store->GetRootFolder()};
    while (!pending.empty()) {
      // Copied rather than referenced, because pop_back destroys the element and the pushes below
      // may reallocate the vector.
      const boost::shared_ptr<IAssetFolder> folder = pending.back();
      pending.pop_back();
      if (!folder) continue;
      for (const auto& child : folder->GetSubFolders()) pending.push_back(child);
      for (const AssetIteratorType type : {kIterateAll, kIterateChangesSinceLastRun}) {
        const boost::shared_ptr<IAssetIterator> iterator = folder->GetAssetIterator(type, nullptr, nullptr, nullptr);
        // A failed start skips just this kind of iteration; the other kind and the lookup below
        // still run.
        if (!iterator || iterator->Begin() != kOperationSucceeded) continue;
        uint64_t units = 0;
        iterator->GetUnitCount(units);
        for (; iterator->HasCurrent(); iterator->Increment()) {
          const boost::shared_ptr<IAssetQueryResult> item = iterator->GetCurrent();
          if (item && item->GetAsset()) item->GetAsset()->GetName();
        }
      }
      boost::shared_ptr<IAsset> asset;
      // This is the Message-ID written into the scratch messages, so the lookup can lead to a real
      // file if the index lists one.
      folder->RetrieveAsset("<1@x>", nullptr, nullptr, nullptr, asset);
    }
  }
  // Closed before returning, since the next call deletes and rewrites the files beneath the store.
  store->Close(nullptr, nullptr);
}

void FuzzPropertyList(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  // The handle keeps the tree alive for the whole function; the nodes taken from it below are
  // borrowed. Input that yields no tree gives a null root, which is still passed to the helpers.
  const PlistHandle root = ParsePropertyList(bytes, size);
  // No tree handed out is deeper than the limit, and none is deeper than the depth the check
  // measured on the binary list before libplist read it: otherwise the check missed a way of
  // nesting that libplist follows.
  const int depth = PropertyListDepth(root.get());
  // Aborting makes a broken limit count as a crash, which libFuzzer records along with the input.
  if (depth > kMaxPropertyListDepth) std::abort();
  // The measurement applies to the binary format only, so trees from other formats are held to the
  // general limit alone.
  if (root && plist_is_binary(bytes, static_cast<uint32_t>(size))) {
    const std::optional<int> measured = BinaryPropertyListDepth(bytes, size, kMaxPropertyListDepth);
    // A tree handed out although the measurement gave no depth is a failure too. With a measured
    // depth of 3, a tree of depth 3 or less passes and one of depth 4 aborts.
    if (!measured || depth > *measured) std::abort();
  }
  VisitNode(root.get(), 0);
  // The lookups from here on repeat the sources' own key queries on a tree of unknown shape, where
  // a key may be absent or hold another type.
  const plist_t accounts = DictArray(root.get(), kMailAccountsKey);
  for (uint32_t i = 0; i < ArraySize(accounts); ++i) {
    const plist_t account = ArrayItem(accounts, i);
    for (const char* key : {kAccountTypeKey, kUsernameKey, kHostnameKey, kAccountPathKey, kCanonicalEmailAddressKey}) {
      DictString(account, key);
    }
  }
  DictString(root.get(), kMailboxNameKey);
  const plist_t mailboxes = DictArray(root.get(), kBackupMailboxesKey);
  for (uint32_t i = 0; i < ArraySize(mailboxes); ++i) {
    const plist_t entry = ArrayItem(mailboxes, i);
    // The entry is whatever node the array holds, not necessarily a dictionary, so these calls
    // also exercise the helpers' type checks.
    DictInteger(entry, kBackupTypeKey);
    DictString(entry, kBackupAccountIdKey);
    DictString(entry, kBackupPathKey);
  }
}

}  // namespace ZentrelMIMEEngineCommon::applemail
