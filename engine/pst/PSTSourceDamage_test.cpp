// PST files whose items cannot be read whole, copied into a new PST through the export and written
// through the conversions, end to end: an item is failed with its reason, or written without what
// could not be read and named as written incomplete, never written as if it were whole; and the
// export ends with warnings, naming each in its log and brief report. A copied message lacks
// nothing that every message must have.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/RecordingLogger.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/converters/PropertyAccess.h"
#include "engine/framework/IOutputStoreProvider.h"
#include "engine/mime/MBOXAssetFolder.h"
#include "engine/mime/OneOffEntryId.h"
#include "engine/pst/ExportAgent.h"
#include "engine/pst/testing/SourceExport.h"
#include "engine/pst/testing/SourcePST.h"
#include "pst/messaging/attachment_writer.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/folder_messages.h"
#include "pst/messaging/property_writers.h"
#include "pst/ndb/bt_page.h"

namespace ZentrelMIMEEngineCommon {
namespace {

namespace fs = std::filesystem;
using namespace source_pst;
using testing::HasSubstr;
using ZentrelStringUtilities::WStringToUTF8;

// Gives the message an attachment whose bytes are read whole but hold no property context: an
// attachment that a conversion cannot read.
void AddUnreadableAttachment(pstcore::message& m) {
  pstcore::GetOrCreateAttachmentTable(m);
  const pstcore::node_id nid = m.get_db()->alloc_nid(pstcore::nid_type_attachment);
  const pstcore::node garbage = m.get_node()->create_subnode(nid);
  garbage->resize(64);
  garbage->write(std::vector<uint8_t>(64, 0xEE), 0);
  m.get_node()->save_subnode(garbage);
  m.get_attachment_table()->add_row(nid);
}

// Every item of the folder `name` of the store, written through the conversion of its kind: the
// result of each, with the text written, or the failure of an item that could not be read.
struct Converted {
  std::wstring where;
  ItemResult result;
  std::string text;
};
std::vector<Converted> ConvertFolder(const boost::shared_ptr<IAssetStore>& store, const std::wstring& name) {
  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(store->GetRootFolder(), folders);
  std::vector<Converted> converted;
  for (const auto& folder : folders) {
    if (folder->GetName() != name) continue;
    const auto iterator = folder->GetAssetIterator(kIterateAll, nullptr, nullptr, nullptr);
    for (iterator->Begin(); iterator->HasCurrent(); iterator->Increment()) {
      const auto item = iterator->GetCurrent();
      if (!item->GetAsset()) {
        converted.push_back({item->GetSourceLocation(), ItemResult::Failed(item->GetFailureReason()), ""});
        continue;
      }
      std::ostringstream out;
      ItemResult result = ConvertItem(item->GetAsset(), out, nullptr);
      converted.push_back({item->GetSourceLocation(), std::move(result), out.str()});
    }
  }
  return converted;
}

// Every item to one mbox file: the export of a PST's mail through its conversion to MIME.
class MboxProvider : public IOutputStoreProvider {
 public:
  explicit MboxProvider(const std::string& path)
      : folder(boost::make_shared<MBOXAssetFolder>(path, L"Out", false, boost::weak_ptr<IAssetStore>(),
                                                   boost::weak_ptr<IAssetFolder>(), 0)) {}
  OperationResultCode GetOutputFolder(const boost::shared_ptr<IAssetFolder>&, const boost::shared_ptr<IAsset>&, bool,
                                      const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                      const boost::shared_ptr<ZentrelCommon::ILogger>&,
                                      boost::shared_ptr<IAssetFolderMutable>& outputFolder) override {
    outputFolder = folder;
    return kOperationSucceeded;
  }
  std::vector<boost::shared_ptr<IAssetStore>> GetOutputStores() override { return {}; }
  OperationResultCode CloseOutputStores(const boost::shared_ptr<ZentrelCommon::IProgressPresenter>&,
                                        const boost::shared_ptr<void>&) override {
    return kOperationSucceeded;
  }

  boost::shared_ptr<MBOXAssetFolder> folder;
};

class PSTSourceDamageTest : public testing::Test {
 protected:
  boost::shared_ptr<PSTAssetStore> Store() {
    return boost::make_shared<PSTAssetStore>(path_, L"", nullptr, 0, kInMemoryStateDatabase);
  }

