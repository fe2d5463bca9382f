// PST files read as sources: the folder iterator, the PST items, and a PST copied item for item
// into a new PST through the export driver, read back by this project's reader and, when they are
// installed, by readpst and pffexport run as black boxes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/ZTContainerData.h"
#include "Common/CommonLib/testing/ExternalTool.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/SpecialFiles.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "Common/CommonLib/testing/TestDeadline.h"
#include "engine/converters/testing/CompressedRTFStreams.h"
#include "engine/framework/IAssetQueryResult.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/mime/OneOffEntryId.h"
#include "engine/pst/PSTAssetFolderIterator.h"
#include "engine/pst/PSTAssets.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/GeneratedMail.h"
#include "engine/pst/testing/ReadpstOutput.h"
#include "engine/pst/testing/SourceExport.h"
#include "engine/pst/testing/SourcePST.h"
#include "pst/messaging/folder_messages.h"
#include "pst/messaging/name_id_map.h"
#include "pst/testing/PstCheckerAssertions.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using namespace source_pst;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

constexpr prop_tag kStartDate = 0x00600040;
constexpr prop_tag kReplyRecipientEntries = 0x004F0102;
constexpr prop_tag kRtfCompressed = 0x10090102;
constexpr int64_t kSubmitted = 1600000000;  // 2020-09-13 12:26:40 UTC
constexpr int64_t kDelivered = 1600000100;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The MIME text an e-mail asset writes.
std::string MIMEOf(IEmailAsset& mail, OperationResultCode expected = kOperationSucceeded) {
  const auto text = boost::make_shared<std::string>();
  EXPECT_EQ(mail.WriteMIME(boost::make_shared<ZTStringData>(text), nullptr, nullptr), expected);
  return *text;
}

TEST(PSTMessageKinds, TheClassDecidesThenTheFolder) {
  struct Case {
    std::wstring messageClass;
    int32_t folderType;
    AssetType expected;
  };
  const Case cases[] = {
      {L"IPM.Note", kFolderCalendar, kAssetEmail},
      {L"IPM.Note.SMIME", kFolderTasks, kAssetEmail},
      {L"IPM.Appointment", kFolderMail, kAssetCalendarEvent},
      {L"IPM.Contact", kFolderMail, kAssetContact},
      {L"IPM.Activity", kFolderMail, kAssetJournalEntry},
      {L"IPM.StickyNote", kFolderMail, kAssetNote},
      {L"IPM.TaskRequest", kFolderMail, kAssetTask},
      {L"IPM.Schedule.Meeting.Request", kFolderCalendar, kAssetCalendarEvent},
      {L"IPM.Schedule.Meeting.Request", kFolderPlain, kAssetEmail},
      {L"IPM.Schedule.Meeting.Request", kFolderMail, kAssetEmail},
      {L"IPM.Schedule.Meeting.Request", kFolderStoreRoot, kAssetOtherPSTItem},
      {L"ipm.note", kFolderContacts, kAssetContact},
      {L"IPM.Not", kFolderJournal, kAssetJournalEntry},
      {L"", kFolderTasks, kAssetTask},
      {L"", kFolderNotes, kAssetNote},
      {L"", 0, kAssetOtherPSTItem},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AssetTypeOfPSTMessage(c.messageClass, c.folderType), c.expected)
        << ZentrelStringUtilities::WStringToUTF8(c.messageClass) << " in " << c.folderType;
  }
}

// One message of a folder as a walk over the source finds it.
struct Found {
  AssetType type;
  std::wstring name;
  bool operator<(const Found& other) const { return std::tie(type, name) < std::tie(other.type, other.name); }
  bool operator==(const Found& other) const = default;
};

