// Items written into a folder of an output file made from the template: the message of each
// item, the answers to the export, and nothing left behind by an item that is not written.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "Common/CommonLib/ZentrelLogger.h"
#include "Common/CommonLib/testing/RecordingProgress.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/framework/IAsset.h"
#include "engine/pst/PSTAssetFolder.h"
#include "engine/pst/PSTAssetStore.h"
#include "engine/pst/PSTAssets.h"
#include "pst/messaging/folder.h"
#include "pst/messaging/message.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// A mail whose conversion writes its subject and then answers `status`, or runs `during`.
class ScriptedMail : public IEmailAsset {
 public:
  ScriptedMail(std::wstring subject, ItemResult status) : subject_(std::move(subject)), status_(std::move(status)) {}
  // Takes a bare status code for the tests that need no named parts, and wraps it in the
  // ItemResult that ConvertToPST hands back.
  ScriptedMail(std::wstring subject, OperationResultCode status)
      : ScriptedMail(std::move(subject), ItemResult(status)) {}

  std::wstring GetName() override { return subject_; }
  std::wstring GetDescription() override { return subject_; }
  // ImportAsset passes this size to the store's NoteItemWritten, so each of these mails reports 0
  // there, however long its body is.
  uint64_t GetSize() override { return 0; }
  OperationResultCode ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return kOperationFailed;
  }
  std::string GetID() override { return ""; }
  std::vector<std::pair<AddressKind, std::wstring>> GetAddresses(const std::set<AddressKind>&) override { return {}; }
  std::wstring GetSubject() override { return subject_; }
  int64_t GetSentDate() override { return 0; }
  int64_t GetReceivedDate() override { return 0; }
  std::vector<std::wstring> GetAttachmentNames() override { return {}; }
  ItemResult WriteMBOXEntry(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                            const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return ItemResult(kOperationFailed);
  }
  ItemResult WriteMIME(const boost::shared_ptr<ZTDataStreamOut>&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                       const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return ItemResult(kOperationFailed);
  }
  // ImportAsset calls this inside its save scope on a message that already has its row in the
  // folder. The values are written before the throw or the answer, so an item that fails has
  // something to undo.
  ItemResult ConvertToPST(pstcore::pst*, const boost::shared_ptr<pstcore::message>& target,
                          const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                          const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    ++conversions;
    target->write_prop(pstcore::tag_subject, subject_);
    if (markRead) target->write_prop(pstcore::tag_message_flags, int32_t{1});
    // A value too large for the message's heap is saved into a subnode of its own.
    if (large) target->write_prop(kBody, std::wstring(20000, L'x'));
    // Thrown after the writes above: the subject, and the flags and body if asked for, are already
    // in the message when ImportAsset catches the exception.
    if (throws) throw std::runtime_error("conversion broke");
    return status_;
  }

  // The low 16 bits, 0x001F, mark a Unicode string, so the value is written from a std::wstring.
  // The 20000 characters of a large mail come to 40000 bytes at two bytes each.
  static constexpr pstcore::prop_tag kBody = 0x1000001F;  // PidTagBody

  bool markRead = false;
  bool large = false;
  bool throws = false;
  int conversions = 0;

 private:
  std::wstring subject_;
  ItemResult status_;
};

// A mail copied from a PST message: its conversion writes the values of its source, here a
// subject and, when given, a class and flags.
class CopiedMail : public ScriptedMail, public PSTMessageCopy {
 public:
  // ImportAsset tells a copy by its cast to PSTMessageCopy, not by its asset type. This mail
  // therefore takes the IEmailAsset conversion like a ScriptedMail, but starts from an unstamped
  // message.
  CopiedMail() : ScriptedMail(L"copied", kOperationSucceeded) {}
  ItemResult ConvertToPST(pstcore::pst* file, const boost::shared_ptr<pstcore::message>& target,
                          const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                          const boost::shared_ptr<ZentrelCommon::ILogger>& logger) override {
    // An empty class is not written at all, so the property stays absent and GiveClassAndFlags has
    // to supply it.
    if (!sourceClass.empty()) target->write_prop(pstcore::tag_message_class, sourceClass);
    if (sourceFlags >= 0) target->write_prop(pstcore::tag_message_flags, sourceFlags);
    return ScriptedMail::ConvertToPST(file, target, cancelable, logger);
  }

