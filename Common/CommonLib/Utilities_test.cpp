/*
 * Checks the text helpers mostly with tables of inputs and exact expected outputs, and the random
 * UUIDs and the cancelled wait with real threads. Where output is appended, the string often
 * starts with a prefix, so that appending can be told from replacing. The mbox quoting is run
 * through a helper that cuts the input into chunks and carries the state between calls, as a real
 * caller has to.
 */
#include "Common/CommonLib/Utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Accepts only lower-case version 4 text. Position 14 holds the version digit, and position 19 the
// variant, whose top bits 10 leave 8, 9, a or b.
bool IsUuidText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST(Utilities, RandomUuidsAreVersionFourAndDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Each thread fills its own list, and the outer vector has its full size before the threads
  // start, so the test needs no lock of its own.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(Utilities::GetUUID());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : drawn) {
    for (const std::string& uuid : list) {
      EXPECT_TRUE(IsUuidText(uuid)) << uuid;
      all.insert(uuid);
    }
  }
  // The set drops duplicates, so it reaches 2000 only if no two draws were equal.
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(Utilities, SeededUuidsRepeat) {
  // Each call builds a fresh engine, so equal seeds repeat the first UUID rather than continue a
  // sequence.
  EXPECT_EQ(Utilities::GetUUID(7), Utilities::GetUUID(7));
  EXPECT_NE(Utilities::GetUUID(7), Utilities::GetUUID(8));
  EXPECT_TRUE(IsUuidText(Utilities::GetUUID(7)));
  EXPECT_EQ(Utilities::GetUUID(0), Utilities::GetUUID(5489)) << "0 stands for the engine's default seed";
}

TEST(Utilities, EncodeRFC2047QuotedEscapesAndNeverPassesLineBreaks) {
  struct Case {
    std::wstring text;
    bool quote;
    std::string output;
    // The expected return value: false when the text became an encoded word.
    bool plain;
  };
  const Case cases[] = {
      {L"abc", true, "X: \"abc\"", true},
      {L"abc", false, "X: abc", true},
      {L"\u00e9", true, "X: =?utf-8?B?w6k=?=", false},
      {L"", true, "", true},
      {L"a\"b\\c", true, "X: \"a\\\"b\\\\c\"", true},
      {L"a\"b", false, "X: a\"b", true},
      {L"Ann\r\nBcc: x@y.z", true, "X: =?utf-8?B?QW5uDQpCY2M6IHhAeS56?=", false},
      {L"x\n", false, "X: =?utf-8?B?eAo=?=", false},
  };
  for (const Case& c : cases) {
    // The prefix shows that text is appended. The row with the empty text expects "" because that
    // case clears the prefix too.
    std::string output = "X: ";
    EXPECT_EQ(EncodeRFC2047Quoted(c.text, c.quote, output), c.plain);
    EXPECT_EQ(output, c.output);
  }
}

TEST(Utilities, EncodeRFC2047ReplacesTextThatCannotStandInAHeader) {
  struct Case {
    std::string text;
    std::string result;
    bool unchanged;
  };
  // The last row passes its length, so the string keeps the NUL; the FF byte behind it must not
  // trigger encoding.
  const Case cases[] = {
      {"plain text", "plain text", true},
      {"", "", true},
      {"a\nb", "=?utf-8?B?YQpi?=", false},
      {"a\rb", "=?utf-8?B?YQ1i?=", false},
      {"caf\xC3\xA9", "=?utf-8?B?Y2Fmw6k=?=", false},
      {std::string("ok\0\xff", 4), std::string("ok\0\xff", 4), true},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(EncodeRFC2047(text), c.unchanged) << c.text;
    EXPECT_EQ(text, c.result);
  }
}