  source_export::Exported Copy() { return source_export::ExportSource(Store(), temp_.Path() / "chosen"); }

  TempFolder temp_;
  const std::string path_ = temp_.File("source.pst");
  const DiagnosticCapture quiet_;
};

// A message with an attachment that cannot be read is converted without it: the conversion names
// what it left out, and an export through that conversion (to an mbox file) counts the message as
// written incomplete, names it with the attachment in its log and brief report, and ends with
// warnings. Its copy, which cannot take the attachment either, fails it with the reason.
TEST_F(PSTSourceDamageTest, AMessageConvertedWithoutAnAttachmentIsNamedAndTheExportWarns) {
  {
    SourcePSTWriter w(path_);
    w.Folder(L"Mail", kFolderMail);
    w.Message(L"Mail", L"IPM.Note", L"Whole");
    const auto lossy = w.Message(L"Mail", L"IPM.Note", L"Lossy");
    lossy->write_prop(kBody, std::wstring(L"The body is kept."));
    AddUnreadableAttachment(*lossy);
    w.Finish();
  }
  const std::wstring leftOut = L"attachment 1 could not be read and was left out: ";

  const auto store = OpenSource(path_);
  ASSERT_TRUE(store);
  const std::vector<Converted> converted = ConvertFolder(store, L"Mail");
  ASSERT_EQ(2u, converted.size());
  EXPECT_EQ(kOperationSucceeded, converted[0].result);
  EXPECT_EQ(kOperationWarnings, converted[1].result);
  ASSERT_EQ(1u, converted[1].result.LeftOut().size());
  EXPECT_THAT(converted[1].result.LeftOut()[0], testing::StartsWith(leftOut));
  EXPECT_THAT(converted[1].text, HasSubstr("The body is kept."));

  std::vector<boost::shared_ptr<IAssetFolder>> folders;
  CollectFolders(store->GetRootFolder(), folders);
  const auto provider = boost::make_shared<MboxProvider>(temp_.File("out.mbox"));
  const auto logger = boost::make_shared<RecordingLogger>();
  ExportAgent agent;
  int64_t foldersDone = 0;
  const ExportOutcome outcome =
      agent.DoExport(nullptr, folders, logger, nullptr, provider, kIterateAll, true, foldersDone);
  EXPECT_EQ(kOperationWarnings, outcome.code);
  EXPECT_EQ(2, outcome.processedCount);
  EXPECT_EQ(1, outcome.incompleteCount);
  std::wstring brief;
  for (const auto& line : logger->Lines()) {
    if (line.toMemory) brief += line.message + L"\n";
  }
  const std::wstring named = L"[Warning] Written incomplete: " + converted[1].where + L" - " + leftOut;
  EXPECT_THAT(brief, HasSubstr(named)) << WStringToUTF8(brief);
  EXPECT_THAT(brief, testing::Not(HasSubstr(L"Operation completed successfully")));
  EXPECT_THAT(TempFolder::ReadFile(temp_.File("out.mbox")), HasSubstr("The body is kept."));
  store->Close({}, {});

  const source_export::Exported exported = Copy();
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.processedCount);
  EXPECT_EQ(1, exported.result.outcome.failedCount);
  EXPECT_TRUE(exported.BriefHas("[Error] Failed item: " + WStringToUTF8(converted[1].where))) << exported.brief;
}

// A distribution list keeps each member in two lists: one whose one-off entries cannot be read has
// its members from the other, and is converted whole; one whose two lists both fail is converted
// without its members, which are named.
TEST_F(PSTSourceDamageTest, AListWhoseOneOffMembersCannotBeReadIsConvertedFromItsOtherMembers) {
  {
    SourcePSTWriter w(path_);
    w.Folder(L"Contacts", kFolderContacts);
    const boost::shared_ptr<pstcore::pst> file = w.File();
    const auto named = [&](uint32_t lid) {
      return pstcore::make_prop_tag(pstcore::GetOrCreateNamedPropById(file->get_name_map(), kPSETIDAddress, lid, true),
                                    0x1102);
    };
    const std::vector<uint8_t> damaged(40, 0xEE);
    for (const wchar_t* subject : {L"Members kept", L"Members lost"}) {
      const auto list = w.Message(L"Contacts", L"IPM.DistList", subject);
      std::vector<std::vector<uint8_t>> members;
      for (const wchar_t* name : {L"Ann", L"Bo"}) {
        members.push_back(std::wstring(subject) == L"Members kept"
                              ? MakeOneOffEntryId(name, L"SMTP", std::wstring(name) + L"@example.com")
                              : damaged);
      }
      pstcore::WriteMultiValuedProperty(list->get_property_bag(), named(0x8054), {damaged, damaged});
      pstcore::WriteMultiValuedProperty(list->get_property_bag(), named(0x8055), members);
    }
    file->get_name_map().save();
    w.Finish();
  }
  const auto store = OpenSource(path_);
  ASSERT_TRUE(store);
  const std::vector<Converted> converted = ConvertFolder(store, L"Contacts");
  ASSERT_EQ(2u, converted.size());
  EXPECT_EQ(kOperationSucceeded, converted[0].result);
  EXPECT_THAT(converted[0].text, HasSubstr("X-ADDRESSBOOKSERVER-MEMBER;CN=\"Ann\":mailto:Ann@example.com\r\n"));
  EXPECT_THAT(converted[0].text, HasSubstr("X-ADDRESSBOOKSERVER-MEMBER;CN=\"Bo\":mailto:Bo@example.com\r\n"));
  EXPECT_EQ(kOperationWarnings, converted[1].result);
  EXPECT_EQ(
      (std::vector<std::wstring>{L"member 1 of the list: no entry of it gives an e-mail address that can be read",
                                 L"member 2 of the list: no entry of it gives an e-mail address that can be read"}),
      converted[1].result.LeftOut());
  EXPECT_THAT(converted[1].text, testing::Not(HasSubstr("X-ADDRESSBOOKSERVER-MEMBER")));
}

// An event whose recurrence is cut short is written as its first occurrence, and its conversion
// names the recurrence it was written without, rather than answering it as whole.
TEST_F(PSTSourceDamageTest, AnEventWhoseRecurrenceCannotBeReadIsNamedAsWrittenWithoutIt) {
  {
    SourcePSTWriter w(path_);
    w.Folder(L"Calendar", kFolderCalendar);
    const boost::shared_ptr<pstcore::pst> file = w.File();
    const auto named = [&](uint32_t lid, uint16_t type) {
      return pstcore::make_prop_tag(
          pstcore::GetOrCreateNamedPropById(file->get_name_map(), kPSETIDAppointment, lid, true), type);
    };
    const auto event = w.Message(L"Calendar", L"IPM.Appointment", L"Weekly");
    event->write_prop(named(0x820D, 0x0040), int64_t{1710000000});
    event->write_prop(named(0x820E, 0x0040), int64_t{1710003600});
    // The start of a weekly pattern (reader and writer versions, frequency, type), cut short.
    event->write_prop(named(0x8216, 0x0102), std::vector<uint8_t>{0x04, 0x30, 0x04, 0x30, 0x0B, 0x20, 0x01, 0x00});
    file->get_name_map().save();
    w.Finish();
  }
  const auto store = OpenSource(path_);
  ASSERT_TRUE(store);
  const std::vector<Converted> converted = ConvertFolder(store, L"Calendar");
  ASSERT_EQ(1u, converted.size());
  EXPECT_EQ(kOperationWarnings, converted[0].result) << converted[0].result;
  ASSERT_EQ(1u, converted[0].result.LeftOut().size());
  EXPECT_THAT(converted[0].result.LeftOut()[0], testing::StartsWith(L"its recurrence, from which no rule can be made"));
  EXPECT_THAT(converted[0].text, HasSubstr("SUMMARY"));
  EXPECT_THAT(converted[0].text, testing::Not(HasSubstr("RRULE")));
}

// ---- Blocks that fail their check ----

// Runs `visit` on the folder `folderName` of the file, opened read-only.
void VisitFolder(const std::string& path, const std::wstring& folderName,
                 const std::function<void(pstcore::folder&)>& visit) {
  pstcore::pst file(pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), true));
  for (const boost::shared_ptr<pstcore::folder> folder :
       pstcore::get_subfolders(pstcore::open_folder(file, pstcore::ipm_subtree_id(file)))) {
    if (pstcore::const_property_object::read_prop_wstring(folder->get_property_bag(), kDisplayName) == folderName) {
      visit(*folder);
    }
  }
}

