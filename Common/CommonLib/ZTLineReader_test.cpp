/*
 * Checks ZTLineReader by feeding the same bytes through a stream, a vector container and plain
 * memory and expecting the same lines from each. Split builds a reader for one source,
 * ReadAllLines drains it, and NaiveSplit supplies the expected lines for random text. Many inputs
 * are sized around the reader's block, because only a stream is refilled and the difficult cases
 * lie where a line, a CR LF pair or a run of NUL bytes crosses into the next block. Reading uses a
 * reader up, so each combination gets a new one.
 */
#include "Common/CommonLib/ZTLineReader.h"

#include <gtest/gtest.h>

#include <random>

#include "Common/CommonLib/ZTContainerData.h"

namespace {

// The flag keeps "a" at the end of the data apart from "a" followed by a line end, which have the
// same text.
struct Line {
  std::string text;
  bool terminated;
  bool operator==(const Line&) const = default;
};

// The obvious byte-by-byte splitter the reader must agree with.
std::vector<Line> NaiveSplit(const std::string& bytes) {
  std::vector<Line> lines;
  std::string current;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      lines.push_back({current, true});
      current.clear();
      // Steps over the LF of a CR LF pair so that it ends no second line; LF followed by CR still
      // counts as two ends.
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  // Text left without a terminator is a line of its own, but an empty rest is not: "a\n" gives one
  // line and "" gives none.
  if (!current.empty()) lines.push_back({current, false});
  return lines;
}

std::vector<Line> ReadAllLines(ZTLineReader& reader) {
  std::vector<Line> lines;
  for (;;) {
    // Made anew for each line, because ReadLine appends to the string it is given.
    std::string text;
    const bool terminated = reader.ReadLine(text);
    // False with some text is a last line without terminator; false with none is merely the end,
    // as after "b\n".
    if (terminated || !text.empty()) lines.push_back({text, terminated});
    if (!terminated) break;
  }
  std::string after;
  // Reading on after the end must be harmless; over a stream this asks the source for another
  // block and gets nothing.
  EXPECT_FALSE(reader.ReadLine(after));
  EXPECT_TRUE(after.empty()) << "nothing is handed over after the end";
  return lines;
}

// A stream that is not a vector container, so the reader refills its own 1024-byte block.
boost::shared_ptr<ZTDataStreamIn> StreamOf(const std::string& bytes) {
  return boost::make_shared<ZTStringData>(boost::make_shared<std::string>(bytes));
}

// Only kStream makes the reader fill a block of its own; the other two are scanned in place, so a
// block size has no effect on them.
enum class Source { kStream, kVector, kMemory };

std::vector<Line> Split(const std::string& bytes, Source source) {
  switch (source) {
    case Source::kStream: {
      ZTLineReader reader{ZTDataLock<ZTDataStreamIn>(StreamOf(bytes))};
      return ReadAllLines(reader);
    }
    case Source::kVector: {
      auto vector =
          boost::make_shared<ZTVectorData>(boost::make_shared<std::vector<unsigned char>>(bytes.begin(), bytes.end()));
      // The braces matter: with parentheses this would declare a function with a parameter named
      // `vector`.
      ZTLineReader reader{ZTDataLock<ZTDataStreamIn>(vector)};
      return ReadAllLines(reader);
    }
    case Source::kMemory: {
      ZTLineReader reader(bytes.data(), bytes.size());
      return ReadAllLines(reader);
    }
  }
  return {};
}

TEST(ZTLineReader, TerminatorCases) {
  // One byte short of the default block of 1024, so a character appended to it is the block's last
  // byte and the one after that opens the next block.
  const std::string block(1023, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Line> lines;
  };
  const std::vector<Case> cases = {
      {"CR, LF and CR LF", "a\r\nb\nc\rd", {{"a", true}, {"b", true}, {"c", true}, {"d", false}}},
      {"empty line between LFs", "a\n\nb\n", {{"a", true}, {"", true}, {"b", true}}},
      {"LF CR is two terminators", "a\n\rb", {{"a", true}, {"", true}, {"b", false}}},
      {"empty input", "", {}},
      {"lone CR at the end", "a\r", {{"a", true}}},
      {"CR LF split across the block edge", block + "\r\nnext", {{block, true}, {"next", false}}},
      {"CR at the block edge then CR", block + "\r\rnext", {{block, true}, {"", true}, {"next", false}}},
      {"CR as the very last byte of a full block", block + "\r", {{block, true}}},
      {"long line over three blocks", std::string(3000, 'L') + "\n", {{std::string(3000, 'L'), true}}},
  };
  // In the split CR LF case the reader has to refill after the CR to find the LF and drop it. With
  // CR CR the refilled block starts with another CR, which must stay and end an empty line.
  for (const Case& c : cases) {
    for (Source source : {Source::kStream, Source::kVector, Source::kMemory}) {
      EXPECT_EQ(Split(c.bytes, source), c.lines) << c.name << " (source " << static_cast<int>(source) << ")";
    }
  }
}

TEST(ZTLineReader, AgreesWithANaiveSplitterOnRandomText) {
  // The fixed seed gives the same generator sequence on every run, so a failing round can be
  // repeated.
  std::mt19937 random(20261213);
  // NUL and 0xFF must pass through ReadLine as ordinary text, including through the scan that
  // looks at eight bytes at once.
  const char alphabet[] = {'a', 'b', '\r', '\n', ' ', '\0', '\xff'};
  for (int round = 0; round < 200; ++round) {
    const size_t length = std::uniform_int_distribution<size_t>(0, 5000)(random);
    const int lineBias = std::uniform_int_distribution<int>(1, 60)(random);
    std::string bytes(length, 'a');
    for (char& c : bytes) {
      const int roll = std::uniform_int_distribution<int>(0, lineBias)(random);
      // Rolls 0 and 1 force CR and LF, and higher rolls pick from the whole alphabet. A `lineBias`
      // of 1 therefore yields nothing but line ends, while 60 forces them in only 2 of 61 rolls.
      c = roll < 2 ? alphabet[2 + roll] : alphabet[std::uniform_int_distribution<int>(0, 6)(random)];
    }
    const std::vector<Line> expected = NaiveSplit(bytes);
    for (Source source : {Source::kStream, Source::kVector, Source::kMemory}) {
      ASSERT_EQ(Split(bytes, source), expected) << "round " << round << " source " << static_cast<int>(source);
    }
  }
}

TEST(ZTLineReader, LongLinesReachTheSinkOneBlockAtATime) {
  ZTLineReader reader{ZTDataLock<ZTDataStreamIn>(StreamOf(std::string(3000, 'z')))};
  std::vector<size_t> pieces;
  EXPECT_FALSE(reader.ReadLine(ZTLineReader::Sink([&](const unsigned char*, size_t n) {
    pieces.push_back(n);
    return n;
  })));
  // Two full blocks and the remainder, 3000 - 2048 = 952; the pieces are not joined before they
  // reach the sink.
  EXPECT_EQ(pieces, (std::vector<size_t>{1024, 1024, 952}));
}

TEST(ZTLineReader, VectorContainerIsScannedFromItsFirstByte) {
  auto vector = boost::make_shared<ZTVectorData>(boost::make_shared<std::vector<unsigned char>>(600, 'v'));
  // Were this position respected, the line would have 100 bytes and not 600.
  vector->Seek(500, 0);
  ZTLineReader reader{ZTDataLock<ZTDataStreamIn>(vector)};
  std::string line;
  EXPECT_FALSE(reader.ReadLine(line));
  EXPECT_EQ(line.size(), 600u);
  EXPECT_EQ(vector->Seek(0, 1), 500) << "the container's position is not moved";
}

TEST(ZTLineReader, WritesLinesToAnOutputStream) {
  auto out = boost::make_shared<ZTStringData>(boost::make_shared<std::string>());
  ZTLineReader reader("one\r\ntwo", 8);
  EXPECT_TRUE(reader.ReadLine(ZTDataLock<ZTDataStreamOut>(out)));
  // The result is false because "two" has no terminator, yet its text is still written.
  EXPECT_FALSE(reader.ReadLine(ZTDataLock<ZTDataStreamOut>(out)));
  EXPECT_EQ(*out->Container(), "onetwo");
}

TEST(ZTLineReader, FindsTheFirstTerminatorAtEveryOffset) {
  // Lengths up to 39 cover texts shorter than one eight-byte word as well as four whole words with
  // a tail of seven.
  for (size_t length = 0; length < 40; ++length) {
    // With `at` equal to `length` no terminator is placed, and the search must return the end.
    for (size_t at = 0; at <= length; ++at) {
      std::string bytes(length, 'a');
      if (at < length) bytes[at] = at % 2 ? '\r' : '\n';
      // A second terminator right behind the first must not be reported in its place; within a
      // word the lowest match has to win.
      if (at + 1 < length) bytes[at + 1] = '\n';
      const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
      EXPECT_EQ(FindLineTerminator(begin, begin + length) - begin, static_cast<ptrdiff_t>(at));
    }
  }
}

}  // namespace