TEST(Utilities, FormatMailAddressChoosesTheAddressAndQuotesTheName) {
  struct Case {
    std::wstring name, address, type, fallback1, fallback2;
    std::string output;
  };
  // The rows cover each source of the address. Type "EX" with a useless second fallback leaves
  // only the name, and lower-case "smtp" is refused in the same way. The rows with embedded NULs
  // check that nothing after the NUL reaches the output.
  const Case cases[] = {
      {L"Ann", L"A", L"SMTP", L"", L"", "\"Ann\" <A>"},
      {L"", L"A", L"SMTP", L"", L"", "\"A\" <A>"},
      {L"Ann", L"a@b.c", L"", L"", L"", "\"Ann\" <a@b.c>"},
      {L"Ann", L"A", L"EX", L"", L"nope", "\"Ann\""},
      {L"Ann", L"/o=ex", L"EX", L"ann@x.org", L"", "\"Ann\" <ann@x.org>"},
      {L"Ann", L"", L"", L"", L"b@c.d", "\"Ann\" <b@c.d>"},
      {L"", L"", L"", L"", L"", ""},
      {L"Zo\u00eb", L"z@x.y", L"smtp", L"", L"", "=?utf-8?B?Wm/Dqw==?="},
      {L"Ann \"The\" Admin", L"a@b.c", L"SMTP", L"", L"", "\"Ann \\\"The\\\" Admin\" <a@b.c>"},
      {L"Evil\r\nBcc: v@x.y", L"a@b.c", L"SMTP", L"", L"", "=?utf-8?B?RXZpbA0KQmNjOiB2QHgueQ==?= <a@b.c>"},
      {std::wstring(L"Ann\0junk", 8), std::wstring(L"a@b.c\0\r\nX", 9), L"SMTP", L"", L"", "\"Ann\" <a@b.c>"},
  };
  for (const Case& c : cases) {
    std::string output;
    FormatMailAddress(c.name, c.address, c.type, c.fallback1, c.fallback2, output);
    EXPECT_EQ(output, c.output);
    // Checked for every row, since a line break in a name or address would start a new header
    // line.
    EXPECT_EQ(output.find_first_of("\r\n"), std::string::npos);
  }
}

