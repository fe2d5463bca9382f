// The states of a message by what tells them: the headers of the mail programs and of a Gmail
// export, Thunderbird's and Apple Mail's flags, Thunderbird's keywords named by its tags.
#include "engine/mime/MessageStates.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <filesystem>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "Common/CommonLib/testing/TempFolder.h"
#include "engine/mime/MBOXAssetStore.h"
#include "engine/pst/PSTExport.h"
#include "engine/pst/testing/StoredStates.h"

namespace ZentrelMIMEEngineCommon {
namespace {

// The members stand in the order in which the tables below fill them: read, flagged, answered,
// forwarded, categories. An empty `{}` expects that the source tells nothing, which is a different
// result from `false`.
struct Expected {
  std::optional<bool> read;
  std::optional<bool> flagged;
  std::optional<bool> answered;
  std::optional<bool> forwarded;
  std::vector<std::wstring> categories;
};

// Compares the categories rather than the raw keywords and labels, so each call also checks the
// naming and the dropping of repeated tags. `what` names the failing row in the output.
void ExpectStates(const MessageStates& states, const Expected& expected, const std::string& what,
                  const TagNames& names = TagNames::Defaults()) {
  EXPECT_EQ(states.read, expected.read) << what;
  EXPECT_EQ(states.flagged, expected.flagged) << what;
  EXPECT_EQ(states.answered, expected.answered) << what;
  EXPECT_EQ(states.forwarded, expected.forwarded) << what;
  EXPECT_EQ(CategoriesOf(states, names), expected.categories) << what;
}

TEST(MessageStatesTest, WhatTheHeadersOfMailProgramsSay) {
  // Rows differ in which headers are present, as an absent header must leave its states empty. In
  // "1005" with "$label2 custom $Forwarded NonJunk" the number gives read, flagged and forwarded;
  // $label2 becomes Work, "custom" stays as it is and the two marks are dropped.
  const struct {
    MessageStateHeaders headers;
    Expected expected;
  } cases[] = {
      {{}, {}},
      // mutt and pine
      {{.status = "RO"}, {true, {}, {}, {}, {}}},
      {{.status = "O"}, {false, {}, {}, {}, {}}},
      {{.status = "RO", .xStatus = "A F"}, {true, true, true, {}, {}}},
      {{.xStatus = "F"}, {{}, true, false, {}, {}}},
      {{.status = "RO", .xStatus = ""}, {true, false, false, {}, {}}},
      // a Gmail export
      {{.gmailLabels = "Inbox,Unread,Starred,Work"}, {false, true, {}, {}, {L"Work"}}},
      {{.gmailLabels = "Inbox,Important,Category Promotions"}, {true, false, {}, {}, {}}},
      {{.gmailLabels = "Unread,Opened,\"Projects, 2023\",Projects/Q3, work ,Work"},
       {true, false, {}, {}, {L"Projects, 2023", L"Projects/Q3", L"work"}}},
      {{.gmailLabels = "Sent,Spam,Trash,Draft,Chat,Archived,Category Updates"}, {true, false, {}, {}, {}}},
      // Thunderbird's own headers: flags, then keywords named by the default tags
      {{.mozillaStatus = "1005", .mozillaKeys = "$label2 custom $Forwarded NonJunk      "},
       {true, true, false, true, {L"Work", L"custom"}}},
      {{.mozillaStatus = "0002"}, {false, false, true, false, {}}},
      {{.mozillaStatus = "zz"}, {}},
      // X-Mozilla-Status holds over Status and X-Status, which hold over the labels
      {{.mozillaStatus = "0000", .status = "RO", .xStatus = "AF", .gmailLabels = "Starred,Later"},
       {false, false, false, false, {L"Later"}}},
      {{.status = "O", .gmailLabels = "Opened,Starred"}, {false, true, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    // The message joins the header values with "|", an absent one as blank, so that a failing row
    // can be found in the table.
    ExpectStates(StatesOfHeaders(c.headers), c.expected,
                 c.headers.mozillaStatus.value_or("") + "|" + c.headers.status.value_or("") + "|" +
                     c.headers.xStatus.value_or("") + "|" + c.headers.gmailLabels.value_or(""));
  }
}

TEST(MessageStatesTest, TheFirstOfEachStateHeaderIsTaken) {
  MessageStateHeaders headers;
  EXPECT_TRUE(headers.Take("status", "RO"));
  // The second Status is recognised, hence true, but its value is dropped, as the check on "RO"
  // below shows.
  EXPECT_TRUE(headers.Take("status", "O"));
  EXPECT_TRUE(headers.Take("x-gmail-labels", "Work"));
  EXPECT_FALSE(headers.Take("subject", "Hi"));
  EXPECT_EQ(headers.status, "RO");
  EXPECT_EQ(headers.gmailLabels, "Work");
}

TEST(MessageStatesTest, FlagBitsOfThunderbirdAndAppleMail) {
  ExpectStates(StatesOfMozillaFlags(0x1), {true, false, false, false, {}}, "read");
  ExpectStates(StatesOfMozillaFlags(0x2), {false, false, true, false, {}}, "replied");
  ExpectStates(StatesOfMozillaFlags(0x4), {false, true, false, false, {}}, "starred");
  ExpectStates(StatesOfMozillaFlags(0x1000), {false, false, false, true, {}}, "forwarded");
  // A bit outside the four known ones sets none of them, yet all four states are told as false
  // rather than left empty.
  ExpectStates(StatesOfMozillaFlags(0x80), {false, false, false, false, {}}, "offline only");
  ExpectStates(StatesOfEmlxFlags(1 << 0), {true, false, false, false, {}}, "bit 0");
  ExpectStates(StatesOfEmlxFlags(1 << 2), {false, false, true, false, {}}, "bit 2");
  ExpectStates(StatesOfEmlxFlags(1 << 4), {false, true, false, false, {}}, "bit 4");
  ExpectStates(StatesOfEmlxFlags(1 << 8), {false, false, false, true, {}}, "bit 8");
  // Bits that are not read must not disturb the others. The last one lies above 32 bits, so the
  // shift needs a 64-bit operand and the function a 64-bit parameter.
  ExpectStates(StatesOfEmlxFlags((1 << 1) | (1 << 3) | (1 << 9) | (uint64_t{1} << 40)),
               {false, false, false, false, {}}, "deleted, encrypted, redirected, colour");
}

TEST(MessageStatesTest, KeywordsAreNamedByTheProfilesTags) {
  TagNames profile;
  // From here on a keyword without a name is dropped instead of being shown as it stands.
  profile.SetFromProfile(true);
  // Replaces the default name Important; $label4 is not redefined and keeps To Do.
  profile.Define("$label1", "Urgent");
  profile.Define("project_x", "Project X");
  MessageStates states;
  // Covers a key in other letter case, a default tag given twice, a tag of the profile, a keyword
  // without a name and a mark word.
  states.keywords = "$LABEL1 $label4 project_x deleted_tag $label4 Junk";
  // "Urgent" equals the profile's name for $label1, so with the profile it must come out once, in
  // the keyword's place.
  states.labels = {"Urgent", "Gmail label"};
  ExpectStates(states, {{}, {}, {}, {}, {L"Urgent", L"To Do", L"Project X", L"Gmail label"}}, "profile", profile);
  // The same states without a profile: $LABEL1 is Important again, so the label Urgent now stands
  // by itself; project_x and deleted_tag are kept as written, and Junk is still left out.
  ExpectStates(states,
               {{}, {}, {}, {}, {L"Important", L"To Do", L"project_x", L"deleted_tag", L"Urgent", L"Gmail label"}},
               "no profile");
  EXPECT_EQ(TagKeyOfPreference("mailnews.tags.$label1.tag"), "$label1");
  EXPECT_EQ(TagKeyOfPreference("mailnews.tags.project_x.tag"), "project_x");
  EXPECT_EQ(TagKeyOfPreference("mailnews.tags.project_x.color"), std::nullopt);
  // An empty key is refused: the text is just as long as prefix and suffix together.
  EXPECT_EQ(TagKeyOfPreference("mailnews.tags..tag"), std::nullopt);
}

TEST(MessageStatesTest, TheSourceHoldsOverTheHeaders) {
  MessageStates source = StatesOfMozillaFlags(0x4);
  source.keywords = "$label3";
  // 0x3 is read and replied, both of which the source's 0x4 tells as false.
  MessageStates headers = StatesOfHeaders({.mozillaStatus = "0003", .mozillaKeys = "$label1"});
  headers.labels = {"Trip"};
  // The source's false values hide the header's true ones and $label3 replaces $label1, while the
  // label Trip is added, as labels are joined and not replaced.
  ExpectStates(OverlayStates(source, headers), {false, true, false, false, {L"Personal", L"Trip"}}, "summary row");
  // A record that tells nothing lets everything through from the headers.
  ExpectStates(OverlayStates(MessageStates{}, headers), {true, false, true, false, {L"Important", L"Trip"}}, "no row");
}

// An mbox file as mutt, pine, a Gmail export and Thunderbird write them, exported: every state
// arrives, as our reader, readpst and pffexport find it.
TEST(MessageStatesTest, AnMboxFileKeepsItsStatesInThePST) {
  namespace fs = std::filesystem;
  using stored_states::Read;
  TempFolder folder;
  // One message in mbox form: the "From " line that starts it, its headers and a blank line after
  // the body. `stateHeaders` must be empty or end in a line break, since MIME-Version follows
  // directly.
  const auto message = [](const std::string& subject, const std::string& stateHeaders) {
    return "From someone@example.org Mon Sep 12 15:04:05 2022\nFrom: Ann <ann@example.org>\nTo: bob@example.org\n"
           "Subject: " +
           subject + "\nDate: Mon, 12 Sep 2022 15:04:05 +0200\n" + stateHeaders +
           "MIME-Version: 1.0\nContent-Type: text/plain\n\nHello.\n\n";
  };
  // Each subject is used once, because the expected states are looked up by it. The X-Mozilla-Keys
  // values are padded with spaces, one of them holding nothing else, so that the trimming is
  // tested as well.
  const std::string mbox =
      message("mutt answered flagged", "Status: RO\nX-Status: A F\n") + message("pine unread", "Status: O\n") +
      message("gmail unread starred", "X-Gmail-Labels: Inbox,Unread,Starred,Work\n") +
      message("gmail opened", "X-Gmail-Labels: \"Trips, 2023\",Opened,Category Social,Important\n") +
      message("thunderbird forwarded",
              "X-Mozilla-Status: 1001\nX-Mozilla-Status2: 00000000\nX-Mozilla-Keys: $label1 "
              "$label4                        \n") +
      message("thunderbird starred", "X-Mozilla-Status: 0004\nX-Mozilla-Keys:                   \n") +
      message("no state", "");
  const std::string path = folder.Write("Inbox.mbox", mbox);
  const auto store = boost::make_shared<MBOXAssetStore>(path, L"", "", kStoreMBOXFiles);
  // The export below needs an opened store, so a failure ends the test here.
  ASSERT_EQ(store->Open({}, {}, {}, {}, false, 0, {}, {}), kOperationSucceeded);
  DiagnosticCapture quiet;
  const PSTExportResult result = stored_states::ExportStore(store, folder.Path() / "chosen");
  ASSERT_EQ(result.outcome.code, kOperationSucceeded);
  // Has to hold before the first file is taken from the list.
  ASSERT_EQ(result.pstFiles.size(), 1u);
  const std::string pst = result.pstFiles[0].path;

  // The states as the PST holds them, where "not told" and "false" look the same: the message
  // without state headers is expected as unread, like the one with "Status: O". 1001 is 0x1000 +
  // 0x1, forwarded and read, so its last verb is the forward.
  const std::map<std::wstring, stored_states::States> expected = {
      {L"mutt answered flagged", Read(true, true, kVerbReplyToSender)},
      {L"pine unread", Read(false)},
      {L"gmail unread starred", Read(false, true, std::nullopt, {L"Work"})},
      {L"gmail opened", Read(true, false, std::nullopt, {L"Trips, 2023"})},
      {L"thunderbird forwarded", Read(true, false, kVerbForward, {L"Important", L"To Do"})},
      {L"thunderbird starred", Read(false, true)},
      {L"no state", Read(false)},
  };
  // Comparing whole maps also finds a message that is missing or one too many, not only a wrong
  // state.
  EXPECT_EQ(stored_states::ReadStates(pst), expected);
  // Checks the same expectations without relying on our own reader, which could share a mistake
  // with the writer.
  stored_states::ExpectIndependentReaders(pst, expected, folder.Path());
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