  std::wstring sourceClass;
  // Below zero means that the source has no flags. Zero could not stand for that, since it is a
  // value a message can hold.
  int32_t sourceFlags = -1;
};

// An item that claims a type but offers none of the typed interfaces.
class UntypedAsset : public IAsset {
 public:
  // With any type, ConversionOf finds no typed interface and gives back an empty Conversion, so
  // ImportAsset creates no message and its result stays at kOperationFailed.
  explicit UntypedAsset(AssetType type) : type_(type) {}
  std::wstring GetName() override { return L"untyped"; }
  std::wstring GetDescription() override { return L"untyped"; }
  AssetType GetAssetType() const override { return type_; }
  uint64_t GetSize() override { return 0; }
  OperationResultCode ConvertToXML(std::ostream&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                                   const boost::shared_ptr<ZentrelCommon::ILogger>&) override {
    return kOperationFailed;
  }

 private:
  AssetType type_;
};

// Each test calls Open first, which fills `store` and `inbox`; the helpers below use `inbox`
// without checking it. The counts come from the open store's folder, while SubjectsOnDisk reads
// the file through a second store.
class PSTAssetImportTest : public testing::Test {
 protected:
  // A `limit` of 0 leaves the file without a bound; with 1 the first committed item fills it. The
  // function returns void because the ASSERT macros need that.
  void Open(uint64_t limit = 0, const boost::shared_ptr<ZentrelCommon::ILogger>& log = {}) {
    store = boost::make_shared<PSTAssetStore>(temp.File("out.pst"), L"Out", nullptr, limit, kInMemoryStateDatabase);
    ASSERT_EQ(kOperationSucceeded, store->Open({}, {}, {}, log, true, 0, {}, {}));
    boost::shared_ptr<IAssetFolderMutable> found;
    ASSERT_EQ(kOperationSucceeded, store->GetDefaultFolderMutable(kAssetEmail, true, {}, {}, found));
    // The tests need the concrete folder, since they look past the import interface at its PST
    // folder, counts and rows.
    inbox = boost::dynamic_pointer_cast<PSTAssetFolder>(found);
    ASSERT_TRUE(inbox);
  }

  // Gives only the code; a test that wants the parts left out calls ImportAsset itself. The
  // cancelable and logger are null, and the UID can be any text because ImportAsset ignores that
  // argument.
  uint32_t Import(const boost::shared_ptr<IAsset>& asset) {
    return inbox->ImportAsset(asset, progress, {}, {}, "uid").code;
  }

  // This is the count stored as a property of the folder, not the number of its rows.
  // RemoveUnwrittenMessage corrects the two in separate steps, so the tests check both.
  uint32_t ContentCount() { return inbox->GetPSTFolder()->get_property_bag().get_value_4(pstcore::tag_content_count); }
  uint32_t UnreadCount() {
    return inbox->GetPSTFolder()->get_property_bag().get_value_4(pstcore::tag_content_unread_count);
  }
  uint64_t Rows() { return pstcore::ContentsTableLazy(*inbox->GetPSTFolder())->size(); }