TEST(Utilities, LooksLikeEmailAddress) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {{"a@b.c", true}, {"a.b@c", false}, {"abc", false}, {"@.", true}, {"", false}, {"a@b", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(LooksLikeEmailAddress(c.text), c.expected) << c.text;
    // Widening char by char is enough because the samples are plain ASCII.
    const std::wstring wide(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(LooksLikeEmailAddress(wide.c_str()), c.expected) << c.text;
  }
  // The cast selects the wide overload; a bare nullptr would be ambiguous between the two.
  EXPECT_FALSE(LooksLikeEmailAddress(static_cast<const wchar_t*>(nullptr)));
}

TEST(Utilities, Base64EncodeLinesBreaksEvery57Bytes) {
  const std::vector<unsigned char> data(58, 'A');
  std::ostringstream out;
  Base64EncodeLines(data.data(), 58, out, "\r\n");
  const std::string text = out.str();
  // 57 of the 58 bytes fill a line of 76 characters; after the two-byte separator, the one left
  // over becomes "QQ==".
  ASSERT_EQ(text.size(), 76u + 2 + 4);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_EQ(text.substr(78), "QQ==");
  // Neither length enters the loop, so nothing is written, not even a separator.
  for (const int64_t length : {int64_t{0}, int64_t{-1}}) {
    std::ostringstream none;
    Base64EncodeLines(data.data(), length, none, "|");
    EXPECT_EQ(none.str(), "");
  }
  std::ostringstream exact;
  Base64EncodeLines(data.data(), 57, exact, "|");
  EXPECT_EQ(exact.str().size(), 76u) << "no separator after the last line";
}

// Runs the quoting over `input` cut into chunks of `chunk` bytes, the last one final.
std::string QuoteInChunks(const std::string& input, size_t chunk) {
  // The state that QuoteFromLines expects before the first byte of a message; `previous` starts as
  // LF so that the first byte counts as a line start.
  bool matching = true, needQuote = false, lineEndPending = false;
  std::string pending;
  char previous = '\n';
  std::ostringstream out;
  size_t at = 0;
  // The body runs at least once, so even an empty input would get its final call.
  do {
    const size_t n = std::min(chunk, input.size() - at);
    const bool isFinal = at + n == input.size();
    QuoteFromLines(reinterpret_cast<const unsigned char*>(input.data() + at), static_cast<int64_t>(n), isFinal,
                   &matching, &pending, &needQuote, &lineEndPending, &previous, out);
    at += n;
  } while (at < input.size());
  return out.str();
}

TEST(Utilities, QuoteFromLinesGivesTheSameOutputForEveryChunking) {
  struct Case {
    std::string input;
    std::string output;
  };
  // Trailing line ends are missing from the expected outputs because a line end at the very end
  // stays pending.
  const Case cases[] = {
      {"From a\n>From b\nxFrom c", ">From a\n>>From b\nxFrom c"},
      {"From a\r\nb\rc\n", ">From a\nb\nc"},
      {">>From x\nFromage\nFrom\nFrom", ">>>From x\nFromage\nFrom\nFrom"},
      {"a From b\n From c", "a From b\n From c"},
      {"From ", ">From "},
      {std::string("From \0x\n", 8), std::string(">From \0x", 8)},
      {"\n\nFrom z", "\n\n>From z"},
  };
  for (const Case& c : cases) {
    // Chunk sizes from one byte to the whole input place cuts inside "From " and between CR and
    // LF, where the carried state matters.
    for (size_t chunk = 1; chunk <= c.input.size(); ++chunk)
      EXPECT_EQ(QuoteInChunks(c.input, chunk), c.output) << c.input << " in chunks of " << chunk;
  }
}

TEST(Utilities, QuoteFromLinesHoldsBackAPossibleFromLine) {
  bool matching = true, needQuote = false, lineEndPending = false;
  std::string pending;
  char previous = '\n';
  std::ostringstream out;
  const std::string first = "x\nFro";
  // The five bytes are "x", LF and "Fro". The first line is complete and goes out, but "Fro" could
  // still become "From ".
  QuoteFromLines(reinterpret_cast<const unsigned char*>(first.data()), 5, false, &matching, &pending, &needQuote,
                 &lineEndPending, &previous, out);
  EXPECT_EQ(out.str(), "x\n");
  EXPECT_EQ(pending, "Fro");
  // The "m" and the space complete the match, so the ">" goes in front of the held text before any
  // of it is written.
  QuoteFromLines(reinterpret_cast<const unsigned char*>("m y"), 3, true, &matching, &pending, &needQuote,
                 &lineEndPending, &previous, out);
  EXPECT_EQ(out.str(), "x\n>From y");
}

TEST(Utilities, EscapeVCardTextEscapesAndFolds) {
  struct Case {
    std::wstring text;
    std::string output;
  };
  const std::string letters75(75, 'a');
  // The rows sit around the limit of 75: 73 letters and a two-byte character just fit, 74 and the
  // same character fold, and 73 with a four-byte one fold as well.
  const Case cases[] = {
      {L"a;b,c\\d", "a\\;b\\,c\\\\d"},
      {L"x\r\ny\rz\nw", "x\\ny\\nz\\nw"},
      {std::wstring(80, L'a'), letters75 + "\r\n " + std::string(5, 'a')},
      {std::wstring(75, L'a'), letters75},
      {std::wstring(74, L'a') + L"\u00e9", std::string(74, 'a') + "\r\n \xC3\xA9"},
      {std::wstring(73, L'a') + L"\u00e9", std::string(73, 'a') + "\xC3\xA9"},
      {std::wstring(73, L'a') + L"\U0001F600", std::string(73, 'a') + "\r\n \xF0\x9F\x98\x80"},
      {L"", ""},
  };
  for (const Case& c : cases) {
    // The property name is already in the output and does not count towards the first piece.
    std::string output = "NOTE:";
    EscapeVCardText(c.text, output);
    EXPECT_EQ(output, "NOTE:" + c.output);
  }
}

TEST(Utilities, EscapeVCardTextOfLongTextKeepsEveryCharacterWhole) {
  std::wstring text;
  // Cycles through characters of 1, 3 and 4 bytes, 500 of each, so that folds meet sequences of
  // different lengths.
  for (int i = 0; i < 1500; ++i) text += (i % 3 == 0) ? L";" : (i % 3 == 1) ? L"\u20ac" : L"\U0001F600";
  std::string output;
  EscapeVCardText(text, output);
  size_t pieces = 0, semicolons = 0, bytes = 0;
  for (size_t start = 0; start <= output.size();) {
    // Every fold is CR LF and a space; the text holds no line breaks of its own, so this finds
    // folds only.
    size_t end = output.find("\r\n ", start);
    if (end == std::string::npos) end = output.size();
    const std::string piece = output.substr(start, end - start);
    ++pieces;
    ASSERT_FALSE(piece.empty());
    // A byte whose top two bits are 10 continues a UTF-8 sequence and must not begin a piece.
    EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80) << "piece " << pieces << " starts mid-character";
    size_t textBytes = piece.size();
    for (const char c : piece) semicolons += c == ';';
    // Takes off the backslash put before each semicolon, leaving the bytes of the original text
    // that the limit applies to.
    for (size_t i = 0; i + 1 < piece.size(); ++i) textBytes -= piece[i] == '\\' && piece[i + 1] == ';';
    EXPECT_LE(textBytes, 75u);
    bytes += textBytes;
    // Skips the three bytes of the fold; after the last piece this passes the end of the output
    // and stops the loop.
    start = end + 3;
  }
  EXPECT_EQ(semicolons, 500u);
  // Each cycle of three characters has 8 bytes, so 4000 in total proves that none was lost or
  // repeated.
  EXPECT_EQ(bytes, 500u * (1 + 3 + 4));
  EXPECT_GT(output.size(), 2056u);
}