class PSTSourceTest : public testing::Test {
 protected:
  void SetUp() override {
    SourcePSTWriter w(temp_.File("source.pst"));
    w.Folder(L"Mail", kFolderMail);
    w.Folder(L"Calendar", kFolderCalendar);
    w.Folder(L"Contacts", kFolderContacts);
    w.Folder(L"Journal", kFolderJournal);
    w.Folder(L"Notes", kFolderNotes);
    w.Folder(L"Tasks", kFolderTasks);
    w.Folder(L"Plain", kFolderPlain);
    w.Folder(L"Empty", kFolderMail);
    w.Folder(L"Nested", kFolderMail, L"Mail");

    const auto hello = w.Message(L"Mail", L"IPM.Note", L"Hello");
    hello->write_prop(kSenderName, std::wstring(L"Ann Sender"));
    hello->write_prop(kSenderAddress, std::wstring(L"ann@example.com"));
    hello->write_prop(kSentRepresentingName, std::wstring(L"Bo Owner"));
    hello->write_prop(kClientSubmitTime, kSubmitted);
    hello->write_prop(kDeliveryTime, kDelivered);
    hello->write_prop(kInternetMessageId, std::wstring(L"<hello@example.com>"));
    hello->write_prop(kBody, std::wstring(L"Hello there."));
    hello->write_prop(kReplyRecipientEntries,
                      MakeFlatEntryList({MakeOneOffEntryId(L"Reply Person", L"SMTP", L"reply@example.com"),
                                         MakeOneOffEntryId(L"", L"SMTP", L"")}));
    SourcePSTWriter::AddRecipients(*hello, {{1, L"To One", L"to1@example.com"},
                                            {2, L"Cc One", L"cc1@example.com"},
                                            {1, L"To Two", L"to2@example.com"},
                                            {3, L"", L"bcc@example.com"}});
    SourcePSTWriter::AddAttachment(*hello, {L"notes.txt", Bytes("attached bytes\r\n")});
    const auto inner = pstcore::CreateEmbeddedMessageAttachment(*hello, L"IPM.Note");
    inner->write_prop(kSubject, std::wstring(L"\x0001\x0004RE: Inner"));
    pstcore::WriteEmbeddedMessageObjects(*inner);

    w.Message(L"Mail", L"IPM.Note.SMIME", L"Signed");
    w.Message(L"Mail", L"IPM.Schedule.Meeting.Request", L"Invite in mail");
    w.Message(L"Mail", L"ipm.note", L"Lower case class");
    w.Message(L"Mail", L"IPM.Note", std::wstring(L"\x0001\x0004") + L"RE: Marked");
    w.Message(L"Nested", L"IPM.Note", L"Deep");
    const auto meeting = w.Message(L"Calendar", L"IPM.Appointment", L"Meeting");
    meeting->write_prop(kStartDate, kSubmitted);
    w.Message(L"Calendar", L"IPM.Schedule.Meeting.Request", L"Invite in calendar");
    w.Message(L"Contacts", L"IPM.Contact", L"")->write_prop(kDisplayName, std::wstring(L"Ann Example"));
    w.Message(L"Journal", L"IPM.Activity", L"Called");
    w.Message(L"Notes", L"IPM.StickyNote", L"Remember")->write_prop(kBody, std::wstring(L"Remember the milk"));
    w.Message(L"Tasks", L"IPM.Task", L"Do it");
    w.Message(L"Tasks", L"IPM.TaskRequest", L"Please do");
    w.Message(L"Plain", L"IPM.Unknown", L"Other");
    // A message whose only body is compressed RTF, as real OSTs hold many.
    const auto rtf = w.Message(L"Mail", L"IPM.Note", L"RTF only");
    rtf->write_prop(kRtfCompressed, converters_testing::LiteralStream("{\\rtf1\\ansi Rich {\\b text}\\par}"));
    w.Finish();
    path_ = w.Path();
  }

  boost::shared_ptr<PSTAssetStore> Source(const boost::shared_ptr<ZentrelCommon::ILogger>& logger = nullptr) {
    auto store = OpenSource(path_, logger);
    EXPECT_TRUE(store);
    return store;
  }

  static boost::shared_ptr<IAssetFolder> FolderNamed(const boost::shared_ptr<IAssetStore>& store,
                                                     const std::wstring& name) {
    std::vector<boost::shared_ptr<IAssetFolder>> folders;
    CollectFolders(store->GetRootFolder(), folders);
    for (const auto& folder : folders) {
      if (folder->GetName() == name) return folder;
    }
    return nullptr;
  }

  // The assets of a folder's walk, in order.
  static std::vector<boost::shared_ptr<IAsset>> Walk(const boost::shared_ptr<IAssetFolder>& folder) {
    std::vector<boost::shared_ptr<IAsset>> assets;
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    EXPECT_EQ(iterator->Begin(), kOperationSucceeded);
    for (; iterator->HasCurrent(); iterator->Increment()) assets.push_back(iterator->GetCurrent()->GetAsset());
    return assets;
  }

  template <class T>
  static boost::shared_ptr<T> Only(const boost::shared_ptr<IAssetStore>& store, const std::wstring& folder,
                                   size_t index = 0) {
    const auto assets = Walk(FolderNamed(store, folder));
    return index < assets.size() ? boost::dynamic_pointer_cast<T>(assets[index]) : nullptr;
  }

  TempFolder temp_;
  std::string path_;
};

TEST_F(PSTSourceTest, EveryMessageIsHandedOutOnceAsTheAssetOfItsKind) {
  const auto store = Source();
  std::map<std::wstring, std::vector<AssetType>> found;
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(store->GetRootFolder(), folders);
  for (const auto& folder : folders) {
    for (const auto& asset : Walk(folder)) {
      ASSERT_TRUE(asset) << ZentrelStringUtilities::WStringToUTF8(folder->GetName());
      found[folder->GetName()].push_back(asset->GetAssetType());
    }
  }
  using V = std::vector<AssetType>;
  EXPECT_EQ(found[L"Mail"], (V{kAssetEmail, kAssetEmail, kAssetEmail, kAssetEmail, kAssetEmail, kAssetEmail}));
  EXPECT_EQ(found[L"Nested"], V{kAssetEmail});
  EXPECT_EQ(found[L"Calendar"], (V{kAssetCalendarEvent, kAssetCalendarEvent}));
  EXPECT_EQ(found[L"Contacts"], V{kAssetContact});
  EXPECT_EQ(found[L"Journal"], V{kAssetJournalEntry});
  EXPECT_EQ(found[L"Notes"], V{kAssetNote});
  EXPECT_EQ(found[L"Tasks"], (V{kAssetTask, kAssetTask}));
  EXPECT_EQ(found[L"Plain"], V{kAssetEmail});
  EXPECT_EQ(found.count(L"Empty"), 0u);
}