  // The subjects of the Inbox's messages as a fresh reader of the committed file sees them.
  std::vector<std::wstring> SubjectsOnDisk() {
    // ImportAsset commits only when many writes are pending or a save is due, so without this the
    // second store could miss the latest items.
    inbox->EndImport({}, {}, {}, {});
    const auto reader =
        boost::make_shared<PSTAssetStore>(temp.File("out.pst"), L"", nullptr, 0, kInMemoryStateDatabase);
    EXPECT_EQ(kOperationSucceeded, reader->Open({}, {}, {}, {}, false, 0, {}, {}));
    const auto folder = boost::dynamic_pointer_cast<PSTAssetFolder>(reader->GetRootFolder()->GetSubFolder(L"Inbox"));
    std::vector<std::wstring> subjects;
    // A missing Inbox gives an empty list, so the caller's comparison fails instead of a null
    // folder being used below.
    if (!folder) return subjects;
    pstcore::table& contents = pstcore::ContentsTableLazy(*folder->GetPSTFolder());
    const auto& db = folder->GetPSTFolder()->get_db();
    for (uint64_t row = 0; row < contents->size(); ++row) {
      // A row's id in the contents table is the node id of its message, which is how the message
      // is found and opened here.
      const auto m = pstcore::MakeMessageObject(db->lookup_node(contents->get_row_id(row)), nullptr);
      subjects.push_back(
          pstcore::const_property_object::read_prop_wstring(m->get_property_bag(), pstcore::tag_subject));
    }
    // The count stored with the folder has to agree with its rows in the committed file too, not
    // just in memory.
    EXPECT_EQ(contents->size(), folder->GetPSTFolder()->get_property_bag().get_value_4(pstcore::tag_content_count));
    reader->Close({}, {});
    return subjects;
  }

  // Declared first and so destroyed last, after the fixture has let go of its pointers to the
  // store whose file lies in this folder.
  TempFolder temp;
  boost::shared_ptr<PSTAssetStore> store;
  boost::shared_ptr<PSTAssetFolder> inbox;
  boost::shared_ptr<RecordingProgress> progress = boost::make_shared<RecordingProgress>();
};

TEST_F(PSTAssetImportTest, AWrittenMailIsANoteMessageCountedInItsFolder) {
  Open();
  EXPECT_EQ(kImportWritten, Import(boost::make_shared<ScriptedMail>(L"first", kOperationSucceeded)));
  EXPECT_EQ(1u, ContentCount());
  EXPECT_EQ(1u, UnreadCount());
  auto read = boost::make_shared<ScriptedMail>(L"second", kOperationSucceeded);
  read->markRead = true;
  EXPECT_EQ(kImportWritten, Import(read));
  EXPECT_EQ(2u, ContentCount());
  // The second mail sets the read flag during its conversion, so the content count goes from 1 to
  // 2 while the unread count stays at 1.
  EXPECT_EQ(1u, UnreadCount());

  pstcore::table& contents = pstcore::ContentsTableLazy(*inbox->GetPSTFolder());
  const auto m =
      pstcore::MakeMessageObject(inbox->GetPSTFolder()->get_db()->lookup_node(contents->get_row_id(0)), nullptr);
  EXPECT_EQ(L"IPM.Note",
            pstcore::const_property_object::read_prop_wstring(m->get_property_bag(), pstcore::tag_message_class));
  EXPECT_TRUE(m->get_property_bag().prop_exists(pstcore::tag_message_size));
  // The list follows the rows of the contents table, so this also checks that the items stand in
  // the order of their import.
  EXPECT_EQ((std::vector<std::wstring>{L"first", L"second"}), SubjectsOnDisk());
}