TEST(Utilities, RetryWithDelayCountsItsCalls) {
  boost::condition_variable wake;
  struct Case {
    int retries;
    std::vector<int> answers;
    int calls;
    int result;
  };
  // 4 is the busy result. With 2 retries there are three calls; with -1 they go on until the 7;
  // any other result ends the loop at once.
  const Case cases[] = {
      {0, {4, 0}, 1, 4},
      {2, {4, 4, 4, 4, 4}, 3, 4},
      {-1, {4, 4, 4, 4, 7}, 5, 7},
      {5, {0}, 1, 0},
  };
  for (const Case& c : cases) {
    int calls = 0;
    // A delay of zero makes each wait end immediately, and leaving out the last argument covers
    // the call without a canceller.
    const int result = RetryWithDelay([&] { return c.answers[calls++]; }, wake, 0, c.retries);
    EXPECT_EQ(calls, c.calls) << c.retries;
    EXPECT_EQ(result, c.result) << c.retries;
  }
  // Calling an empty std::function throws, and the exception passes through to the caller.
  EXPECT_THROW(RetryWithDelay({}, wake, 0, 0), std::bad_function_call);
}

TEST(Utilities, RetryWithDelayStopsWhenCancelled) {
  boost::condition_variable wake;
  int calls = 0;
  // The comma expression counts the call and answers busy. If the check before the wait were
  // missing, the test would hang for an hour.
  EXPECT_EQ(RetryWithDelay([&] { return ++calls, 4; }, wake, 3600, -1, [] { return true; }), 4);
  EXPECT_EQ(calls, 1) << "no wait once cancelled";

  // A long wait without limit, ended by another thread's cancel and notification.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> returned{false};
  std::atomic<int> counted{0};
  std::thread canceller([&] {
    while (counted == 0) std::this_thread::yield();
    cancelled = true;
    // Notifies again and again because a notification sent before the wait has begun is lost, and
    // a single one could leave the other thread waiting.
    while (!returned) {
      wake.notify_all();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const int result = RetryWithDelay(
      [&] {
        ++counted;
        return 4;
      },
      wake, 3600, -1, [&] { return cancelled.load(); });
  // Must come before the join, as the canceller loops until it sees this flag.
  returned = true;
  canceller.join();
  EXPECT_EQ(result, 4);
  // The check after the wait has to stop the loop before a second call.
  EXPECT_EQ(counted, 1);
}

}  // namespace
