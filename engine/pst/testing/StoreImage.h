// Test support: a PST or OST file written byte by byte from the published format (512-byte or
// 4 KB pages, 8-bit or Unicode strings, zlib-compressed blocks in an OST-2013 file), not with our
// own writer: nodes of property contexts, and folders with their hierarchy, contents and
// associated contents tables. And an OST of a mailbox with public folders, in the shape Outlook
// gives the file of an account with them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Common/CommonLib/testing/TempFolder.h"
#include "pst/ltp/testing/TableFixture.h"

namespace store_image {

using pst_testing::HandTable;
using pst_testing::PstFixture;
using pst_testing::PstVariant;
using pst_testing::TableFileBuilder;

class StoreImage {
 public:
  explicit StoreImage(PstVariant variant) : fixture_(variant), builder_(fixture_) {
    if (variant == PstVariant::kOst2013) builder_.CompressData();
  }

  // A string property in the variant's string type: 8-bit (windows-1252) text in an ANSI file.
  std::pair<uint32_t, std::string> Text(uint32_t id, const std::wstring& text) const {
    std::string bytes;
    for (const wchar_t c : text) {
      bytes += static_cast<char>(c);
      if (!Ansi()) bytes += static_cast<char>(c >> 8);
    }
    return {(id << 16) | (Ansi() ? 0x001E : 0x001F), bytes};
  }
  static std::pair<uint32_t, std::string> Long(uint32_t tag, uint32_t value) {
    std::string bytes(4, '\0');
    pst_testing::PutLE(bytes, 0, 4, value);
    return {tag, bytes};
  }

  void Node(uint32_t nid, const std::vector<std::pair<uint32_t, std::string>>& props, uint32_t parent = 0) {
    builder_.AddNode(nid, pst_testing::PropertyContextImage(props), {}, parent);
  }

  // A folder with its hierarchy table (the given child folders), contents table (messages) and,
  // when it has any, associated contents table (associated messages).
  void Folder(uint32_t nid, uint32_t parent, const std::wstring& name, const std::wstring& containerClass,
              const std::vector<uint32_t>& children, const std::vector<uint32_t>& messages,
              const std::vector<uint32_t>& associated = {}) {
    std::vector<std::pair<uint32_t, std::string>> props = {Text(0x3001, name),
                                                           Long(0x36020003, static_cast<uint32_t>(messages.size()))};
    if (!containerClass.empty()) props.push_back(Text(0x3613, containerClass));
    Node(nid, props, parent);
    builder_.AddTable((nid & ~0x1Fu) | 0x0D, Rows(children));
    builder_.AddTable((nid & ~0x1Fu) | 0x0E, Rows(messages));
    if (!associated.empty()) builder_.AddTable((nid & ~0x1Fu) | 0x0F, Rows(associated));
  }

  std::string Image() {
    builder_.Finish();
    return fixture_.Image();
  }
  std::string Write(TempFolder& folder, const std::string& name) { return folder.Write(name, Image()); }

  bool Ansi() const { return fixture_.Variant() == PstVariant::kAnsi; }

 private:
  // A table whose rows carry only their row ids.
  static HandTable Rows(const std::vector<uint32_t>& ids) {
    HandTable table;
    table.columns = {{0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}};
    table.ends = {8, 8, 8, 9};
    for (const uint32_t id : ids) table.rows.push_back(table.NewRow().Cell(table.columns[0], id));
    return table;
  }