// Runs `visit` on the message of `subject` in the folder `folderName` of the file; answers its node id.
pstcore::node_id VisitMessage(const std::string& path, const std::wstring& folderName, const std::wstring& subject,
                              const std::function<void(pstcore::message&)>& visit = {}) {
  pstcore::node_id found = 0;
  VisitFolder(path, folderName, [&](pstcore::folder& folder) {
    for (auto it = pstcore::message_begin(folder), end = pstcore::message_end(folder); !(it == end); ++it) {
      if (pstcore::const_property_object::read_prop_wstring((*it)->get_property_bag(), kSubject) != subject) continue;
      found = (*it)->get_id();
      if (visit) visit(**it);
    }
  });
  EXPECT_NE(0u, found) << "no message " << WStringToUTF8(subject);
  return found;
}

// Changes one byte of the block `bid` of the file, so that the block fails its check when read.
void DamageBlock(const std::string& path, pstcore::block_id bid) {
  uint64_t offset = 0;
  {
    const auto db = pstcore::open_database(ZentrelStringUtilities::UTF8ToWString(path), true);
    const auto bbt = db->read_bbt_root();
    const auto end = pstcore::make_btree_iterator(bbt, true);
    for (auto it = pstcore::make_btree_iterator(bbt, false); !(it == end); ++it) {
      if (it.key() == bid) offset = it.value().offset;
    }
  }
  ASSERT_NE(0u, offset);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset + 8));
  const char byte = static_cast<char>(file.get() ^ 0x5A);
  file.seekp(static_cast<std::streamoff>(offset + 8));
  file.put(byte);
}