TEST_F(PSTSourceTest, QueryResultsAndItemInformation) {
  const auto store = Source();
  const auto folder = FolderNamed(store, L"Tasks");
  EXPECT_FALSE(folder->GetAssetIterator(kIterateChangesSinceLastRun, nullptr, nullptr, nullptr));
  const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  EXPECT_EQ(iterator->GetCurrentAssetInfo().assetType, 0);
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);
  ASSERT_EQ(iterator->Begin(), kOperationSucceeded);  // does not skip the first item
  uint64_t units = 0;
  EXPECT_EQ(iterator->GetUnitCount(units), kOperationSucceeded);
  EXPECT_EQ(units, 2u);
  const auto pstFolder = boost::dynamic_pointer_cast<PSTAssetFolder>(folder)->GetPSTFolder();
  for (uint64_t row = 0; row < 2; ++row, iterator->Increment()) {
    ASSERT_TRUE(iterator->IsValid());
    const auto result = iterator->GetCurrent();
    EXPECT_EQ(result->GetUnits(), 1);
    EXPECT_EQ(result->GetUID(), "");
    EXPECT_EQ(result->GetStatus(), kOperationSucceeded);
    EXPECT_EQ(result->GetKind(), kQueryNew);
    const uint32_t nid = pstcore::ContentsTableLazy(*pstFolder)->get_row_id(row);
    EXPECT_THAT(result->GetSourceLocation(),
                HasSubstr(L", folder " + folder->GetFullPath() + L", message node " + std::to_wstring(nid)));
    const AssetInfo info = iterator->GetCurrentAssetInfo();
    EXPECT_EQ(info.itemId, std::to_string(nid));
    EXPECT_EQ(info.folderId, folder->GetUID());
    EXPECT_EQ(info.assetType, kAssetTask);
    EXPECT_EQ(info.reserved, AssetInfo::kReservedValue);
  }
  EXPECT_FALSE(iterator->HasCurrent());
  const auto end = iterator->GetCurrent();
  EXPECT_FALSE(end->GetAsset());
  EXPECT_EQ(end->GetUnits(), 0);
  EXPECT_EQ(end->GetStatus(), kOperationFailed);

  const auto empty = FolderNamed(store, L"Empty")->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
  empty->Begin();
  EXPECT_FALSE(empty->HasCurrent());
  EXPECT_FALSE(empty->GetCurrent()->GetAsset());
}

TEST_F(PSTSourceTest, TheMailAssetReadsItsMessage) {
  const auto store = Source();
  const auto mail = Only<IEmailAsset>(store, L"Mail");
  ASSERT_TRUE(mail);
  const time_t submitted = kSubmitted;
  EXPECT_EQ(mail->GetName(), L"From : Ann Sender <ann@example.com>\r\nDate : " +
                                 FormatDisplayDate(&submitted, nullptr, false) + L"\r\nSubject : Hello");
  EXPECT_EQ(mail->GetID(), "<hello@example.com>");
  EXPECT_EQ(mail->GetSubject(), L"Hello");
  EXPECT_EQ(mail->GetSentDate(), kSubmitted);
  EXPECT_EQ(mail->GetReceivedDate(), kDelivered);
  EXPECT_GT(mail->GetSize(), 0u);
  using Pairs = std::vector<std::pair<AddressKind, std::wstring>>;
  EXPECT_EQ(mail->GetAddresses({kAddressFrom, kAddressSender, kAddressTo, kAddressCc, kAddressBcc, kAddressReplyTo}),
            (Pairs{{kAddressFrom, L"Bo Owner"},
                   {kAddressSender, L"Ann Sender <ann@example.com>"},
                   {kAddressReplyTo, L"Reply Person <reply@example.com>"},
                   {kAddressTo, L"To One <to1@example.com>"},
                   {kAddressCc, L"Cc One <cc1@example.com>"},
                   {kAddressTo, L"To Two <to2@example.com>"},
                   {kAddressBcc, L"bcc@example.com"}}));
  EXPECT_EQ(mail->GetAddresses({kAddressCc}), (Pairs{{kAddressCc, L"Cc One <cc1@example.com>"}}));
  EXPECT_EQ(mail->GetAttachmentNames(), (std::vector<std::wstring>{L"notes.txt", L"RE: Inner"}));
  EXPECT_EQ(mail->GetDescription(), L"2020-09-13 " + mail->GetDescription().substr(11, 9) + L"Hello");
  std::ostringstream xml;
  EXPECT_THROW(mail->ConvertToXML(xml, nullptr, nullptr), std::runtime_error);

  const std::string mime = MIMEOf(*mail);
  EXPECT_THAT(mime, HasSubstr("Subject: Hello\r\n"));
  EXPECT_THAT(mime, HasSubstr("Hello there."));
  EXPECT_THAT(mime, HasSubstr("notes.txt"));
  std::ostringstream mbox;
  ASSERT_EQ(mail->WriteMBOXEntry(mbox, nullptr, nullptr), kOperationSucceeded);
  EXPECT_THAT(mbox.str(), StartsWith("From - "));
  EXPECT_EQ(mbox.str().find('\r'), std::string::npos);

  // The subject's prefix marker, of any prefix length, is no part of the text anywhere.
  const auto marked = Only<IEmailAsset>(store, L"Mail", 4);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->GetSubject(), L"RE: Marked");
  EXPECT_THAT(marked->GetName(), testing::EndsWith(L"\r\nSubject : RE: Marked"));
}

TEST_F(PSTSourceTest, AnRTFOnlyMessageGetsItsBodyFromTheCompressedRTF) {
  const auto store = Source();
  const auto rtf = Only<IEmailAsset>(store, L"Mail", 5);
  ASSERT_TRUE(rtf);
  EXPECT_EQ(rtf->GetSubject(), L"RTF only");
  const std::string mime = MIMEOf(*rtf);
  EXPECT_THAT(mime, HasSubstr("text/html"));
  EXPECT_THAT(mime, HasSubstr("Rich"));
}

