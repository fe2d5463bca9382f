// The folder-cache and message-header readers over files written by hand: every accessor with its
// type and its default, the offset that falls back to the message key, and the row cache.
#include "mork/MorkTables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "mork/testing/MorkTestSupport.h"

namespace {

using TBMork::FolderTable;
using TBMork::MessageHdrTable;
using TBMork::MorkDB;

// Kept apart from the bodies so that each test file begins with the same 33-byte header and its
// line feed.
const std::string kHeader = "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n";

// The first dict, marked (a=c), names the columns and the second holds a value, so (^80^90) is the
// column "key" with the Inbox path. Row 2 spells its values out and lacks an online name; row 3
// has only a folder name, which leaves the other fields to their defaults.
const std::string kFolderCache = kHeader +
                                 "< <(a=c)> // (f=iso-8859-1)\n"
                                 "  (B8=ns:msg:db:row:scope:folders:all)(B9=ns:msg:db:table:kind:folders)\n"
                                 "  (80=key)(81=folderName)(82=onlineName)(83=hierDelim)(84=flags)(85=charset)>\n"
                                 "<(90=/home/u/.thunderbird/p/Mail/Local Folders/Inbox.msf)>\n"
                                 "{1:^B8 {(k^B9:c)(s=9)}\n"
                                 "  [1(^80^90)(^81=Inbox)(^82=INBOX)(^83=2E)(^84=1000)]\n"
                                 "  [2(^80=/x/Sent.msf)(^81=Gesendet $C3$A4)(^83=2F)(^84=80000200)]\n"
                                 "  [3(^81=no key)]}\n";

// Rows 1A to 1C stand in the table itself; 1D comes from a committed transaction group after it,
// which adds to the same table. Numbers are hex text, and each row leaves out different columns.
const std::string kSummary =
    kHeader +
    "< <(a=c)> // (f=iso-8859-1)\n"
    "  (B8=ns:msg:db:row:scope:msgs:all)(B9=ns:msg:db:table:kind:msgs)\n"
    "  (80=subject)(81=sender)(82=message-id)(83=date)(84=size)(85=flags)(86=msgOffset)\n"
    "  (87=offlineMsgSize)(88=storeToken)(89=recipients)(8A=keywords)>\n"
    "<(A0=Re: $E2$82$AC prices)(A1=Ann <ann@example.org>)>\n"
    "{1:^B8 {(k^B9:c)(s=9)}\n"
    "  [1A(^80^A0)(^81^A1)(^82=abc@example.org)(^83=5F5E1000)(^84=1234ABCD5678)(^85=10001)\n"
    "    (^87=7D0)(^88=1693000000.M1P2.host)(^8A=$24label1 work)]\n"
    "  [1B(^86=1000000AB)(^84=400)]\n"
    "  [1C(^86=zz)]}\n"
    "@$${1{@{1:^B8 {(k^B9:c)} [1D(^86=FFFFFFFFFFFFFFFF)(^80=appended while running)]}@$$}1}@\n";

class MorkTablesTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time from writing each other's file.
  MorkTablesTest() { path = ::testing::TempDir() + "mork_tables_test_" + std::to_string(::getpid()); }
  ~MorkTablesTest() override { std::remove(path.c_str()); }
  MorkDB Open(const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the database opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return mork_testing::OpenMorkFile(path);
  }
  std::string path;
};

TEST_F(MorkTablesTest, FolderRowsReadEveryFieldWithItsType) {
  MorkDB db = Open(kFolderCache);
  FolderTable folders(db);
  ASSERT_TRUE(folders.HasTable());
  auto& rows = folders.GetRows();
  // An ASSERT, since the lines below index the rows and must not run on a shorter list.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->GetKey(), "/home/u/.thunderbird/p/Mail/Local Folders/Inbox.msf");
  EXPECT_EQ(rows[0]->GetFolderName(), "Inbox");
  EXPECT_EQ(rows[0]->GetOnlineName(), "INBOX");
  // The delimiter is stored as the hex code of its character: 2E is 46, a dot.
  EXPECT_EQ(rows[0]->GetHierDelim(), '.');
  EXPECT_EQ(rows[0]->GetFlags(), 0x1000u);
  EXPECT_EQ(rows[1]->GetKey(), "/x/Sent.msf");
  EXPECT_EQ(rows[1]->GetFolderName(), "Gesendet \xC3\xA4");
  EXPECT_EQ(rows[1]->GetOnlineName(), "");
  EXPECT_EQ(rows[1]->GetHierDelim(), '/');
  // The top bit is set, so the value fits only an unsigned 32-bit number.
  EXPECT_EQ(rows[1]->GetFlags(), 0x80000200u);
  EXPECT_EQ(rows[2]->GetKey(), "");
  EXPECT_EQ(rows[2]->GetHierDelim(), '\0');
  EXPECT_EQ(rows[2]->GetFlags(), 0u);
  // The cache is filled once and handed out again.
  EXPECT_EQ(&folders.GetRows(), &rows);
  EXPECT_EQ(folders.GetRows()[0], rows[0]);
  // A summary has no folder table, and a folder cache no message table.
  EXPECT_FALSE(MessageHdrTable(db).HasTable());
  // Open writes to the same path again and replaces the text db was opened from; no check reads db
  // after this.
  EXPECT_FALSE(FolderTable(Open(kSummary)).HasTable());
}