// A message whose recipient table fails its check is not copied without its recipients as if it
// were whole: its copy fails, named with the reason, as its conversion fails; the rest is copied
// and the export ends with warnings.
TEST_F(PSTSourceDamageTest, AMessageWhoseRecipientsCannotBeReadFailsItsCopyAndItsConversion) {
  {
    SourcePSTWriter w(path_);
    w.Folder(L"Mail", kFolderMail);
    w.Message(L"Mail", L"IPM.Note", L"Whole");
    const auto damaged = w.Message(L"Mail", L"IPM.Note", L"Damaged recipients");
    SourcePSTWriter::AddRecipients(*damaged, {{1, L"Ann", L"ann@example.com"}, {2, L"Bo", L"bo@example.com"}});
    w.Finish();
  }
  pstcore::block_id recipients = 0;
  const pstcore::node_id damaged = VisitMessage(path_, L"Mail", L"Damaged recipients", [&](pstcore::message& m) {
    recipients = m.get_node()->lookup_subnode(pstcore::nid_recipient_table)->get_data_id();
  });
  DamageBlock(path_, recipients);

  const source_export::Exported exported = Copy();
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.processedCount);
  EXPECT_EQ(1, exported.result.outcome.failedCount);
  EXPECT_EQ(1, exported.Messages());
  EXPECT_EQ(1u, exported.subjects.at("/Mail").count("Whole"));
  const std::string failed = "[Error] Failed item: " + path_ + ", folder ";
  const std::string where = ", message node " + std::to_string(damaged) + " - Exception occurred during conversion - ";
  for (const std::string* text : {&exported.brief, &exported.log}) {
    EXPECT_THAT(*text, HasSubstr(failed)) << *text;
    EXPECT_THAT(*text, HasSubstr(where)) << *text;
  }

  const auto store = OpenSource(path_);
  ASSERT_TRUE(store);
  const std::vector<Converted> converted = ConvertFolder(store, L"Mail");
  ASSERT_EQ(2u, converted.size());
  EXPECT_EQ(kOperationSucceeded, converted[0].result);
  EXPECT_EQ(kOperationFailed, converted[1].result);
  EXPECT_THAT(converted[1].result.Reason(), HasSubstr(L" cannot be converted: its data cannot be read whole ("));
}