TEST(ZTLineReader, SkipPassesOverBytesInEverySource) {
  std::string bytes;
  // Makes 2590 bytes, enough for the largest skip to land inside the data: 7 + 2050 = 2057, past
  // two block edges.
  for (int i = 0; i < 300; ++i) bytes += "line " + std::to_string(i) + "\n";
  for (const size_t skip : {size_t{0}, size_t{1}, size_t{1023}, size_t{1024}, size_t{2050}}) {
    for (const Source source : {Source::kStream, Source::kVector, Source::kMemory}) {
      auto vector =
          boost::make_shared<ZTVectorData>(boost::make_shared<std::vector<unsigned char>>(bytes.begin(), bytes.end()));
      std::unique_ptr<ZTLineReader> reader;
      if (source == Source::kStream)
        reader = std::make_unique<ZTLineReader>(ZTDataLock<ZTDataStreamIn>(StreamOf(bytes)));
      if (source == Source::kVector) reader = std::make_unique<ZTLineReader>(ZTDataLock<ZTDataStreamIn>(vector));
      // The reader points into `bytes` without copying, so the string has to outlive it.
      if (source == Source::kMemory) reader = std::make_unique<ZTLineReader>(bytes.data(), bytes.size());
      std::string first;
      reader->ReadLine(first);
      reader->Skip(skip);
      EXPECT_EQ(reader->Offset(), std::min(bytes.size(), first.size() + 1 + skip));
      std::string line;
      reader->ReadLine(line);
      const size_t at = first.size() + 1 + skip;
      EXPECT_EQ(line, bytes.substr(at, bytes.find('\n', at) - at)) << "skip " << skip;
    }
  }
  ZTLineReader atEnd("ab", 2);
  atEnd.Skip(5);
  std::string nothing;
  EXPECT_FALSE(atEnd.ReadLine(nothing));
  EXPECT_EQ(nothing, "");
  ZTLineReader streamEnd{ZTDataLock<ZTDataStreamIn>(StreamOf(std::string(1500, 'x')))};
  // Passes 1024 bytes, then 476, and stops when the next refill brings nothing, although 2500 are
  // still to be skipped.
  streamEnd.Skip(4000);
  EXPECT_FALSE(streamEnd.ReadLine(nothing));
  EXPECT_EQ(nothing, "");
}