TEST_F(PSTAssetImportTest, ACopiedMessageHasItsSourcesValuesAndAClassAndFlagsAtLeast) {
  Open();
  const auto bare = boost::make_shared<CopiedMail>();
  const auto classed = boost::make_shared<CopiedMail>();
  classed->sourceClass = L"IPM.Note.Custom";
  classed->sourceFlags = 1;
  ASSERT_EQ(kImportWritten, Import(bare));
  ASSERT_EQ(kImportWritten, Import(classed));
  // The bare copy ends with flags 0 and counts as unread; the other carries flags 1 from its
  // source and does not.
  EXPECT_EQ(1u, UnreadCount());

  struct Expected {
    std::wstring messageClass;
    uint32_t flags;
  };
  // The first pair is what GiveClassAndFlags fills in: the class ConversionFor chose for a mail,
  // and 0 because the message is not an associated one. The second pair is the source's own, which
  // must not be overwritten.
  const Expected expected[] = {{L"IPM.Note", 0}, {L"IPM.Note.Custom", 1}};
  pstcore::table& contents = pstcore::ContentsTableLazy(*inbox->GetPSTFolder());
  for (uint64_t row = 0; row < 2; ++row) {
    const auto m =
        pstcore::MakeMessageObject(inbox->GetPSTFolder()->get_db()->lookup_node(contents->get_row_id(row)), nullptr);
    pstcore::property_bag& bag = m->get_property_bag();
    EXPECT_EQ(expected[row].messageClass,
              pstcore::const_property_object::read_prop_wstring(bag, pstcore::tag_message_class));
    EXPECT_EQ(expected[row].flags, bag.get_value_4(pstcore::tag_message_flags));
    // No value of the writer's own: no times, no search key.
    for (const pstcore::prop_tag stamp :
         {pstcore::tag_creation_time, pstcore::tag_last_modification_time, pstcore::tag_search_key}) {
      EXPECT_FALSE(bag.prop_exists(stamp)) << std::hex << stamp;
      EXPECT_FALSE(contents->prop_exists(row, stamp)) << std::hex << stamp;
    }
    // The flags are held twice, in the message and in its row of the contents table, and the two
    // must agree.
    EXPECT_EQ(expected[row].flags, contents->get_cell_value(row, pstcore::tag_message_flags));
  }
  EXPECT_EQ((std::vector<std::wstring>{L"copied", L"copied"}), SubjectsOnDisk());
}

// What the export logs while the file holds an item not saved yet reaches the log file only with
// the line of the save that holds the item, whatever the line: a cut before the save leaves a log
// that tells of nothing the file does not hold.
TEST_F(PSTAssetImportTest, LinesLoggedOverUnsavedWorkReachTheLogFileWithItsSave) {
  const std::string logPath = temp.File("log.txt");
  const auto log = boost::make_shared<ZentrelLogger>(logPath, false, 0);
  Open(0, log);
  ASSERT_EQ(kImportWritten, Import(boost::make_shared<ScriptedMail>(L"first", kOperationSucceeded)));
  log->Log(L"[Warning] about the item", true, true);
  // The mail imported above is not saved yet, so the line must be held back, although it has
  // already been logged.
  EXPECT_EQ(TempFolder::ReadFile(logPath).find("about the item"), std::string::npos);
  inbox->EndImport({}, {}, {}, {});
  store->Close({}, {});
  const std::string text = TempFolder::ReadFile(logPath);
  const size_t about = text.find("[Warning] about the item\r\n");
  ASSERT_NE(about, std::string::npos) << text;
  // The search starts at the warning, so a save line that stands only before it does not count:
  // the held line has to come ahead of the save that covers its item.
  EXPECT_NE(text.find("Saved to disk: ", about), std::string::npos) << text;
  // Nothing unsaved: a line goes to the file at once.
  log->Log(L"after the save", false, true);
  EXPECT_NE(TempFolder::ReadFile(logPath).find("after the save\r\n"), std::string::npos);
}