TEST_F(PSTSourceTest, TheOtherItemsAreNamedAndWrittenOutByTheirConverters) {
  const auto store = Source();
  std::ostringstream xml;

  const auto contact = Only<IContactAsset>(store, L"Contacts");
  ASSERT_TRUE(contact);
  EXPECT_EQ(contact->GetName(), L"\r\nContact\r\nName : Ann Example");
  EXPECT_EQ(contact->GetDescription(), L"Ann Example");
  EXPECT_EQ(contact->GetID(), "");
  std::ostringstream card;
  EXPECT_EQ(contact->WriteVCard(card, 0, nullptr, nullptr), 0u);
  EXPECT_THAT(card.str(), HasSubstr("BEGIN:VCARD"));
  EXPECT_EQ(contact->ConvertToXML(xml, nullptr, nullptr), kOperationFailed);

  const auto meeting = Only<ICalendarEventAsset>(store, L"Calendar");
  ASSERT_TRUE(meeting);
  const time_t start = kSubmitted;
  EXPECT_EQ(meeting->GetName(),
            L"Calendar Event\r\nSubject : Meeting\r\nStart Date : " + FormatDisplayDate(&start, nullptr, false));
  EXPECT_EQ(meeting->GetDescription(), L"Meeting");
  std::ostringstream ics;
  EXPECT_TRUE(meeting->WriteICS(ics, nullptr, 0, nullptr, nullptr).Written());
  EXPECT_THAT(ics.str(), HasSubstr("BEGIN:VEVENT"));
  EXPECT_EQ(meeting->ConvertToXML(xml, nullptr, nullptr), kOperationFailed);
  const auto invite = Only<ICalendarEventAsset>(store, L"Calendar", 1);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->GetName(), L"Calendar Event\r\nSubject : Invite in calendar\r\nStart Date : ");

  const auto task = Only<ITaskAsset>(store, L"Tasks");
  ASSERT_TRUE(task);
  EXPECT_EQ(task->GetName(), L"Task:\r\nStart Date: \r\nSubject: Do it");
  std::ostringstream taskIcs;
  EXPECT_TRUE(task->WriteICS(taskIcs, nullptr, 0, nullptr, nullptr).Written());
  EXPECT_THAT(taskIcs.str(), HasSubstr("BEGIN:VTODO"));

  const auto note = Only<INoteAsset>(store, L"Notes");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->GetName(), L"Note\r\nSubject : Remember");
  std::ostringstream text;
  EXPECT_EQ(note->WriteText(text, nullptr, nullptr), 0u);
  EXPECT_EQ(text.str(), "Remember the milk");
  EXPECT_EQ(note->ConvertToXML(xml, nullptr, nullptr), kOperationFailed);

  const auto journal = Only<IJournalAsset>(store, L"Journal");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->GetName(), L"Journal Entry\r\nLog Type Description: \r\nSubject: Called");
  EXPECT_EQ(journal->GetDescription(), L"Called");
  EXPECT_EQ(journal->ConvertToXML(xml, nullptr, nullptr), kOperationFailed);
}

TEST_F(PSTSourceTest, AnItemOfNoKnownKindIsGenericAndOnlyCopied) {
  const auto store = Source();
  const auto folder = boost::dynamic_pointer_cast<PSTAssetFolder>(FolderNamed(store, L"Plain"));
  const auto message = *pstcore::message_begin(*folder->GetPSTFolder());
  const auto asset = MakePSTAsset(kAssetOtherPSTItem, store, message);
  EXPECT_EQ(asset->GetAssetType(), kAssetOtherPSTItem);
  EXPECT_EQ(asset->GetName(), L"From : \r\nDate : \r\nSubject : Other");
  EXPECT_EQ(asset->GetDescription(), L"Other");
  std::ostringstream xml;
  EXPECT_EQ(asset->ConvertToXML(xml, nullptr, nullptr), kOperationFailed);
}

// What a message holds, as compared between a source and its copy.
// Items are read ahead through databases of the file of the store's own, which it keeps for the
// next item and lets go when it closes; an item with an attached message is left to its copy.
TEST_F(PSTSourceTest, ItemsAreReadAheadThroughReadersTheStoreKeeps) {
  const auto store = Source();
  {
    const boost::unique_lock<boost::recursive_mutex> lock(*store->GetReadLock());
    const boost::shared_ptr<pstcore::pst> first = store->TakeReader();
    const boost::shared_ptr<pstcore::pst> second = store->TakeReader();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_NE(first, store->GetPSTFile());
    store->GiveBackReader(second);
    EXPECT_EQ(store->TakeReader(), second) << "a reader given back is taken again";
    store->GiveBackReader(second);
    store->GiveBackReader(first);
  }
  size_t readAhead = 0;
  for (const auto& asset : Walk(FolderNamed(store, L"Mail"))) {
    const bool attachedMessage = asset->GetName().ends_with(L"Subject : Hello");
    EXPECT_EQ(asset->PrepareForConversion() > 0, !attachedMessage) << asset->GetName();
    if (!attachedMessage) ++readAhead;
  }
  EXPECT_EQ(readAhead, 5u);
  // A reader still out when the store closes is let go when it comes back, without the read lock.
  boost::shared_ptr<pstcore::pst> late;
  {
    const boost::unique_lock<boost::recursive_mutex> lock(*store->GetReadLock());
    late = store->TakeReader();
  }
  ASSERT_TRUE(late);
  store->Close({}, {});
  store->GiveBackReader(late);
  EXPECT_EQ(late.use_count(), 1) << "the closed store keeps no reader";
  const boost::unique_lock<boost::recursive_mutex> lock(*store->GetReadLock());
  EXPECT_FALSE(store->TakeReader()) << "a closed store has none";
}