  PstFixture fixture_;
  TableFileBuilder builder_;
};

// The file of a mailbox of an account with public folders, as Outlook writes it (an OST-2013):
// its root holds "Root - Public", with its own empty "IPM_SUBTREE" and a "NON_IPM_SUBTREE"
// ("EFORMS REGISTRY/Organization Forms"), before "Root - Mailbox", which holds "Common Views"
// (a view), "Finder", "Shortcuts", "Views" and the mailbox's "IPM_SUBTREE": "Inbox" (two mails and
// the state of its synchronisation with the server), "Sent Items" (one), "Deleted Items" (one),
// "Calendar" (none; "United States holidays" below it, one appointment) and "Contacts" (one
// contact; "Recipient Cache" below it, empty). The store names its IPM subtree by an entry id of
// the server's form, which holds no node id. Six items, all below the mailbox's "IPM_SUBTREE".
inline StoreImage MailboxWithPublicFolders() {
  StoreImage image(PstVariant::kOst2013);
  std::string serverId(4, '\0');
  for (int i = 0; i < 16; ++i) serverId += static_cast<char>(0x30 + i);  // the provider
  serverId += std::string("\x01\x00", 2);                                // a private folder
  for (int i = 0; i < 16; ++i) serverId += static_cast<char>(0x70 + i);  // its database
  serverId += std::string("\0\0\0\0\0\x09\0\0", 8);                      // its global counter
  image.Node(0x21, {image.Text(0x3001, L"Outlook Data File"), {0x35E00102, serverId}});
  // The name-to-id map: PidLidAppointmentStartWhole and PidLidAppointmentEndWhole (0x820D and
  // 0x820E of PSETID_Appointment, the first GUID of its stream: index 3) as ids 0x8000 and 0x8001,
  // each in its entry stream and in its bucket (its LID XOR (index << 1), modulo 251).
  const std::string appointmentSet("\x02\x20\x06\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
  std::vector<std::pair<uint32_t, std::string>> names = {StoreImage::Long(0x00010003, 251),
                                                         {0x00020102, appointmentSet}};
  std::string entries;
  for (const uint32_t lid : {0x820Du, 0x820Eu}) {
    std::string entry(8, '\0');
    pst_testing::PutLE(entry, 0, 4, lid);
    pst_testing::PutLE(entry, 4, 2, 3 << 1);
    pst_testing::PutLE(entry, 6, 2, lid - 0x820D);
    entries += entry;
    names.emplace_back(((0x1000 + (lid ^ (3 << 1)) % 251) << 16) | 0x0102, entry);
  }
  names.emplace_back(0x00030102, entries);
  image.Node(0x61, names);
  image.Folder(0x122, 0x122, L"", L"", {0x8022, 0x8042}, {});
  image.Folder(0x8022, 0x122, L"Root - Public", L"", {0x8062, 0x8082}, {});
  image.Folder(0x8062, 0x8022, L"IPM_SUBTREE", L"", {}, {});
  image.Folder(0x8082, 0x8022, L"NON_IPM_SUBTREE", L"", {0x80A2}, {});
  image.Folder(0x80A2, 0x8082, L"EFORMS REGISTRY", L"", {0x80C2}, {});
  image.Folder(0x80C2, 0x80A2, L"Organization Forms", L"", {}, {});
  image.Folder(0x8042, 0x122, L"Root - Mailbox", L"", {0x80E2, 0x8102, 0x8122, 0x8142, 0x8162}, {});
  image.Folder(0x80E2, 0x8042, L"Common Views", L"", {}, {}, {0x200008});
  image.Folder(0x8102, 0x8042, L"Finder", L"", {}, {});
  image.Folder(0x8122, 0x8042, L"Shortcuts", L"", {}, {});
  image.Folder(0x8142, 0x8042, L"Views", L"", {}, {});
  image.Folder(0x8162, 0x8042, L"IPM_SUBTREE", L"", {0x8182, 0x81A2, 0x81C2, 0x81E2, 0x8202}, {});
  image.Folder(0x8182, 0x8162, L"Inbox", L"IPF.Note", {}, {0x200024, 0x200044}, {0x200028});
  image.Folder(0x81A2, 0x8162, L"Sent Items", L"IPF.Note", {}, {0x200064});
  image.Folder(0x81C2, 0x8162, L"Deleted Items", L"IPF.Note", {}, {0x200084});
  image.Folder(0x81E2, 0x8162, L"Calendar", L"IPF.Appointment", {0x8222}, {});
  image.Folder(0x8222, 0x81E2, L"United States holidays", L"IPF.Appointment", {}, {0x2000A4});
  image.Folder(0x8202, 0x8162, L"Contacts", L"IPF.Contact", {0x8242}, {0x2000C4});
  image.Folder(0x8242, 0x8202, L"Recipient Cache", L"IPF.Contact", {}, {});
  image.Node(0x200008, {image.Text(0x001A, L"IPM.Microsoft.FolderDesign.NamedView"), image.Text(0x0037, L"Compact")},
             0x80E2);
  const auto mail = [&image](uint32_t nid, uint32_t folder, const std::wstring& subject) {
    image.Node(nid,
               {image.Text(0x001A, L"IPM.Note"), image.Text(0x0037, subject), image.Text(0x0C1A, L"Ann Sender"),
                image.Text(0x1000, L"Text of " + subject)},
               folder);
  };
  mail(0x200024, 0x8182, L"Welcome");
  mail(0x200044, 0x8182, L"Agenda");
  image.Node(0x200028,
             {image.Text(0x001A, L"IPM.Microsoft.ICS.SyncState"), {0x67960102, std::string("\x01\x00\x02\0", 4)}},
             0x8182);
  mail(0x200064, 0x81A2, L"Sent reply");
  mail(0x200084, 0x81C2, L"Old news");
  // 2027-01-01, all day: PidTagStartDate and PidTagEndDate, and the named start and end (FILETIME).
  std::string start(8, '\0'), end(8, '\0');
  pst_testing::PutLE(start, 0, 8, 0x01DD99830B47C000ull);
  pst_testing::PutLE(end, 0, 8, 0x01DD9A4C35B18000ull);
  image.Node(0x2000A4,
             {image.Text(0x001A, L"IPM.Appointment"),
              image.Text(0x0037, L"New Year's Day"),
              {0x00600040, start},
              {0x00610040, end},
              {0x80000040, start},
              {0x80010040, end}},
             0x8222);
  image.Node(0x2000C4,
             {image.Text(0x001A, L"IPM.Contact"), image.Text(0x3001, L"Ann Example"), image.Text(0x3A06, L"Ann"),
              image.Text(0x3A11, L"Example")},
             0x8202);
  return image;
}

}  // namespace store_image