TEST(ZTLineReader, AnyBlockSizeSplitsAlike) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::string bytes(std::uniform_int_distribution<size_t>(0, 3000)(random), 'x');
    for (char& c : bytes) {
      const int roll = std::uniform_int_distribution<int>(0, 9)(random);
      c = roll == 0 ? '\r' : roll == 1 ? '\n' : 'x';
    }
    const std::vector<Line> expected = NaiveSplit(bytes);
    // A block of 1 splits every CR LF pair and hands lines over byte by byte; 65536 holds any of
    // these texts in one fill.
    for (const size_t block : {size_t{1}, size_t{2}, size_t{7}, size_t{65536}}) {
      ZTLineReader reader(ZTDataLock<ZTDataStreamIn>(StreamOf(bytes)), block);
      ASSERT_EQ(ReadAllLines(reader), expected) << "round " << round << " block " << block;
    }
  }
}

// A line read before a NUL byte stops there, the run of NULs is passed over and counted, and what
// follows can be looked at without being taken, in every source and across any block boundary.
TEST(ZTLineReader, RunsOfZeroBytesArePassedOverAndWhatFollowsIsLookedAt) {
  struct Case {
    std::string bytes;
    std::string line;  // up to the first NUL
    uint64_t run;
    std::string next;  // what NextBytesAre finds after the run
    bool atEnd;
  };
  const std::string zeros(3000, '\0');
  // Texts with NUL inside a literal are given their length, since a plain C string would end at
  // the first NUL. In the last case the run starts at offset 1020, four bytes before the edge of a
  // 1024-byte block.
  const Case cases[] = {
      {"abc" + zeros, "abc", 3000, "", true},
      {"abc" + zeros + "From x\n", "abc", 3000, "From ", false},
      {std::string("\0\0From", 6), "", 2, "From", false},
      {std::string("x\0y", 3), "x", 1, "y", false},
      {std::string(1020, 'a') + zeros + "Fro", std::string(1020, 'a'), 3000, "Fro", false},
  };
  for (const Case& c : cases) {
    for (const Source source : {Source::kStream, Source::kVector, Source::kMemory}) {
      for (const size_t block : {size_t{1}, size_t{5}, size_t{1024}}) {
        SCOPED_TRACE(c.line.substr(0, 10) + " block " + std::to_string(block));
        auto vector = boost::make_shared<ZTVectorData>(
            boost::make_shared<std::vector<unsigned char>>(c.bytes.begin(), c.bytes.end()));
        std::unique_ptr<ZTLineReader> reader;
        if (source == Source::kStream)
          reader = std::make_unique<ZTLineReader>(ZTDataLock<ZTDataStreamIn>(StreamOf(c.bytes)), block);
        if (source == Source::kVector) reader = std::make_unique<ZTLineReader>(ZTDataLock<ZTDataStreamIn>(vector));
        if (source == Source::kMemory) reader = std::make_unique<ZTLineReader>(c.bytes.data(), c.bytes.size());
        std::string line;
        // The answer is kZero even where the data opens with NUL: the line is then empty and
        // nothing reaches the sink.
        EXPECT_EQ(reader->ReadLineBeforeZero([&line](const unsigned char* bytes, size_t length) {
          line.append(reinterpret_cast<const char*>(bytes), length);
          return length;
        }),
                  ZTLineReader::LineStop::kZero);
        EXPECT_EQ(line, c.line);
        // The run is counted across refills: with a block of 1, its 3000 bytes come from as many
        // separate blocks.
        EXPECT_EQ(reader->SkipRunOf(0), c.run);
        EXPECT_EQ(reader->Offset(), c.line.size() + c.run);
        // At the end of a block this has to refill to find out, yet the offset stays the same
        // because the used block's length moves into the buffer's start.
        EXPECT_EQ(reader->AtEnd(), c.atEnd);
        EXPECT_TRUE(reader->NextBytesAre(c.next));
        // One byte too many must not match, whether another byte follows or the data ends there
        // and the view comes back shorter.
        EXPECT_FALSE(reader->NextBytesAre(c.next + "?"));
        EXPECT_EQ(reader->PeekBytes(c.next.size()), c.next);
        // Over a stream, peeking may move the unread rest to the front of the block; the buffer's
        // start grows by the same amount, which keeps the offset.
        EXPECT_EQ(reader->Offset(), c.line.size() + c.run) << "looking takes nothing";
        std::string rest;
        reader->ReadLine(rest);
        EXPECT_EQ(rest, c.bytes.substr(c.line.size() + c.run, rest.size()));
        // The check before this takes its length from `rest` and would accept an empty one; this
        // one insists that the bytes looked at are still delivered.
        EXPECT_EQ(rest.substr(0, c.next.size()), c.next);
      }
    }
  }
}