struct MessageContent {
  std::wstring messageClass;
  std::wstring subject;
  std::set<std::tuple<uint32_t, std::wstring, std::wstring>> recipients;
  std::vector<std::pair<std::wstring, std::vector<uint8_t>>> attachments;  // name and bytes, or an attached subject
  bool operator<(const MessageContent& o) const {
    return std::tie(messageClass, subject, recipients, attachments) <
           std::tie(o.messageClass, o.subject, o.recipients, o.attachments);
  }
  bool operator==(const MessageContent& o) const = default;
};
// Folder path below the top folder -> its messages, sorted.
using PSTContent = std::map<std::wstring, std::vector<MessageContent>>;

std::wstring TextOr(pstcore::const_property_object& object, prop_tag tag) {
  return object.prop_exists(tag) ? pstcore::const_property_object::read_prop_wstring(object, tag) : std::wstring();
}

MessageContent ContentOf(const boost::shared_ptr<pstcore::message>& m) {
  MessageContent c;
  c.messageClass = TextOr(m->get_property_bag(), pstcore::tag_message_class);
  c.subject = TextOr(m->get_property_bag(), pstcore::tag_subject);
  try {
    const auto table = m->get_recipient_table().get_impl();
    for (uint64_t row = 0; row < table->size(); ++row) {
      pstcore::const_table_row r(row, table);
      c.recipients.emplace(r.get_value_4(kRecipientType), TextOr(r, kDisplayName), TextOr(r, kEmailAddress));
    }
  } catch (const pstcore::key_not_found<unsigned int>&) {
  }
  try {
    if (m->get_attachment_table()->size() == 0) return c;
  } catch (const pstcore::key_not_found<unsigned int>&) {
    return c;
  }
  for (auto it = m->attachment_begin(); !(it == m->attachment_end()); ++it) {
    pstcore::attachment a = *it;
    pstcore::property_bag& bag = a.get_property_bag();
    if (bag.get_value_4(pstcore::tag_attach_method) == pstcore::attach_embedded_msg) {
      c.attachments.emplace_back(TextOr(a.open_as_message()->get_property_bag(), pstcore::tag_subject),
                                 std::vector<uint8_t>());
    } else {
      c.attachments.emplace_back(TextOr(bag, 0x3707001F), bag.get_value_variable(pstcore::tag_attach_data_binary));
    }
  }
  return c;
}

void ReadPSTFolder(const boost::shared_ptr<pstcore::folder>& folder, const std::wstring& path, PSTContent& out) {
  for (auto it = pstcore::message_begin(*folder), end = pstcore::message_end(*folder); !(it == end); ++it) {
    out[path].push_back(ContentOf(*it));
  }
  std::sort(out[path].begin(), out[path].end());
  if (out[path].empty()) out.erase(path);
  for (const boost::shared_ptr<pstcore::folder> child : pstcore::get_subfolders(folder)) {
    ReadPSTFolder(child, path + L"/" + TextOr(child->get_property_bag(), kDisplayName), out);
  }
}

// Every message below the file's top folder, read with the PST library alone.
PSTContent ReadPST(const std::string& path) {
  pstcore::pst file(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), true));
  PSTContent content;
  ReadPSTFolder(pstcore::open_folder(file, pstcore::ipm_subtree_id(file)), L"", content);
  return content;
}

using external_tool::OnPath;

// Every file below `folder` by its relative path, with what is made anew on every read or write
// masked: readpst's random MIME boundaries, and the message sizes that pffexport shows (the copy's
// are its own file's). Folders show only through the files in them.
std::map<std::string, std::string> FilesBelow(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = readpst_output::WithBoundariesMasked(TempFolder::ReadFile(entry.path()));
    std::string masked;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("Size:")) masked += line + "\n";
    }
    files[fs::relative(entry.path(), folder).string()] = masked;
  }
  return files;
}

class PSTCopyTest : public PSTSourceTest {
 protected:
  // The source's folders, exported into a new PST; the path of the new file.
  std::string Export(const boost::shared_ptr<IAssetStore>& store, PSTExportResult& result) {
    PSTExportRequest request;
    request.chosenFolder = temp_.File("chosen");
    fs::create_directories(request.chosenFolder);
    CollectFolders(store->GetRootFolder(), request.folders);
    result = RunPSTExport(request, nullptr, nullptr);
    return (fs::path(result.exportFolder) /
            (ZentrelStringUtilities::WStringToUTF8(OutputFileBaseName(store->GetStoreType())) + ".pst"))
        .string();
  }
};