// The table of a folder's associated items that fails its check hides none of the folder's items:
// they are copied and converted, and one item in the place of the associated ones names them with
// the reason; the export ends with warnings.
TEST_F(PSTSourceDamageTest, AFolderWhoseAssociatedItemsCannotBeReadKeepsItsItems) {
  {
    SourcePSTWriter w(path_);
    w.Folder(L"Notes", kFolderNotes);
    w.Message(L"Notes", L"IPM.StickyNote", L"Remember")->write_prop(kBody, std::wstring(L"Remember the milk"));
    w.Associated(L"Notes", L"IPM.Microsoft.FolderDesign.NamedView", L"View");
    w.Finish();
  }
  pstcore::block_id associated = 0;
  VisitFolder(path_, L"Notes", [&](pstcore::folder& folder) {
    associated = pstcore::AssociatedContentsTableLazy(folder)->get_node()->get_data_id();
  });
  DamageBlock(path_, associated);
  const std::string named =
      "its associated items - the table of the folder's associated items (its views, rules, "
      "forms and settings) could not be read, and they are left out: ";

  const source_export::Exported exported = Copy();
  EXPECT_TRUE(exported.loadNotes.empty()) << WStringToUTF8(exported.loadNotes.front());
  EXPECT_EQ(kOperationWarnings, exported.result.outcome.code) << exported.brief;
  EXPECT_EQ(1, exported.result.outcome.processedCount);
  EXPECT_EQ(0, exported.result.outcome.associatedCount);
  EXPECT_EQ(1, exported.result.outcome.failedCount);
  EXPECT_EQ(1u, exported.subjects.at("/Notes").count("Remember"));
  EXPECT_TRUE(exported.BriefHas("[Error] Failed item: " + path_ + ", folder ")) << exported.brief;
  EXPECT_TRUE(exported.BriefHas(named)) << exported.brief;
  EXPECT_TRUE(exported.LogHas(named));

  const auto store = OpenSource(path_);
  ASSERT_TRUE(store);
  const std::vector<Converted> converted = ConvertFolder(store, L"Notes");
  ASSERT_EQ(2u, converted.size());
  EXPECT_EQ(kOperationSucceeded, converted[0].result);
  EXPECT_EQ("Remember the milk", converted[0].text);
  EXPECT_EQ(kOperationFailed, converted[1].result);
  EXPECT_THAT(WStringToUTF8(converted[1].where), testing::EndsWith(", its associated items"));
  EXPECT_THAT(converted[1].result.Reason(), HasSubstr(L"could not be read, and they are left out: "));
}

// ---- A file cut while it is exported ----

