// ANSI PST and OST-2013 files read as sources: small stores written byte by byte from the published
// format (512-byte and 4 KB pages, 8-bit strings, zlib-compressed blocks), not with our own writer,
// opened through the PST store and walked item by item.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <map>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAsset.h"
#include "engine/framework/IAssetIterator.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/testing/SourcePST.h"
#include "engine/pst/testing/StoreImage.h"
#include "pst/ndb/exceptions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using pst_testing::PstVariant;
using store_image::StoreImage;

// The tree of a mailbox as an OST keeps it: the root folder, "Root - Mailbox" holding the
// visible folders below "IPM_SUBTREE" and a system folder beside it. The OST's Inbox has a view
// and its state of synchronisation with the server among its associated messages.
StoreImage MailboxImage(PstVariant variant, bool withSubtreeEntry) {
  StoreImage image(variant);
  std::vector<std::pair<uint32_t, std::string>> store = {image.Text(0x3001, L"Mailbox")};
  if (withSubtreeEntry) store.emplace_back(0x35E00102, std::string(20, '\x11') + std::string("\x42\x80\0\0", 4));
  image.Node(0x21, store);
  image.Folder(0x122, 0x122, L"", L"", {0x8022}, {});
  image.Folder(0x8022, 0x122, L"Root - Mailbox", L"", {0x8042, 0x8082}, {});
  image.Folder(0x8042, 0x8022, L"IPM_SUBTREE", L"", {0x8062, 0x80A2}, {});
  image.Folder(0x8082, 0x8022, L"Sync Issues", L"IPF.Note", {}, {});
  const bool ost = variant == PstVariant::kOst2013;
  image.Folder(0x8062, 0x8042, L"Inbox", L"IPF.Note", {}, {0x200024, 0x200044},
               ost ? std::vector<uint32_t>{0x200028, 0x200048} : std::vector<uint32_t>{});
  image.Folder(0x80A2, 0x8042, L"Contacts", L"IPF.Contact", {}, {0x200064});
  image.Node(0x200024,
             {image.Text(0x001A, L"IPM.Note"), image.Text(0x0037, L"Caf\u00E9 au lait"),
              image.Text(0x0C1A, L"Ann Sender"), image.Text(0x1000, std::wstring(300, L'x'))},
             0x8062);
  image.Node(0x200044, {image.Text(0x001A, L"IPM.Note"), image.Text(0x0037, L"Second")}, 0x8062);
  image.Node(0x200064, {image.Text(0x001A, L"IPM.Contact"), image.Text(0x3001, L"Ann Example")}, 0x80A2);
  if (ost) {
    image.Node(0x200028, {image.Text(0x001A, L"IPM.Microsoft.FolderDesign.NamedView"), image.Text(0x0037, L"Unread")},
               0x8062);
    image.Node(0x200048,
               {image.Text(0x001A, L"IPM.Microsoft.ICS.SyncState"), {0x67960102, std::string("\x01\x00\x02\0", 4)}},
               0x8062);
  }
  return image;
}

std::string MailboxFile(TempFolder& temp, PstVariant variant, bool withSubtreeEntry) {
  return MailboxImage(variant, withSubtreeEntry)
      .Write(temp, variant == PstVariant::kOst2013 ? "mailbox.ost" : "mailbox.pst");
}

// The folders of the IPM subtree, with or without the store's entry of it; the Inbox's items and
// its associated view, without the synchronisation state that an OST keeps beside them.
TEST(PSTSourceVariants, AnOSTShowsTheFoldersOfItsIPMSubtree) {
  for (const bool withSubtreeEntry : {true, false}) {
    TempFolder temp;
    const auto store = source_pst::OpenSource(MailboxFile(temp, PstVariant::kOst2013, withSubtreeEntry));
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetStoreType(), kStoreOSTFile);
    EXPECT_TRUE(store->IsUnicode());
    const auto found = source_pst::ItemsByFolder(*store);
    using Items = std::vector<std::wstring>;
    EXPECT_EQ(found, (std::map<std::wstring, Items>{
                         {L"/Inbox",
                          {L"2 From : Ann Sender\r\nDate : \r\nSubject : Caf\u00E9 au lait",
                           L"2 From : \r\nDate : \r\nSubject : Second",
                           L"8 Associated item\r\nClass : IPM.Microsoft.FolderDesign.NamedView"}},
                         {L"/Contacts", {L"3 \r\nContact\r\nName : Ann Example"}},
                     }))
        << withSubtreeEntry;
    EXPECT_EQ(store->GetRootFolder()->GetSubFolder(L"Inbox")->GetUnitCount(), 3);
  }
}

