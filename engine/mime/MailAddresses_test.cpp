#include "engine/mime/MailAddresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/OneOffEntryId.h"
#include "engine/mime/testing/TestMessages.h"

namespace ZentrelMIMEEngineCommon {
namespace {

using Pairs = std::vector<AddressPair>;

TEST(MailAddresses, ParsesMailboxesAndGroups) {
  struct Case {
    std::string value;
    Pairs pairs;
  };
  const Case cases[] = {
      {"Ann Example <ann@example.com>", {{L"Ann Example", L"ann@example.com"}}},
      {"ann@example.com", {{L"", L"ann@example.com"}}},
      {"\"Dan, the Reviewer\" <dan@example.com>, bob@example.org",
       {{L"Dan, the Reviewer", L"dan@example.com"}, {L"", L"bob@example.org"}}},
      {"=?UTF-8?B?5bGx55Sw?= <taro@example.jp>", {{L"\u5C71\u7530", L"taro@example.jp"}}},
      {"=?UTF-8?B?8KCAiyBB?= <a@example.com>", {{L"\U0002000B A", L"a@example.com"}}},
      // A group gives its members; an empty group gives nobody.
      {"Team: sam@example.com, Tess <tess@example.com>;", {{L"", L"sam@example.com"}, {L"Tess", L"tess@example.com"}}},
      {"undisclosed-recipients:;", {}},
      {"Team: Bob <bob@example.com>, carol@example.com;, Uma <uma@example.com>",
       {{L"Bob", L"bob@example.com"}, {L"", L"carol@example.com"}, {L"Uma", L"uma@example.com"}}},
      // Encoded words are decoded once, each on its own, and stay one name.
      {"=?utf-8?q?Doe=2C_John?= <j@example.com>", {{L"Doe, John", L"j@example.com"}}},
      {"=?utf-8?b?QW5u?= =?utf-8?b?LUJlYXRl?= <ab@example.com>", {{L"Ann-Beate", L"ab@example.com"}}},
      {"\"=?utf-8?q?=3D=3Fx=3F?=\" <q@example.com>", {{L"=?x?", L"q@example.com"}}},
      // The null reverse-path keeps its name and has no address.
      {"MAILER DAEMON <>", {{L"MAILER DAEMON", kNullReversePath}}},
      {"J\xF6rg <j@example.com>", {{L"J\u00F6rg", L"j@example.com"}}},
      {"localuser", {{L"", L"localuser"}}},
      {"", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseAddressList(c.value), c.pairs) << c.value;
}

// An entry GMime cannot parse is kept as a reader shows it, without an address: the name of its
// comment, else its phrase, else its text as it stands; the entries it parses stay as they are.
TEST(MailAddresses, AnEntryGMimeCannotParseKeepsWhatAReaderShows) {
  const std::wstring none = kNullReversePath;
  const struct {
    const char* value;
    Pairs pairs;
  } cases[] = {
      {"Someone Else", {{L"Someone Else", none}}},
      {"=?utf-8?q?J=C3=B6rg_M=C3=BCller?=", {{L"J\u00F6rg M\u00FCller", none}}},
      {"upi at papat.org (Pasi Pirhonen)", {{L"Pasi Pirhonen", none}}},
      {"upi at papat.org (=?utf-8?q?P=C3=A4si?=)", {{L"P\u00E4si", none}}},
      {"list-bounces+python=david...@python.org", {{L"list-bounces+python=david...@python.org", none}}},
      {"Ann Example <ann..example@example.com>", {{L"Ann Example", none}}},
      {"(only a comment)", {{L"only a comment", none}}},
      {"a@example.com, upi at papat.org (Pasi), b@example.com",
       {{L"", L"a@example.com"}, {L"Pasi", none}, {L"", L"b@example.com"}}},
      {"a@example.com; c@example.com", {{L"", L"a@example.com"}, {L"", L"c@example.com"}}},
      {"Someone <s@example.com>", {{L"Someone", L"s@example.com"}}},
      {"localuser", {{L"", L"localuser"}}},
      {"Team: upi at papat.org (Pasi);", {}},
      {" , ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAddressList(c.value), c.pairs) << c.value;
}

// A mailbox of the null reverse-path has no address; alone ("From: <>"), it keeps "<>" as its
// name, as the message holds it.
TEST(MailAddresses, TheNullReversePathHasNoAddress) {
  const struct {
    AddressPair pair;
    AddressPair normalized;
  } cases[] = {
      {{L"", kNullReversePath}, {L"<>", L""}},
      {{L"  ", kNullReversePath}, {L"<>", L""}},
      {{L" MAILER DAEMON ", kNullReversePath}, {L"MAILER DAEMON", L""}},
      {{L"", L"a@example.com"}, {L"a@example.com", L"a@example.com"}},
  };
  for (const auto& c : cases) {
    AddressPair pair = c.pair;
    NormalizeAddressPair(pair);
    EXPECT_EQ(pair, c.normalized) << ZentrelStringUtilities::WStringToUTF8(c.pair.first);
  }
  EXPECT_EQ(ParseAddressList("<>"), (Pairs{{L"", kNullReversePath}}));
}

TEST(MailAddresses, BrokenTextGivesWhatGMimeMakesOfIt) {
  // Whatever GMime recovers, no entry is invented and nothing crashes.
  const char* broken[] = {
      "<", ">", "\"unterminated <a@b.c>", "a@", "@b", ",,,", "Group: a@b.c", "<<a@b.c>>", "=?UTF-8?B?####?= <a@b.c>",
      ";"};
  for (const char* text : broken) {
    const Pairs pairs = ParseAddressList(text);
    EXPECT_LE(pairs.size(), 3u) << text;
  }
}

TEST(MailAddresses, LineBreaksNeverComeThrough) {
  // An encoded word can carry a line break that would start a new header where the name is written.
  const Pairs pairs = ParseAddressList(
      "=?UTF-8?B?QW5uDQpCY2M6IGV2ZUBleGFtcGxlLmNvbQ==?= <ann@example.com>, "
      "=?UTF-8?B?Rm9sZGVkDQogbmFtZQ==?= <f@example.com>");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, L"Ann Bcc: eve@example.com");
  EXPECT_EQ(pairs[1].first, L"Folded name");
  for (const AddressPair& pair : pairs) {
    EXPECT_EQ(pair.first.find_first_of(L"\r\n"), std::wstring::npos);
    EXPECT_EQ(pair.second.find_first_of(L"\r\n"), std::wstring::npos);
  }
}

TEST(MailAddresses, LongGroupGivesEveryMember) {
  std::string value = "A very long group name: ";
  for (int i = 0; i < 20; ++i)
    value += "Member Number " + std::to_string(i) + " <member" + std::to_string(i) + "@example.com>, ";
  value += "last@example.com;";
  const Pairs pairs = ParseAddressList(value);
  ASSERT_EQ(pairs.size(), 21u);
  EXPECT_EQ(pairs[19], AddressPair(L"Member Number 19", L"member19@example.com"));
  EXPECT_EQ(pairs[20], AddressPair(L"", L"last@example.com"));
}

// Of a list longer than the limit only the first entries are parsed, each member of a group an
// entry; the text after them is only counted.
TEST(MailAddresses, AListWithAGroupIsParsedOnlyAsFarAsTheLimit) {
  struct Case {
    const char* value;
    size_t limit;
    Pairs pairs;
    size_t beyond;
  } cases[] = {
      {"Team: a@x.org, b@x.org, c@x.org;", 1, {{L"", L"a@x.org"}}, 2},
      {"a@x.org, Team: b@x.org, c@x.org;, d@x.org", 2, {{L"", L"a@x.org"}, {L"", L"b@x.org"}}, 2},
      {"Team: a@x.org;, Other: b@x.org, c@x.org;", 2, {{L"", L"a@x.org"}, {L"", L"b@x.org"}}, 1},
      {"Team: a@x.org, b@x.org;", 0, {}, 2},
      {"Team: a@x.org, b@x.org;", 2, {{L"", L"a@x.org"}, {L"", L"b@x.org"}}, 0},
  };
  for (const Case& c : cases) {
    size_t beyond = SIZE_MAX;
    EXPECT_EQ(ParseAddressList(c.value, c.limit, &beyond), c.pairs) << c.value << ", limit " << c.limit;
    EXPECT_EQ(beyond, c.beyond) << c.value << ", limit " << c.limit;
  }
}

TEST(MailAddresses, ListsOfAMessage) {
  GObjectHandle<GMimeMessage> message =
      testing::ParseMessage("To: A <a@example.com>, b@example.com\nCc: G: c@example.com;\n\nbody\n");
  EXPECT_EQ(AddressPairsFromList(g_mime_message_get_to(message.get())),
            (Pairs{{L"A", L"a@example.com"}, {L"", L"b@example.com"}}));
  EXPECT_EQ(AddressPairsFromList(g_mime_message_get_cc(message.get())), (Pairs{{L"", L"c@example.com"}}));
  EXPECT_TRUE(AddressPairsFromList(g_mime_message_get_bcc(message.get())).empty());
  EXPECT_TRUE(AddressPairsFromList(nullptr).empty());
}

TEST(MailAddresses, ReplyRecipientsJoinNamesAndAddresses) {
  const ReplyRecipients reply = MakeReplyRecipients({{L"A", L"a@example.com"}, {L"", L" b@example.com "}});
  EXPECT_EQ(reply.names, L"A;b@example.com");
  EXPECT_EQ(reply.addresses, L"a@example.com;b@example.com");
  EXPECT_EQ(reply.entries, MakeFlatEntryList({MakeOneOffEntryId(L"A", L"SMTP", L"a@example.com"),
                                              MakeOneOffEntryId(L"b@example.com", L"SMTP", L"b@example.com")}));
}

TEST(MailAddresses, SingleReplyRecipient) {
  const ReplyRecipients reply = MakeReplyRecipients({{L"A", L"b"}});
  EXPECT_EQ(reply.names, L"A");
  EXPECT_EQ(reply.addresses, L"b");
  EXPECT_EQ(reply.entries.size(), 56u);
}

TEST(MailAddresses, NoReplyRecipients) {
  const ReplyRecipients reply = MakeReplyRecipients({});
  EXPECT_EQ(reply.names, L"");
  EXPECT_EQ(reply.addresses, L"");
  EXPECT_EQ(reply.entries, (std::vector<unsigned char>{0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon
