#include "Common/CommonLib/Utilities.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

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
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}

TEST(Utilities, SeededUuidsRepeat) {
  EXPECT_EQ(Utilities::GetUUID(7), Utilities::GetUUID(7));
  EXPECT_NE(Utilities::GetUUID(7), Utilities::GetUUID(8));
  EXPECT_TRUE(IsUuidText(Utilities::GetUUID(7)));
  EXPECT_EQ(Utilities::GetUUID(0), Utilities::GetUUID(5489)) << "0 stands for the engine's default seed";
}

TEST(Utilities, LooksLikeEmailAddress) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {{"a@b.c", true}, {"a.b@c", false}, {"abc", false}, {"@.", true}, {"", false}, {"a@b", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(LooksLikeEmailAddress(c.text), c.expected) << c.text;
    const std::wstring wide(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(LooksLikeEmailAddress(wide.c_str()), c.expected) << c.text;
  }
  EXPECT_FALSE(LooksLikeEmailAddress(static_cast<const wchar_t*>(nullptr)));
}

TEST(Utilities, Base64EncodeLinesBreaksEvery57Bytes) {
  const std::vector<unsigned char> data(58, 'A');
  std::ostringstream out;
  Base64EncodeLines(data.data(), 58, out, "\r\n");
  const std::string text = out.str();
  ASSERT_EQ(text.size(), 76u + 2 + 4);
  EXPECT_EQ(text.substr(76, 2), "\r\n");
  EXPECT_EQ(text.substr(78), "QQ==");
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
  bool matching = true, needQuote = false, lineEndPending = false;
  std::string pending;
  char previous = '\n';
  std::ostringstream out;
  size_t at = 0;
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
  QuoteFromLines(reinterpret_cast<const unsigned char*>(first.data()), 5, false, &matching, &pending, &needQuote,
                 &lineEndPending, &previous, out);
  EXPECT_EQ(out.str(), "x\n");
  EXPECT_EQ(pending, "Fro");
  QuoteFromLines(reinterpret_cast<const unsigned char*>("m y"), 3, true, &matching, &pending, &needQuote,
                 &lineEndPending, &previous, out);
  EXPECT_EQ(out.str(), "x\n>From y");
}

TEST(Utilities, RetryWithDelayCountsItsCalls) {
  boost::condition_variable wake;
  struct Case {
    int retries;
    std::vector<int> answers;
    int calls;
    int result;
  };
  const Case cases[] = {
      {0, {4, 0}, 1, 4},
      {2, {4, 4, 4, 4, 4}, 3, 4},
      {-1, {4, 4, 4, 4, 7}, 5, 7},
      {5, {0}, 1, 0},
  };
  for (const Case& c : cases) {
    int calls = 0;
    const int result = RetryWithDelay([&] { return c.answers[calls++]; }, wake, 0, c.retries);
    EXPECT_EQ(calls, c.calls) << c.retries;
    EXPECT_EQ(result, c.result) << c.retries;
  }
  EXPECT_THROW(RetryWithDelay({}, wake, 0, 0), std::bad_function_call);
}

TEST(Utilities, RetryWithDelayStopsWhenCancelled) {
  boost::condition_variable wake;
  int calls = 0;
  EXPECT_EQ(RetryWithDelay([&] { return ++calls, 4; }, wake, 3600, -1, [] { return true; }), 4);
  EXPECT_EQ(calls, 1) << "no wait once cancelled";

  // A long wait without limit, ended by another thread's cancel and notification.
  std::atomic<bool> cancelled{false};
  std::atomic<bool> returned{false};
  std::atomic<int> counted{0};
  std::thread canceller([&] {
    while (counted == 0) std::this_thread::yield();
    cancelled = true;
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
  returned = true;
  canceller.join();
  EXPECT_EQ(result, 4);
  EXPECT_EQ(counted, 1);
}

}  // namespace