TEST_F(MorkTablesTest, MessageRowsReadEveryFieldWithItsType) {
  // The database is a temporary gone after this statement, so the reader itself must keep what its
  // rows need.
  MessageHdrTable messages(Open(kSummary));
  ASSERT_TRUE(messages.HasTable());
  // Three rows from the table and one from the group.
  EXPECT_EQ(TBMork::MorkTableContext::GetRowCount(messages.GetTableHandle()), 4u);
  const auto& rows = messages.GetRows();
  ASSERT_EQ(rows.size(), 4u);
  const MessageHdrTable::Row& full = *rows[0];
  // The key is the row's own id, 1A, and not a cell.
  EXPECT_EQ(full.GetMsgKey(), 0x1Au);
  EXPECT_EQ(full.GetMsgOffset(), 0x1Au);  // no "msgOffset": the key
  EXPECT_EQ(full.GetSubject(), "Re: \xE2\x82\xAC prices");
  EXPECT_EQ(full.GetSender(), "Ann <ann@example.org>");
  EXPECT_EQ(full.GetMessageId(), "abc@example.org");
  EXPECT_EQ(full.GetDate(), 0x5F5E1000u);
  // Twelve digits: wider than the cell, its value is unknown.
  bool wide = false;
  EXPECT_EQ(full.GetSize(&wide), 0u);
  EXPECT_TRUE(wide);
  // The flag is still true from GetSize, so this also shows that a value that fits sets it back to
  // false.
  EXPECT_EQ(full.GetFlags(&wide), 0x10001u);
  EXPECT_FALSE(wide);
  EXPECT_EQ(full.GetOfflineMsgSize(), 0x7D0u);
  EXPECT_EQ(full.GetStoreToken(), "1693000000.M1P2.host");
  EXPECT_EQ(full.GetKeywords(), "$label1 work");
  // A text may be read only in part: the first bytes, and whether more stood there.
  bool cut = false;
  EXPECT_EQ(full.GetSender(5, &cut), "Ann <");
  EXPECT_TRUE(cut);
  // The sender is exactly 21 bytes long: a limit equal to the length cuts nothing.
  EXPECT_EQ(full.GetSender(21, &cut), "Ann <ann@example.org>");
  EXPECT_FALSE(cut);

  EXPECT_EQ(rows[1]->GetMsgKey(), 0x1Bu);
  // Hex 1000000AB is 4294967296 + 171, which shows that offsets are read beyond 32 bits.
  EXPECT_EQ(rows[1]->GetMsgOffset(), 4294967467ull);
  EXPECT_EQ(rows[1]->GetSize(), 0x400u);
  EXPECT_EQ(rows[1]->GetSubject(), "");
  EXPECT_EQ(rows[1]->GetDate(), 0u);
  EXPECT_EQ(rows[1]->GetOfflineMsgSize(), 0u);
  // Missing keywords can be told from empty ones, whereas a missing subject reads as an empty
  // string.
  EXPECT_EQ(rows[1]->GetKeywords(), std::nullopt);
  EXPECT_EQ(rows[2]->GetMsgOffset(), 0u);  // present but not a number: 0, not the key
  EXPECT_EQ(rows[3]->GetMsgKey(), 0x1Du);
  // Sixteen digits still fit: the largest 64-bit value is returned as it stands, not taken for an
  // overflow.
  EXPECT_EQ(rows[3]->GetMsgOffset(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(rows[3]->GetSubject(), "appended while running");
}

TEST_F(MorkTablesTest, RowsOutliveTheirReaderAndDatabase) {
  MessageHdrTable::RowHandle row;
  {
    MessageHdrTable messages(Open(kSummary));
    // Copies the handle out before the reader and its database go at the end of the block.
    row = messages.GetRows().at(0);
  }
  // The sender was written as a reference to alias A1, so the aliased text has to live on as well
  // as the row.
  EXPECT_EQ(row->GetSender(), "Ann <ann@example.org>");
}

TEST_F(MorkTablesTest, AnEmptyMessageTableListsNoRowsEachTime) {
  // The table holds only its meta row, so it exists but has no rows.
  MessageHdrTable messages(Open(kHeader + "< <(a=c)> (B8=ns:msg:db:row:scope:msgs:all)(B9=ns:msg:db:table:kind:msgs)>\n"
                                          "{1:^B8 {(k^B9:c)}}\n"));
  ASSERT_TRUE(messages.HasTable());
  EXPECT_EQ(TBMork::MorkTableContext::GetRowCount(messages.GetTableHandle()), 0u);
  EXPECT_TRUE(messages.GetRows().empty());
  // The second call meets a list that was already read and is still empty, and must give the same
  // answer.
  EXPECT_TRUE(messages.GetRows().empty());
}

}  // namespace
