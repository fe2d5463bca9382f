/*
 * Runs source loads from start to end and checks what the user is left with: the rows of the tree,
 * the alert's text, the loading sheet and the shared state. The loads read either real files in a
 * temporary folder or fake stores that a test puts in through setStoreFactory before it loads.
 * Load puts the source type into the shared state, starts the load and runs the event loop until
 * loadFinished, so the checks after it see the final state. Two tests at the end need no load: one
 * drives the loading sheet through the objects handed to the engine, the other compares icon names
 * with a table.
 */
#include "app/StoreContentViewController.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <stdexcept>

#include "Common/CommonLib/AppInfo.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "app/AppStateData.h"
#include "app/testing/QtApplicationEnvironment.h"
#include "engine/applemail/AppleMailStoreFactory.h"
#include "engine/framework/testing/FakeSourceStore.h"

namespace {

namespace types = ZentrelMIMEEngineCommon;

// Joins complete mbox messages: each begins with its "From " separator line and ends with a blank
// line, so the next can follow directly. Mailbox(2) holds two messages, Mailbox(0) is an empty
// text.
std::string Mailbox(int messages) {
  std::string text;
  for (int i = 0; i < messages; ++i) text += "From someone Sat Jan  1 00:00:00 2000\nSubject: m\n\nbody\n\n";
  return text;
}

// Wires the controller to a real tree view, folder model and loading sheet, with the program's own
// stores in place until a test sets another factory.
class StoreLoadingTest : public testing::Test {
 protected:
  StoreLoadingTest() {
    // The shared state has to be set up before a test loads anything, since loadStore reads the
    // source type from it.
    state.setMainWindow(&window);
    state.awakeFromNib();
    folders.setFolderView(&view);
    std::filesystem::create_directories(temp.Path() / "Mail");
    // The folder holds one mbox file and one .eml file, so the same path can be loaded as either
    // type.
    temp.Write("Mail/Inbox.mbox", Mailbox(2));
    temp.Write("Mail/note.eml", "Subject: n\n\nbody\n");
  }

  // Loads `path` as `format` and waits until the load has ended.
  void Load(int format, const QString& path) {
    // Set before loadStore, which chooses the store by this key.
    state._stateData()[kSourceFormatKey] = format;
    QSignalSpy finished(&store, &StoreContentViewController::loadFinished);
    store.loadStore(path);
    // An empty path starts no thread, so there is no signal to wait for. Otherwise the result is
    // handed over on this thread, which handles no events between this check and the wait, so the
    // signal cannot slip through before the wait begins. A timeout (two minutes) ends Load but not
    // the calling test, which is why tests check the store again before they use it.
    if (store.isLoading()) {
      ASSERT_TRUE(finished.wait(120000));
    }
  }
  QString TopRow() const { return folders.model()->index(0, 0, {}).data().toString(); }
  QString MailPath() const { return QString::fromStdString(temp.File("Mail")); }
  // Joins message and informative text with "|" so that one comparison covers both. The result is
  // also empty for a dialog that is no QMessageBox, so tests that expect no alert ask alert()
  // itself.
  QString AlertText() const {
    auto* box = qobject_cast<QMessageBox*>(store.alert());
    return box ? box->text() + QLatin1Char('|') + box->informativeText() : QString();
  }