TEST_F(PSTCopyTest, APSTCopiedThroughTheExportReadsBackTheSame) {
  const auto store = Source();
  PSTExportResult result;
  const std::string copy = Export(store, result);
  EXPECT_EQ(result.outcome.code, kOperationSucceeded) << ZentrelStringUtilities::WStringToUTF8(result.briefReport);
  EXPECT_EQ(result.outcome.processedCount, 15);
  EXPECT_EQ(result.outcome.failedCount, 0);
  store->Close({}, {});

  EXPECT_TRUE(pst_testing::FollowsPstFormat(copy));
  const PSTContent source = ReadPST(path_);
  const PSTContent copied = ReadPST(copy);
  EXPECT_EQ(source.size(), 8u);
  EXPECT_EQ(source, copied);
  ASSERT_EQ(copied.count(L"/Mail"), 1u);
  EXPECT_EQ(copied.at(L"/Mail").size(), 6u);

  // Both other readers find in the copy what they find in the source.
  std::string log;
  if (OnPath("readpst")) {
    for (const std::string& file : {path_, copy}) {
      const fs::path out = temp_.File("readpst-" + fs::path(file).stem().string());
      fs::create_directories(out);
      ASSERT_EQ(0, external_tool::Run("readpst", {"-j", "0", "-q", "-e", "-o", out.string(), file}, log)) << log;
    }
    // Each file's folder is named after its store.
    const auto fromSource = FilesBelow(temp_.File("readpst-source") + "/Source");
    EXPECT_EQ(fromSource.size(), 8u);  // the mail and the calendar items; readpst passes over the others here
    EXPECT_EQ(fromSource, FilesBelow(temp_.File("readpst-PST Export") + "/PST Export.pst"));
  }
  if (OnPath("pffexport")) {
    for (const std::string& file : {path_, copy}) {
      const std::string target = temp_.File("pff-" + fs::path(file).stem().string());
      ASSERT_EQ(0, external_tool::Run("pffexport", {"-q", "-m", "all", "-f", "all", "-t", target, file}, log)) << log;
    }
    auto fromSource = FilesBelow(temp_.File("pff-source.export"));
    EXPECT_GE(fromSource.size(), 20u);
    EXPECT_TRUE(std::any_of(fromSource.begin(), fromSource.end(),
                            [](const auto& file) { return file.second == "attached bytes\r\n"; }));
    EXPECT_EQ(fromSource, FilesBelow(temp_.File("pff-PST Export.export")));
  }
  if (!OnPath("readpst") || !OnPath("pffexport")) GTEST_SKIP() << "readpst or pffexport is not installed";
}

TEST_F(PSTCopyTest, AMessageThatCannotBeReadFailsAloneAndTheExportGoesOn) {
  constexpr uint32_t kMissing = 0x7FFFE4;  // a message node id that the file does not hold
  {
    pstcore::pst file(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path_), false));
    for (const boost::shared_ptr<pstcore::folder> folder :
         pstcore::get_subfolders(pstcore::open_folder(file, pstcore::ipm_subtree_id(file)))) {
      if (TextOr(folder->get_property_bag(), kDisplayName) != L"Plain") continue;
      pstcore::table& contents = pstcore::ContentsTableLazy(*folder);
      contents->add_row(kMissing);
      contents->save();
    }
    file.get_db()->commit(true);
  }
  const auto logger = boost::make_shared<RecordingLogger>();
  const auto store = Source(logger);
  const auto iterator = FolderNamed(store, L"Plain")->GetAssetIterator(kIterateAll, nullptr, nullptr, logger);
  iterator->Begin();
  ASSERT_TRUE(iterator->GetCurrent()->GetAsset());
  iterator->Increment();
  ASSERT_TRUE(iterator->HasCurrent());
  const auto failed = iterator->GetCurrent();
  EXPECT_FALSE(failed->GetAsset());
  EXPECT_EQ(failed->GetStatus(), kOperationFailed);
  EXPECT_EQ(failed->GetUnits(), 1);
  const std::wstring where = L"source.pst, folder " + FolderNamed(store, L"Plain")->GetFullPath() + L", message node " +
                             std::to_wstring(kMissing);
  EXPECT_THAT(failed->GetSourceLocation(), testing::EndsWith(where));
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_THAT(logger->Lines()[0].message, HasSubstr(L"[Error] The message could not be read: "));
  EXPECT_THAT(logger->Lines()[0].message, HasSubstr(where + L" - "));
  iterator->Increment();
  EXPECT_FALSE(iterator->HasCurrent());

  PSTExportResult result;
  Export(store, result);
  EXPECT_EQ(result.outcome.processedCount, 15);
  EXPECT_EQ(result.outcome.failedCount, 1);
  EXPECT_THAT(TempFolder::ReadFile(result.logPath),
              HasSubstr("[Error] Failed item: " + ZentrelStringUtilities::WStringToUTF8(failed->GetSourceLocation())));
}