TEST_F(PSTAssetImportTest, AnItemThatIsNotWrittenLeavesNothingBehind) {
  Open();
  // One kept item makes the counts start at 1. RemoveUnwrittenMessage does not lower a count of 0,
  // so from an empty folder an item taken off twice would go unnoticed; from 1 it would show as 0.
  ASSERT_EQ(kImportWritten, Import(boost::make_shared<ScriptedMail>(L"kept", kOperationSucceeded)));
  struct Case {
    OperationResultCode status;
    uint32_t code;
  };
  // None of these statuses counts as written, so each message is created and then removed again.
  // What differs is the answer, which tells the export whether the item failed, should be tried
  // again or was cancelled.
  for (const Case c : {Case{kOperationFailed, kImportFailed}, Case{kOperationBusy, kImportRetry},
                       Case{kOperationAborted, kImportCancelled}}) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(c.code, Import(boost::make_shared<ScriptedMail>(L"dropped", c.status)));
    EXPECT_EQ(1u, ContentCount());
    EXPECT_EQ(1u, UnreadCount());
    EXPECT_EQ(1u, Rows());
  }
  auto broken = boost::make_shared<ScriptedMail>(L"dropped", kOperationSucceeded);
  // Removal lowers the unread count only for a message that is not read. This one sets its read
  // flag before it throws, and the count must still come back to 1.
  broken->markRead = true;
  broken->throws = true;
  EXPECT_EQ(kImportFailed, Import(broken)) << "an exception of the conversion fails the item only";
  EXPECT_EQ(1u, ContentCount());
  EXPECT_EQ(1u, UnreadCount());
  EXPECT_EQ(1u, Rows());
  // The same after values were saved into subnodes of the message, which its failure undoes.
  auto brokenLarge = boost::make_shared<ScriptedMail>(L"dropped", kOperationSucceeded);
  brokenLarge->large = true;
  brokenLarge->throws = true;
  EXPECT_EQ(kImportFailed, Import(brokenLarge));
  EXPECT_EQ(1u, ContentCount());
  EXPECT_EQ(1u, Rows());
  auto large = boost::make_shared<ScriptedMail>(L"large", kOperationSucceeded);
  large->large = true;
  // The same large body without the throw is written, so the failure above came from the exception
  // and not from the size of the value.
  EXPECT_EQ(kImportWritten, Import(large));
  EXPECT_EQ(2u, ContentCount());

  // A busy item tried again is written once.
  EXPECT_EQ(kImportWritten, Import(boost::make_shared<ScriptedMail>(L"later", kOperationSucceeded)));
  EXPECT_EQ((std::vector<std::wstring>{L"kept", L"large", L"later"}), SubjectsOnDisk());
}

// An item that its conversion wrote without some of its parts is kept, counted in its folder, and
// the import names the parts; a full file still says so.
TEST_F(PSTAssetImportTest, AnItemWrittenWithoutSomePartsIsKeptAndThePartsNamed) {
  for (const uint64_t limit : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(limit);
    // Both passes use the same path, so the file of the first has to go before Open makes a new
    // one.
    std::filesystem::remove(temp.File("out.pst"));
    Open(limit);
    // A result made without a status counts as written, and adding a left out part does not change
    // that.
    ItemResult lossy;
    lossy.AddLeftOut(L"attachment \"a.pdf\" could not be read");
    const AssetOperationResult result =
        inbox->ImportAsset(boost::make_shared<ScriptedMail>(L"lossy", lossy), progress, {}, {}, "uid");
    // On a full file ImportAsset replaces only the code of its result, so the names of the parts
    // left out must come through with either limit.
    EXPECT_EQ(limit == 0 ? kImportWritten : kImportWrittenSizeLimitReached, result.code);
    EXPECT_EQ(lossy.LeftOut(), result.leftOut);
    EXPECT_EQ(1u, ContentCount());
    EXPECT_EQ((std::vector<std::wstring>{L"lossy"}), SubjectsOnDisk());
    store->Close({}, {});
  }
}

TEST_F(PSTAssetImportTest, TypesWithoutAMessageClassOrInterfaceAreRefused) {
  Open();
  // kAssetAny has no case of its own in ConversionFor and ends in its default. The other three
  // reach their case, but the cast to its interface fails. Both ways give an empty conversion.
  for (const AssetType type : {kAssetAny, kAssetOtherPSTItem, kAssetContact, kAssetEmail}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(kImportFailed, Import(boost::make_shared<UntypedAsset>(type)));
  }
  EXPECT_EQ(0u, ContentCount());
  // The refusal comes before a message is created, so there is no row to take out again.
  EXPECT_EQ(0u, Rows());
}

TEST_F(PSTAssetImportTest, AFileAtItsLimitAnswersWrittenAndFull) {
  Open(1);  // the new file is larger than one byte once committed
  // The store is asked whether it is full only after the item is written and any commit is done.
  // The code therefore means that this item is in the file, as the count of 1 shows, and that the
  // limit is reached.
  EXPECT_EQ(kImportWrittenSizeLimitReached, Import(boost::make_shared<ScriptedMail>(L"a", kOperationSucceeded)));
  EXPECT_EQ(1u, ContentCount());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