  TempFolder temp;
  AppStateData state;
  QMainWindow window;
  QTreeView view;
  FolderViewController folders;
  LoadingProgressController loading;
  // Declared last and so destroyed first: its destructor waits for a running load, and the tree
  // and sheet controllers it points to must still exist then.
  StoreContentViewController store{&folders, &loading};
};

TEST_F(StoreLoadingTest, AnMboxFolderIsShownWithItsPathAsToolTip) {
  Load(types::kStoreMBOXFiles, MailPath());
  ASSERT_TRUE(store.sourceAssetStore());
  EXPECT_EQ(TopRow(), QStringLiteral("MBOX Files \u2013 Mail"));
  EXPECT_TRUE(view.isExpanded(folders.model()->index(0, 0, {})));
  // Nothing is ticked by hand here; the load itself leaves the one folder ticked.
  EXPECT_EQ(store.getSelectedItems().size(), 1);
  EXPECT_FALSE(store.folderLoading());
  EXPECT_FALSE(loading.progressWindow()->isVisible());
  EXPECT_EQ(state._stateData().value(kSourceFormatKey).toInt(), types::kStoreMBOXFiles);
  EXPECT_EQ(store.getTooltipForStore(store.sourceAssetStore().get()), MailPath());
  EXPECT_EQ(store.alert(), nullptr);
}

// A source chosen again is read again (files may have come or been mended since), and so is a
// path chosen as another type; the store replaced is closed and only the new one is shown.
TEST_F(StoreLoadingTest, TheSameSourceLoadsAgainAndSoDoesAnotherType) {
  Load(types::kStoreMBOXFiles, MailPath());
  // A copy of the shared pointer, not a reference to the controller's member. It keeps the
  // replaced store alive, so that IsOpen can still be asked and the next store cannot get the same
  // address, which would make the comparison below meaningless.
  const auto first = store.sourceAssetStore();
  ASSERT_TRUE(first);
  Load(types::kStoreMBOXFiles, MailPath());
  const auto second = store.sourceAssetStore();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first) << "the same folder is read again";
  EXPECT_FALSE(first->IsOpen()) << "the replaced store was closed";
  EXPECT_EQ(folders.model()->rowCount({}), 1);

  // Same path, other type: the top row must now name the EML source, and the mbox store must be
  // closed and gone from the tree.
  Load(types::kStoreEMLFiles, MailPath());
  ASSERT_TRUE(store.sourceAssetStore());
  EXPECT_NE(store.sourceAssetStore(), second);
  EXPECT_FALSE(second->IsOpen());
  EXPECT_EQ(TopRow(), QStringLiteral("EML Files \u2013 Mail"));
  EXPECT_EQ(folders.model()->rowCount({}), 1);
}

TEST_F(StoreLoadingTest, AnEmptyPathLoadsNothing) {
  Load(types::kStoreMBOXFiles, QString());
  EXPECT_FALSE(store.sourceAssetStore());
  // The sheet is first made when a load begins, so a null window shows that none began.
  EXPECT_EQ(loading.progressWindow(), nullptr);
}

// Every way a load can fail ends in the alert with the sheet closed and the window free again,
// and the alert gives the cause; the source shown before, which the user replaced by the one that
// failed, is closed and no longer shown.
struct FailureCase {
  // Becomes the end of the test's name, so it must be unique and hold no spaces or punctuation.
  const char* name;
  // The source type set for the load that is to fail.
  int format;
  std::function<boost::shared_ptr<types::IAssetStore>()> make;  // empty: the program's own stores
  // The alert's informative text: %1 is the loaded path, %2 the application's name.
  const char* cause;
};

// Adds the parameter through WithParamInterface because StoreLoadingTest already derives from
// testing::Test; TestWithParam would bring in that base a second time.
class StoreLoadingFailureTest : public StoreLoadingTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(StoreLoadingFailureTest, EndsInTheFailureAlert) {
  const FailureCase& c = GetParam();
  // Loads a good source first, with the program's own stores, so that there is something shown for
  // the failing load to take away. The factory is replaced after this.
  Load(types::kStoreMBOXFiles, MailPath());
  const auto shown = store.sourceAssetStore();
  ASSERT_TRUE(shown);
  if (c.make) {
    // Capturing the case by reference is enough, as the parameter outlives the test body. An
    // exception from make leaves the factory on the loading thread, where the controller has to
    // turn it into the alert's text.
    store.setStoreFactory([&c](int32_t, const std::string&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                               const boost::shared_ptr<ZentrelCommon::ILogger>&) { return c.make(); });
  }
  Load(c.format, MailPath());
  EXPECT_FALSE(store.sourceAssetStore());
  EXPECT_FALSE(shown->IsOpen());
  EXPECT_EQ(folders.model()->rowCount({}), 0);
  EXPECT_TRUE(store.getSelectedItems().isEmpty());
  EXPECT_FALSE(folders.hasOpenedStores());
  // Replacing leaves a text without the marker unchanged, so one expression serves the causes that
  // name the path and the one that names the application.
  EXPECT_EQ(AlertText(), QString::fromLatin1(kLoadFailureMessage) + QLatin1Char('|') +
                             QString::fromUtf8(c.cause)
                                 .replace(QStringLiteral("%1"), MailPath())
                                 .replace(QStringLiteral("%2"), QString::fromStdString(GetBundleDisplayName())))
      << AlertText().toStdString();
  EXPECT_FALSE(loading.progressWindow()->isVisible());
  EXPECT_FALSE(store.folderLoading());
}