// A source PST read on one thread while another thread exports an mbox file into a PST file of
// its own, committing as it goes: each side finds and writes what it would alone.
TEST_F(PSTCopyTest, ASourceIsReadWhileAnotherPSTIsWritten) {
  const fs::path mbox = temp_.File("mbox");
  fs::create_directories(mbox);
  generated_mail::WriteMbox(mbox / "Inbox.mbox", 0, 40, 2000, 5000);
  const auto mboxStore = boost::make_shared<MBOXAssetStore>(mbox.string(), L"MBOX Files", "", kStoreMBOXFiles);
  ASSERT_EQ(mboxStore->Open({}, {}, {}, {}, false, 0, {}, {}), kOperationSucceeded);

  const auto source = Source();
  std::vector<std::wstring> first;
  const auto readAll = [&] {
    std::vector<std::wstring> read;
    std::vector<boost::shared_ptr<IAssetFolder>> folders;
    CollectFolders(source->GetRootFolder(), folders);
    for (const auto& folder : folders) {
      for (const auto& asset : Walk(folder)) {
        read.push_back(asset->GetName());
        if (const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(asset)) {
          const std::string mime = MIMEOf(*mail);
          const size_t subject = mime.find("\r\nSubject: ");
          read.push_back(subject == std::string::npos ? L"(no subject)"
                                                      : ZentrelStringUtilities::UTF8ToWString(mime.substr(
                                                            subject, mime.find('\r', subject + 2) - subject)));
        }
      }
    }
    return read;
  };
  first = readAll();
  ASSERT_EQ(first.size(), 15u + 8u);  // every item, and the subject line of each mail

  std::vector<std::vector<std::wstring>> rounds;
  std::thread reader([&] {
    for (int round = 0; round < 5; ++round) rounds.push_back(readAll());
  });
  PSTExportResult result;
  const std::string written = Export(mboxStore, result);
  reader.join();
  EXPECT_EQ(result.outcome.processedCount, 40);
  EXPECT_EQ(result.outcome.code, kOperationSucceeded);
  for (const auto& round : rounds) EXPECT_EQ(round, first);
  const PSTContent content = ReadPST(written);
  ASSERT_EQ(content.count(L"/Inbox"), 1u);
  EXPECT_EQ(content.at(L"/Inbox").size(), 40u);
}

// The folder of the source named `name` in the file at `path`, opened read-write, with `change`
// made to it and committed.
void ChangeFolder(const std::string& path, const std::wstring& name,
                  const std::function<void(pstcore::pst&, pstcore::folder&)>& change) {
  pstcore::pst file(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), false));
  for (const boost::shared_ptr<pstcore::folder> folder :
       pstcore::get_subfolders(pstcore::open_folder(file, pstcore::ipm_subtree_id(file)))) {
    if (TextOr(folder->get_property_bag(), kDisplayName) == name) change(file, *folder);
  }
  file.get_db()->commit(true);
}