TEST(PSTSourceVariants, AnANSIFileReadsItsTextsInItsCodePage) {
  TempFolder temp;
  const auto store = source_pst::OpenSource(MailboxFile(temp, PstVariant::kAnsi, false));
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->IsUnicode());
  const auto found = source_pst::ItemsByFolder(*store);
  // Without an IPM subtree entry the top is still the mailbox's mail root, "IPM_SUBTREE", found by
  // its name; the system folder beside it is no mail.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(L"/Inbox").size(), 2u);
  EXPECT_EQ(found.at(L"/Inbox")[0], L"2 From : Ann Sender\r\nDate : \r\nSubject : Caf\u00E9 au lait");
  EXPECT_EQ(found.count(L"/Sync Issues"), 0u);

  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  source_pst::CollectFolders(store->GetRootFolder(), folders);
  for (const auto& folder : folders) {
    if (folder->GetName() != L"Inbox") continue;
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    iterator->Begin();
    const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(iterator->GetCurrent()->GetAsset());
    ASSERT_TRUE(mail);
    EXPECT_EQ(mail->GetSubject(), L"Caf\u00E9 au lait");
    const auto text = boost::make_shared<std::string>();
    EXPECT_EQ(mail->WriteMIME(boost::make_shared<ZTStringData>(text), nullptr, nullptr), kOperationSucceeded);
    // The 8-bit subject, read in windows-1252, goes out as UTF-8; the body as quoted-printable.
    EXPECT_THAT(*text, testing::HasSubstr("Subject: =?utf-8?B?Q2Fmw6kgYXUgbGFpdA==?=\r\n"));
    EXPECT_THAT(*text, testing::HasSubstr("\r\n\r\n" + std::string(75, 'x') + "=\r\n"));
  }
}

// Bytes all over the blocks and B-tree pages of a small ANSI file changed, one at a time: opening
// never throws, and a read fails only with the PST library's own errors, never by allocating what
// the file cannot back or by ending the process. Every 29th byte, so that the offsets within the
// fields of the records shift from one record to the next; each store open costs a few
// milliseconds here, and the libraries' own sweeps change every byte of their records.
TEST(PSTSourceVariants, ChangedBytesOfASourceFailCleanly) {
  TempFolder temp;
  const std::string good = MailboxImage(PstVariant::kAnsi, true).Image();
  const std::string path = temp.File("changed.pst");
  std::set<std::string> seen;
  size_t opened = 0;
  // The header, the density list and the first map pages are the node database's own sweep's.
  constexpr size_t kFirstBlock = 0x4800;
  for (size_t at = kFirstBlock; at < good.size(); at += 29) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
    temp.Write("changed.pst", bytes);
    const auto store = boost::make_shared<PSTAssetStore>(path, L"", nullptr, 0, kInMemoryStateDatabase);
    if (store->Open({}, {}, {}, {}, false, 0, {}, {}) != kOperationSucceeded) continue;
    ++opened;
    try {
      source_pst::ReadEverything(*store);
    } catch (const pstcore::database_corrupt&) {
    } catch (const pstcore::key_not_found<unsigned int>&) {
    } catch (const pstcore::key_not_found<unsigned short>&) {
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "allocation failed at byte " << at;
    } catch (const std::exception& e) {
      seen.insert(typeid(e).name() + std::string(": ") + e.what());
    }
  }
  EXPECT_GT(opened, 0u);
  EXPECT_TRUE(seen.empty()) << testing::PrintToString(seen);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