// A store that is made but fails to open and gives no reason. As the loaded path does exist, the
// alert falls back to saying that the path is not a source of that kind.
boost::shared_ptr<types::IAssetStore> FailingOpen() {
  auto fake = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{{{L"A"}, types::kFolderMail, {}}});
  fake->prepareResult = types::kOperationFailed;
  return fake;
}

// The program's own Apple Mail store over a folder that cannot be read.
boost::shared_ptr<types::IAssetStore> UnreadableAppleMail() {
  // The store's own path differs from the one given to loadStore; the alert is expected to name
  // the latter.
  return types::CreateAppleMailStore("/nonexistent/Library/Mail", L"", "", 0, nullptr);
}

// An empty maker keeps the program's own factory, which has no store for type 2. The thrown 7 is
// no std::exception, so it has no text to show and needs a catch of its own kind; leaving the
// thread uncaught, it would end the program. The last argument names the tests after the cases, as
// in "EndsInTheFailureAlert/OpenFails".
INSTANTIATE_TEST_SUITE_P(
    Cases, StoreLoadingFailureTest,
    testing::Values(
        FailureCase{"AppleMail", types::kStoreAppleMailSQLite, UnreadableAppleMail,
                    "%1 is not an Apple Mail data folder."},
        FailureCase{"ThunderbirdFolderThatIsNoProfile",
                    types::kStoreThunderbird,
                    {},
                    "Error occurred while loading data from Thunderbird/Postbox database. Following folder path is "
                    "not a valid Thunderbird/Postbox Profile folder: %1"},
        FailureCase{"PostboxFolderThatIsNoProfile",
                    types::kStorePostbox,
                    {},
                    "Error occurred while loading data from Thunderbird/Postbox database. Following folder path is "
                    "not a valid Thunderbird/Postbox Profile folder: %1"},
        FailureCase{"UnknownType", 2, {}, "This version of %2 cannot read this kind of source yet."},
        FailureCase{"OpenFails", types::kStoreMBOXFiles, FailingOpen,
                    "%1 is not an mbox file or a folder of mbox files."},
        FailureCase{"StoreThrows", types::kStoreMBOXFiles,
                    []() -> boost::shared_ptr<types::IAssetStore> { throw std::runtime_error("unreadable"); },
                    "Could not read %1: unreadable"},
        FailureCase{"StoreThrowsAnythingElse", types::kStoreMBOXFiles,
                    []() -> boost::shared_ptr<types::IAssetStore> { throw 7; },
                    "Could not read %1: an unknown error occurred."}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(StoreLoadingTest, AStoreOpenedWithWarningsIsShown) {
  store.setStoreFactory([](int32_t, const std::string&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                           const boost::shared_ptr<ZentrelCommon::ILogger>&) {
    // The folder is given one item, "x", because an EML source whose folders count nothing would
    // raise the alert for an empty source and spoil the check for no alert.
    auto fake = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{{{L"A"}, types::kFolderMail, {L"x"}}},
                                                    "/fake/warned", "", types::kStoreEMLFiles, L"Warned");
    fake->prepareResult = types::kOperationWarnings;
    return fake;
  });
  Load(types::kStoreEMLFiles, QStringLiteral("/fake/warned"));
  ASSERT_TRUE(store.sourceAssetStore());
  // The row joins the fake's name, "Warned", with the last part of its path, "warned"; the
  // different capitals tell the two apart.
  EXPECT_EQ(TopRow(), QStringLiteral("Warned \u2013 warned"));
  EXPECT_EQ(store.alert(), nullptr);
  EXPECT_FALSE(store.folderLoading());
}

TEST_F(StoreLoadingTest, ACancelledLoadShowsNoAlert) {
  Load(types::kStoreMBOXFiles, MailPath());
  const auto shown = store.sourceAssetStore();
  ASSERT_TRUE(shown);
  store.setStoreFactory([this](int32_t, const std::string&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                               const boost::shared_ptr<ZentrelCommon::ILogger>&) {
    auto fake = boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{{{L"A"}, types::kFolderMail, {}}});
    // The user presses Cancel while the folders are prepared.
    fake->duringPrepare = [this](FakeSourceStore&) { loading.clickCancel(); };
    // Reported as aborted and not as failed: this outcome ends without an alert, though no source
    // is shown afterwards either.
    fake->prepareResult = types::kOperationAborted;
    return fake;
  });
  Load(types::kStoreMBOXFiles, QStringLiteral("/fake/source"));
  EXPECT_FALSE(store.sourceAssetStore());
  EXPECT_EQ(store.alert(), nullptr);
  // The cancel flag is still set once the load has ended and the sheet has closed.
  EXPECT_TRUE(loading.cancel());
  EXPECT_FALSE(loading.progressWindow()->isVisible());
  // Cancelled in favour of another source, the one shown before is gone as well.
  EXPECT_FALSE(shown->IsOpen());
  EXPECT_EQ(folders.model()->rowCount({}), 0);
}