// A folder whose list of sub-folders names a folder the file does not hold, or the folder itself:
// the source names it, with the reason, when it is loaded; the export saves the rest and ends with
// warnings.
TEST_F(PSTCopyTest, AFolderWhoseSubFoldersCannotBeReadIsNamedAndTheExportWarns) {
  struct Case {
    const char* what;
    std::function<pstcore::node_id(pstcore::folder&)> row;
    const char* reason;
  };
  const Case cases[] = {
      {"a folder the file does not hold", [](pstcore::folder&) { return pstcore::node_id{0x7FFFE2}; }, ""},
      {"the folder itself", [](pstcore::folder& mail) { return mail.get_id(); }, "which holds it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(path_);
    SetUp();
    ChangeFolder(path_, L"Mail", [&](pstcore::pst&, pstcore::folder& mail) {
      pstcore::table& hierarchy = mail.get_hierarchy_table();
      hierarchy->add_row(c.row(mail));
      hierarchy->save();
    });
    const auto store = boost::make_shared<PSTAssetStore>(path_, L"", nullptr, 0, kInMemoryStateDatabase);
    const source_export::Exported exported = source_export::ExportSource(store, temp_.Path() / "chosen");
    ASSERT_EQ(kOperationSucceeded, exported.opened);
    EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
    // The Mail folder's own messages are saved; its sub-folder "Nested" is not reached.
    EXPECT_EQ(14, exported.result.outcome.processedCount) << exported.brief;
    ASSERT_EQ(1u, exported.loadNotes.size());
    const std::string note = ZentrelStringUtilities::WStringToUTF8(exported.loadNotes[0]);
    EXPECT_THAT(note, StartsWith("[Error] The folder "));
    EXPECT_THAT(note, HasSubstr("/Mail of " + path_ + " could not be read whole, and what it holds is left out: "));
    EXPECT_THAT(note, HasSubstr(c.reason));
    EXPECT_TRUE(exported.BriefHas(note)) << exported.brief;
    EXPECT_TRUE(exported.LogHas(note));
    fs::remove_all(temp_.Path() / "chosen");
  }
}

// A source replaced at its path after it was loaded (a sync client writing a newer copy) is read
// whole as it was loaded, by every thread: no item of the file put in its place is mixed into the
// first file's folders.
TEST_F(PSTCopyTest, ASourceReplacedAfterLoadingIsReadAsItWasLoaded) {
  const std::string other = temp_.File("other.pst");
  {
    SourcePSTWriter w(other);
    w.Folder(L"Mail", kFolderMail);
    for (int i = 0; i < 30; ++i) w.Message(L"Mail", L"IPM.Note", L"Of the other file " + std::to_wstring(i));
    w.Finish();
  }
  const auto store = boost::make_shared<PSTAssetStore>(path_, L"", nullptr, 0, kInMemoryStateDatabase);
  const source_export::Exported exported = source_export::ExportSource(store, temp_.Path() / "chosen", [&] {
    fs::rename(path_ + "", temp_.File("loaded.pst"));
    fs::rename(other, path_);
  });
  ASSERT_EQ(kOperationSucceeded, exported.opened);
  EXPECT_EQ(kOperationSucceeded, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(15, exported.result.outcome.processedCount) << exported.brief;
  EXPECT_EQ(0, exported.result.outcome.failedCount) << exported.brief;
  std::multiset<std::string> all;
  for (const auto& [folder, subjects] : exported.subjects) all.insert(subjects.begin(), subjects.end());
  for (const std::string& subject : all) EXPECT_THAT(subject, Not(HasSubstr("other file"))) << exported.brief;
  EXPECT_EQ(1u, all.count("Hello"));
}

// A FIFO or a socket given as the source is refused at once, named with the reason: its load
// never waits for a writer.
TEST_F(PSTSourceTest, AFifoOrASocketGivenAsTheSourceIsRefusedAtOnce) {
  const TestDeadline deadline(std::chrono::seconds(60));
  for (const special_files::Kind kind : {special_files::Kind::kFifo, special_files::Kind::kSocket}) {
    SCOPED_TRACE(special_files::NameOf(kind));
    const fs::path path = temp_.Path() / "special.pst";
    special_files::Make(kind, path);
    const auto logger = boost::make_shared<RecordingLogger>();
    const auto store = boost::make_shared<PSTAssetStore>(path.string(), L"", nullptr, 0, kInMemoryStateDatabase);
    EXPECT_EQ(kOperationFailed, store->Open({}, {}, {}, logger, false, 0, {}, {}));
    const std::string lines = ZentrelStringUtilities::WStringToUTF8(logger->Text());
    EXPECT_THAT(lines, HasSubstr(path.string()));
    EXPECT_THAT(lines, HasSubstr("(it is not a regular file)"));
  }
}

// An item whose attachment's data block is damaged is not written to text as if it were whole, of
// every kind converted: its conversion fails with the reason, as its copy into PST fails the item.
TEST_F(PSTSourceTest, AConversionFailsAMessageWhoseBlocksCannotBeRead) {
  using Convert =
      std::function<ItemResult(const boost::shared_ptr<IAsset>&, const boost::shared_ptr<RecordingLogger>&)>;
  struct Case {
    const wchar_t* folder;
    AssetFolderType folderType;
    const wchar_t* messageClass;
    Convert convert;
  };
  const Case cases[] = {
      {L"Mail", kFolderMail, L"IPM.Note",
       [](const boost::shared_ptr<IAsset>& asset, const boost::shared_ptr<RecordingLogger>& logger) {
         const auto mail = boost::dynamic_pointer_cast<IEmailAsset>(asset);
         std::ostringstream entry;
         EXPECT_EQ(kOperationFailed, mail->WriteMBOXEntry(entry, nullptr, nullptr));
         const auto text = boost::make_shared<ZTStringData>(boost::make_shared<std::string>());
         return mail->WriteMIME(text, nullptr, logger);
       }},
      {L"Calendar", kFolderCalendar, L"IPM.Appointment",
       [](const boost::shared_ptr<IAsset>& asset, const boost::shared_ptr<RecordingLogger>& logger) {
         std::ostringstream out;
         return boost::dynamic_pointer_cast<ICalendarEventAsset>(asset)->WriteICS(out, nullptr, 0, nullptr, logger);
       }},
      {L"Tasks", kFolderTasks, L"IPM.Task",
       [](const boost::shared_ptr<IAsset>& asset, const boost::shared_ptr<RecordingLogger>& logger) {
         std::ostringstream out;
         return boost::dynamic_pointer_cast<ITaskAsset>(asset)->WriteICS(out, nullptr, 0, nullptr, logger);
       }},
      {L"Contacts", kFolderContacts, L"IPM.Contact",
       [](const boost::shared_ptr<IAsset>& asset, const boost::shared_ptr<RecordingLogger>& logger) {
         std::ostringstream out;
         return boost::dynamic_pointer_cast<IContactAsset>(asset)->WriteVCard(out, 0, nullptr, logger);
       }},
      {L"Notes", kFolderNotes, L"IPM.StickyNote",
       [](const boost::shared_ptr<IAsset>& asset, const boost::shared_ptr<RecordingLogger>& logger) {
         std::ostringstream out;
         return boost::dynamic_pointer_cast<INoteAsset>(asset)->WriteText(out, nullptr, logger);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ZentrelStringUtilities::WStringToUTF8(c.messageClass));
    const std::string path = temp_.File("damaged.pst");
    fs::remove(path);
    {
      SourcePSTWriter w(path);
      w.Folder(c.folder, c.folderType);
      const auto m = w.Message(c.folder, c.messageClass, L"With attachment");
      std::vector<uint8_t> bytes(7000);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13 + i / 251);
      SourcePSTWriter::AddAttachment(*m, {L"data.bin", bytes});
      w.Finish();
    }
    // The one block of the file as large as the attachment's data: a byte of it changed.
    uint64_t offset = 0;
    {
      const auto db = pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), true);
      const auto bbt = db->read_bbt_root();
      const auto end = pstcore::make_btree_iterator(bbt, true);
      for (auto it = pstcore::make_btree_iterator(bbt, false); !(it == end); ++it) {
        if (it.value().stored_size >= 7000) offset = it.value().offset;
      }
    }
    ASSERT_NE(0u, offset);
    {
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(offset + 100));
      file.put('\x5A');
    }
    const auto logger = boost::make_shared<RecordingLogger>();
    const auto store = OpenSource(path);
    ASSERT_TRUE(store);
    const auto item = Only<IAsset>(store, c.folder);
    ASSERT_TRUE(item);
    ItemResult converted;
    EXPECT_NO_THROW(converted = c.convert(item, logger));
    EXPECT_EQ(kOperationFailed, converted);
    EXPECT_THAT(converted.Reason(), HasSubstr(L" cannot be converted: its data cannot be read whole ("));
    EXPECT_EQ(1u, logger->Lines().size());
    if (!logger->Lines().empty())
      EXPECT_THAT(logger->Lines()[0].message, HasSubstr(L" cannot be converted: its data cannot be read whole ("));
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