// A file of three folders of 40 messages each, cut after the load to a part of its size: every
// message the load counted is either in the copy or in the report's count of items that failed,
// the folders with messages left out are named, and the log says once that the file shrank since
// it was loaded.
TEST_F(PSTSourceDamageTest, AFileCutDuringTheExportCountsEveryMessageItDoesNotHold) {
  const std::vector<std::wstring> folders{L"First", L"Second", L"Third"};
  constexpr int kPerFolder = 40;
  {
    SourcePSTWriter w(path_);
    for (const std::wstring& folder : folders) {
      w.Folder(folder, kFolderMail);
      for (int i = 0; i < kPerFolder; ++i) {
        w.Message(folder, L"IPM.Note", folder + L" " + std::to_wstring(i))
            ->write_prop(kBody, std::wstring(3000, static_cast<wchar_t>(L'a' + i % 26)));
      }
    }
    w.Finish();
  }
  const std::string whole = TempFolder::ReadFile(path_);
  const std::string cut = temp_.File("cut.pst");
  for (const int eighths : {2, 4, 6}) {
    const uint64_t keep = whole.size() * eighths / 8;
    SCOPED_TRACE(keep);
    fs::copy_file(path_, cut, fs::copy_options::overwrite_existing);
    const fs::path chosen = temp_.Path() / ("chosen" + std::to_string(eighths));
    const source_export::Exported exported = source_export::ExportSource(
        boost::make_shared<PSTAssetStore>(cut, L"", nullptr, 0, kInMemoryStateDatabase), chosen,
        [&] { fs::resize_file(cut, keep); });
    ASSERT_EQ(kOperationSucceeded, exported.opened);
    const ExportOutcome& outcome = exported.result.outcome;
    EXPECT_NE(kOperationSucceeded, outcome.code) << exported.brief;
    EXPECT_EQ(exported.Messages(), outcome.processedCount) << exported.brief;
    EXPECT_EQ(3 * kPerFolder, outcome.processedCount + outcome.failedCount + outcome.skippedCount) << exported.brief;
    EXPECT_TRUE(exported.BriefHas("Total number of items skipped or failed: " +
                                  std::to_string(outcome.failedCount + outcome.skippedCount)))
        << exported.brief;
    for (const std::wstring& folder : folders) {
      const auto held = exported.subjects.find("/" + WStringToUTF8(folder));
      const size_t copied = held == exported.subjects.end() ? 0 : held->second.size();
      if (copied < kPerFolder) {
        EXPECT_TRUE(exported.BriefHas("failed or could not be read:") && exported.BriefHas("\n    /" + WStringToUTF8(folder)))
            << exported.brief;
      }
    }
    const std::string changed = "[Warning] The PST file " + cut + " changed while it was exported: it held " +
                                std::to_string(whole.size()) + " bytes when the source was loaded and holds " +
                                std::to_string(keep) + " now";
    EXPECT_TRUE(exported.BriefHas(changed)) << exported.brief;
    const size_t first = exported.log.find(changed);
    EXPECT_NE(std::string::npos, first) << exported.log;
    EXPECT_EQ(std::string::npos, exported.log.find(changed, first + 1));
  }
}

// ---- What every message must have ----

// A message copied from one without a last-modification time gets one, which every message must
// have: its creation time, else its delivery time; its other times stay as they are.
TEST_F(PSTSourceDamageTest, ACopyWithoutALastModificationTimeGetsItsCreationOrDeliveryTime) {
  constexpr int64_t kCreated = 1600000000;
  constexpr int64_t kDelivered = 1600000100;
  {
    SourcePSTWriter w(path_);
    w.Folder(L"Mail", kFolderMail);
    const auto created = w.Message(L"Mail", L"IPM.Note", L"Created");
    created->write_prop(pstcore::tag_creation_time, kCreated);
    created->get_property_bag().remove_prop(pstcore::tag_last_modification_time);
    const auto delivered = w.Message(L"Mail", L"IPM.Note", L"Delivered");
    delivered->write_prop(kDeliveryTime, kDelivered);
    delivered->get_property_bag().remove_prop(pstcore::tag_last_modification_time);
    delivered->get_property_bag().remove_prop(pstcore::tag_creation_time);
    w.Finish();
  }
  const source_export::Exported exported = Copy();
  EXPECT_EQ(kOperationSucceeded, exported.result.outcome.code) << exported.brief;
  ASSERT_EQ(1u, exported.result.pstFiles.size());
  const std::string copy = exported.result.pstFiles.front().path;
  struct Expected {
    const wchar_t* subject;
    int64_t created;
    int64_t modified;
  };
  for (const Expected& e : {Expected{L"Created", kCreated, kCreated}, Expected{L"Delivered", kDelivered, kDelivered}}) {
    SCOPED_TRACE(WStringToUTF8(e.subject));
    VisitMessage(copy, L"Mail", e.subject, [&](pstcore::message& message) {
      pstcore::property_bag& bag = message.get_property_bag();
      ASSERT_TRUE(bag.prop_exists(pstcore::tag_last_modification_time));
      EXPECT_EQ(e.modified, pstcore::const_property_object::read_prop_time_t(bag, pstcore::tag_last_modification_time));
      EXPECT_EQ(e.created, pstcore::const_property_object::read_prop_time_t(bag, pstcore::tag_creation_time));
      // The folder's row says the same.
      pstcore::table& contents = pstcore::ContentsTableLazy(*message.get_parent_folder());
      EXPECT_EQ(bag.get_value_8(pstcore::tag_last_modification_time),
                contents->get_cell_value(contents->lookup_row(message.get_id()), pstcore::tag_last_modification_time));
    });
  }
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