TEST_F(StoreLoadingTest, TheStoreTypeComesBackIntoTheSharedState) {
  store.setStoreFactory([](int32_t, const std::string&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                           const boost::shared_ptr<ZentrelCommon::ILogger>&) {
    return boost::make_shared<FakeSourceStore>(std::vector<FakeFolderEntry>{{{L"A"}, types::kFolderMail, {}}},
                                               "/fake/archive", "", types::kStoreAppleMailArchive);
  });
  // Loaded as kStoreAppleMailSQLite while the fake says it is kStoreAppleMailArchive; the key must
  // end up with the type the store reports.
  Load(types::kStoreAppleMailSQLite, QStringLiteral("/fake/archive"));
  EXPECT_EQ(state._stateData().value(kSourceFormatKey).toInt(), types::kStoreAppleMailArchive);
  EXPECT_TRUE(store.hideIgnoreEmptyFolders());
}

// A source with nothing to convert is named when it is loaded: one without a folder, and one of
// mbox or .eml files whose folders count nothing. Folder counts taken from an index or a summary
// (a Thunderbird profile whose summaries are missing counts 0) are not taken for an empty source.
TEST_F(StoreLoadingTest, ASourceWithNothingToConvertIsNamedWhereTheCountsSaySoForCertain) {
  // The first two rows differ only in the folder: a Thunderbird source with an empty folder is not
  // named, one without any folder is. For EML and mbox files an empty folder is enough.
  const struct {
    int type;
    bool withFolder;
    bool named;
  } cases[] = {{types::kStoreThunderbird, true, false},
               {types::kStoreThunderbird, false, true},
               {types::kStoreEMLFiles, true, true},
               {types::kStoreMBOXFiles, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The case is captured by reference, which holds because Load waits for the thread before the
    // loop moves on.
    store.setStoreFactory([&c](int32_t, const std::string&, const boost::shared_ptr<ZentrelCommon::ICancelable>&,
                               const boost::shared_ptr<ZentrelCommon::ILogger>&) {
      std::vector<FakeFolderEntry> folders;
      if (c.withFolder) folders.push_back({{L"Inbox"}, types::kFolderMail, {}});
      return boost::make_shared<FakeSourceStore>(folders, "/fake/source", "",
                                                 static_cast<types::AssetStoreType>(c.type));
    });
    Load(c.type, QStringLiteral("/fake/source"));
    ASSERT_TRUE(store.sourceAssetStore());
    // Matching up to the "|" fixes the whole message and leaves the informative text open.
    // Comparing with c.named also checks that the alert stays away where it should.
    EXPECT_EQ(AlertText().startsWith(QStringLiteral("No mail was found in /fake/source.|")), c.named)
        << AlertText().toStdString();
    if (store.alert()) {
      // The pointer turns null when the dialog is deleted. Waiting for that keeps this case's
      // alert from being taken for the next one's.
      QPointer<QDialog> alert(store.alert());
      alert->close();
      ASSERT_TRUE(QTest::qWaitFor([&] { return alert.isNull(); }, 10000));
    }
  }
}

TEST_F(StoreLoadingTest, MergeOptionsAreOnOnceAwake) {
  // The fixture wakes the shared state but not this controller, so the options still have their
  // initial values.
  EXPECT_FALSE(store.mergeContacts());
  store.awakeFromNib();
  EXPECT_TRUE(store.mergeContacts());
  EXPECT_TRUE(store.mergeCalendar());
  store.setIgnoreEmptyFolders(true);
  // The option reaches the folder tree's controller, which does the hiding.
  EXPECT_TRUE(folders.ignoreEmptyFolders());
}

TEST(LoadingProgress, TheEngineTextsReachTheSheetAndCancelReachesTheEngine) {
  QWidget window;
  LoadingProgressController loading;
  loading.beginProgress(&window);
  LoadingProgressPresenterWrapper presenter(&loading);
  LoadingCancelable cancelable(&loading);
  presenter.SetCurrentName(L"Inbox");
  presenter.PostFilePath(L"/mail/Inbox.mbox");
  presenter.SetCurrentTotal(5);
  presenter.Advance(1);
  // The engine's texts travel as posted events, so they reach the sheet when the events are
  // delivered. Setting the total and advancing leave the name "Inbox" in place.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(loading.progressMessage(), QStringLiteral("Inbox"));
  EXPECT_EQ(loading.filePath(), QStringLiteral("/mail/Inbox.mbox"));
  // Replaces the same line that SetCurrentName filled; the accented letter checks that wide text
  // beyond ASCII survives the conversion.
  presenter.PostMessage(L"Scanning \u00e9");
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(loading.progressMessage(), QStringLiteral("Scanning \u00e9"));

  EXPECT_FALSE(cancelable.IsCancelled());
  loading.progressWindow()->reject();  // Escape asks to cancel; the sheet stays
  EXPECT_TRUE(cancelable.IsCancelled());
  EXPECT_TRUE(loading.progressWindow()->isVisible());
  // Cancelling left the sheet open; ending the progress is what closes it.
  loading.endProgress();
  EXPECT_FALSE(loading.progressWindow()->isVisible());
}

TEST(StoreContentIcons, FollowTheFolderAndStoreTypes) {
  AppStateData state;
  FolderViewController folders;
  LoadingProgressController loading;
  StoreContentViewController store(&folders, &loading);
  // For folder type 9 the icon depends on the store type: 0, 1, 38 and 39 share the Apple Mail
  // logo, 6 has the mbox icon, and 7 and 10 get Store.png, the picture of folder type 8. Folder
  // types 0, 4 and 12 get the plain folder.
  const struct {
    int folderType;
    int storeType;
    const char* image;
  } cases[] = {
      {1, 6, "Calendar.png"},       {2, 3, "Contact.png"},        {7, 6, "AssetFolder.png"},
      {8, 0, "Store.png"},          {9, 0, "AppleMailLogo.png"},  {9, 1, "AppleMailLogo.png"},
      {9, 38, "AppleMailLogo.png"}, {9, 39, "AppleMailLogo.png"}, {9, 3, "Thunderbird.png"},
      {9, 4, "Postbox_Logo.png"},   {9, 6, "MBOXFileIcon.png"},   {9, 7, "Store.png"},
      {9, 10, "Store.png"},         {4, 6, "Folder.png"},         {0, 6, "Folder.png"},
      {12, 6, "Folder.png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store.getFolderIconNameForFolderType(c.folderType, c.storeType), QString::fromLatin1(c.image))
        << c.folderType << " " << c.storeType;
  }
}

}  // namespace
