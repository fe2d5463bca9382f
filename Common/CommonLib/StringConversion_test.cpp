/*
 * Checks the conversions declared in StringConversion.h in three ways: against ICU converters,
 * against byte strings written out by hand, and by converting there and back. The small helpers
 * first call the two base conversions with lengths in bytes, so a fault in those shows up in many
 * tests at once. The tests share no changing state and can run in any order, but some rest on
 * others for their meaning. The UTF-8 sweep, for instance, builds its expected wide text with
 * UTF16LEBytesToWString, which an earlier test holds against the UTF-32 converter.
 */
#include "Common/CommonLib/StringConversion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/ucnv.h>
#include <unicode/uset.h>

#include <boost/make_shared.hpp>
#include <cstring>
#include <memory>
#include <optional>

#include "Common/CommonLib/testing/DiagnosticCapture.h"

namespace {

using namespace ZentrelStringUtilities;

// Copies by the string's length, so NUL bytes inside it are kept. A bare literal passed here is
// still cut at its first NUL, when it becomes a std::string.
std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string Text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

std::u16string ToUTF16(const std::string& utf8) {
  return MultiBytesToUTF16LEBytes(utf8.data(), utf8.size(), GetUTF8Encoding());
}

// The base conversions count bytes, not units, hence the doubling: one UTF-16 unit passed as a
// count of 1 would be an odd byte and not a character.
std::vector<unsigned char> Encode(const std::u16string& units, int codePage) {
  return UTF16LEBytesToMultiBytes(units.data(), units.size() * 2, GetTextEncoding(codePage));
}

std::u16string Decode(const std::vector<unsigned char>& bytes, int codePage) {
  return MultiBytesToUTF16LEBytes(bytes.data(), bytes.size(), GetTextEncoding(codePage));
}

using ICUSet = std::unique_ptr<USet, void (*)(USet*)>;

// What the converter maps both ways, as ICU reports it.
ICUSet RoundTripSet(const std::string& converterName) {
  // One status serves both ICU calls. A failed ucnv_open leaves it set, ucnv_getUnicodeSet then
  // returns at once without using the null converter, and the single check below reports either
  // failure.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> converter(ucnv_open(converterName.c_str(), &status), ucnv_close);
  ICUSet set(uset_openEmpty(), uset_close);
  ucnv_getUnicodeSet(converter.get(), set.get(), UCNV_ROUNDTRIP_SET, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << converterName;
  return set;
}

// Up to `most` characters spread evenly over what the converter maps both ways.
std::u16string RoundTripSample(const std::string& converterName, int most) {
  ICUSet set = RoundTripSet(converterName);
  // Surrogate code points must go: a lone one is ill-formed, so the conversions would replace it
  // with U+FFFD, and two that landed side by side in the sample could read as one pair.
  uset_removeRange(set.get(), 0xD800, 0xDFFF);
  // ICU overstates two families: ISO-2022-KR reports its whole Korean table though only KS X 1001
  // (the repertoire of EUC-KR) can be designated, and the ISCII converters list U+0A70, whose byte
  // reads back as U+0A02.
  if (converterName == "iso-2022-kr") uset_retainAll(set.get(), RoundTripSet("euc-kr").get());
  // Done for each converter, not just the ISCII ones. For the others it costs at most one
  // candidate character.
  uset_remove(set.get(), 0x0A70);
  std::u16string sample;
  const int32_t size = uset_size(set.get());
  if (size == 0) return sample;
  // With 6400 characters and 64 wanted the step is 100. A set smaller than `most` makes the
  // division 0, and without the lower bound of 1 the loop below would never advance.
  const int32_t step = std::max(1, size / most);
  for (int32_t i = 0; i < size; i += step) {
    const UChar32 c = uset_charAt(set.get(), i);
    if (c > 0xFFFF) {
      // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset of the supplementary planes
      // in the same addition. U+1F600 gives 0xD7C0 + 0x7D = 0xD83D, and the low half is 0xDC00 +
      // 0x200 = 0xDE00.
      sample += static_cast<char16_t>(0xD7C0 + (c >> 10));
      sample += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      sample += static_cast<char16_t>(c);
    }
  }
  return sample;
}

TEST(StringConversion, EveryOpenableCodePageRoundTripsThroughEachForm) {
  // Filled in ascending order by the loop; ElementsAre at the end compares position as well as
  // value, so a newly registered unsupported page has to be inserted at its sorted place.
  std::vector<int> unsupported;
  for (int codePage = 0; codePage <= 65535; ++codePage) {
    const auto record = GetTextEncoding(codePage);
    // Most numbers in the range name no registered code page and give a null record, which must be
    // skipped before the record is read.
    if (!record) continue;
    // Must come before the sample is taken: RoundTripSample opens the converter itself and would
    // report a failure for a name ICU does not know.
    if (!record->supported) {
      unsupported.push_back(codePage);
      continue;
    }
    SCOPED_TRACE(record->converterName);
    const std::u16string sample = RoundTripSample(record->converterName, 64);
    // Without this an empty sample would let the comparisons below pass on nothing. As an ASSERT
    // it ends the whole test, so later code pages and the list of unsupported ones are then not
    // checked.
    ASSERT_GT(sample.size(), 10u);
    const std::vector<unsigned char> bytes = Encode(sample, codePage);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(Decode(bytes, codePage), sample);

    // From here the same sample goes through UTF-8 and wide text. The sample holds only characters
    // that map both ways, so no step may substitute anything and each route must arrive at the
    // same bytes.
    const std::string utf8 = UTF16LEBytesToUTF8(sample.data(), sample.size() * 2);
    const std::wstring wide = UTF8ToWString(utf8);
    EXPECT_EQ(WStringToUTF8(wide), utf8);
    EXPECT_EQ(MultiBytesToUTF8(bytes, record), utf8);
    EXPECT_EQ(MultiBytesToWString(WStringToMultiBytes(wide, record), record), wide);
    EXPECT_EQ(WStringToMultiBytes(wide, record), bytes);
    const std::vector<unsigned char> utf16 = WStringToUTF16LEBytes(wide);
    EXPECT_EQ(UTF16LEBytesToWString(utf16.data(), utf16.size()), wide);
  }
  // The code pages whose converter names ICU 72 does not know; they stay registered, flagged.
  EXPECT_THAT(unsupported,
              testing::ElementsAre(1361, 10001, 10002, 10003, 10004, 10005, 10008, 10010, 10017, 10021, 10079, 10082,
                                   20000, 20001, 20002, 20003, 20004, 20005, 20105, 20106, 20107, 20108, 20261, 20269,
                                   20423, 20833, 20880, 20905, 20924, 20936, 20949, 29001, 50000, 50227));
}

// Characters that cost a stateful encoder more than four bytes per UTF-16 unit: a lone kanji in
// ISO-2022-JP (two escapes around two bytes) and a lone non-ASCII character in UTF-7 ("+IKw-").
TEST(StringConversion, StatefulEncodingsLongerThanFourBytesPerUnit) {
  struct Case {
    int codePage;
    std::string utf8;
    std::string encoded;
  };
  // The first case takes 3 bytes of escape, 2 of kanji and 3 of escape, 8 for a single UTF-16
  // unit. In the second, 0x20AC split into six-bit groups is 8, 10 and 48, the base64 letters I, K
  // and w, and with the shift characters that makes 5 bytes.
  const Case cases[] = {
      {50220, "\xE6\x97\xA5", "\x1B$BF|\x1B(B"},
      {65000, "\xE2\x82\xAC", "+IKw-"},
      {52936,
       "a\xE4\xB8\xAD"
       "b",
       "~}a~{VP~}b"},  // ICU's HZ encoder opens with a switch to ASCII
      {50220,
       "a\xE6\x97\xA5"
       "b\xE6\x9C\xAC",
       "a\x1B$BF|\x1B(Bb\x1B$BK\\\x1B(B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    const std::u16string units = ToUTF16(c.utf8);
    EXPECT_EQ(Text(Encode(units, c.codePage)), c.encoded);
    EXPECT_EQ(Decode(Bytes(c.encoded), c.codePage), units);
  }
  // Long alternating text: the output outgrows any fixed room per unit.
  std::string text;
  // Even places get "x" and odd places the kanji, so a stateful encoder has to switch character
  // sets at each step.
  for (int i = 0; i < 5000; ++i) text += i % 2 ? "\xE6\x97\xA5" : "x";
  for (int codePage : {50220, 50221, 50222, 65000, 52936}) {
    const std::u16string units = ToUTF16(text);
    const std::vector<unsigned char> bytes = Encode(units, codePage);
    // For ISO-2022-JP an "x" and a kanji take 1 + 8 bytes, so 2500 pairs give 22500 bytes against
    // 20000 for four per unit. The bound is not asked of all the pages: HZ needs only 7 bytes for
    // the same pair.
    if (codePage == 50220) {
      EXPECT_GT(bytes.size(), units.size() * 4);
    }
    EXPECT_EQ(Decode(bytes, codePage), units) << codePage;
  }
}

TEST(StringConversion, UTF16LEIsCopiedWithoutConversion) {
  // The two directions treat the odd byte differently. Decoding yields whole units, so five bytes
  // become two units and 'x' is lost; encoding to UTF-16LE returns all five bytes as given. The
  // lone surrogate passes both ways because nothing is validated.
  const unsigned char five[] = {'a', 0, 0x00, 0xD8, 'x'};  // 'a', a lone surrogate, an odd byte
  EXPECT_EQ(MultiBytesToUTF16LEBytes(five, 5, GetUTF16LEEncoding()), (std::u16string{u'a', 0xD800}));
  EXPECT_EQ(UTF16LEBytesToMultiBytes(five, 5, GetUTF16LEEncoding()), std::vector<unsigned char>(five, five + 5));
  EXPECT_TRUE(MultiBytesToUTF16LEBytes(five, 0, GetUTF8Encoding()).empty());
  EXPECT_TRUE(UTF16LEBytesToMultiBytes(five, 0, GetUTF8Encoding()).empty());
}

TEST(StringConversion, UTF16BytesAtAnOddAddress) {
  // The leading 0xFF only shifts the text by one byte, so that it does not start where the array
  // does. The counts below then take in more each time: 4 bytes are "h" and U+00E9, the fifth is
  // half a unit, and the sixth completes the unpaired high surrogate 0xD83D.
  unsigned char buffer[7] = {0xFF, 'h', 0, 0xE9, 0, 0x3D, 0xD8};
  EXPECT_EQ(UTF16LEBytesToUTF8(buffer + 1, 4), "h\xC3\xA9");
  EXPECT_EQ(UTF16LEBytesToWString(buffer + 1, 5), L"h\u00E9") << "an odd last byte is dropped";
  EXPECT_EQ(UTF16LEBytesToWString(buffer + 1, 6), L"h\u00E9\uFFFD") << "an unpaired surrogate is substituted";
}

// Wide strings and UTF-16 convert into each other directly; they agree with the UTF-32 converter on
// every kind of value, ill-formed ones included.
TEST(StringConversion, WideAndUTF16AgreeWithTheConverter) {
  // The values sit on both sides of each limit: the surrogate range, 0xFFFF and 0x10FFFF. {0xD83D,
  // 0xDE00} is not a pair here, since in UTF-32 a surrogate is ill-formed even when its partner
  // follows.
  const std::vector<std::vector<uint32_t>> wides = {
      {},
      {'a'},
      {0xE9, 0xFFFF},
      {0x1F600, 'z'},
      {0x10FFFF},
      {0xD800},
      {0xDC00, 'b'},
      {0xD83D, 0xDE00},
      {0x110000},
      {0xFFFFFFFF},
      {0x7FFFFFFF, 'c'},
      {0xFFFD, 0},
      {0x7FFF, 'd'},
      {0x8000, 0x9FA5},
      {0xD7FF, 0xE000},
  };
  for (const auto& values : wides) {
    // Where wchar_t is signed, 0xFFFFFFFF becomes a negative element, which a check against the
    // upper limit 0x10FFFF alone would let through.
    const std::wstring wide(values.begin(), values.end());
    const std::u16string viaConverter =
        MultiBytesToUTF16LEBytes(wide.data(), wide.size() * sizeof(wchar_t), GetUTF32LEEncoding());
    const std::vector<unsigned char> direct = WStringToUTF16LEBytes(wide);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(direct.data()), direct.size() / 2), viaConverter)
        << "first value " << (values.empty() ? 0 : values[0]);
    // The expected UTF-8 is made from the converter's UTF-16, in which ill-formed values have
    // already become U+FFFD, so this also checks that WStringToUTF8 substitutes in the same
    // places.
    EXPECT_EQ(WStringToUTF8(wide),
              Text(UTF16LEBytesToMultiBytes(viaConverter.data(), viaConverter.size() * 2, GetUTF8Encoding())));
  }
  // In {0xD83D, 0xD83D, 0xDE00} the first unit is unpaired and the other two form U+1F600. A
  // decoder that consumed the second unit along with the bad first one would lose that character.
  const std::vector<std::u16string> utf16s = {
      u"",
      u"abc",
      {0xD83D, 0xDE00},
      {0xD83D},
      {0xDE00, u'x'},
      {0xD83D, u'x'},
      {0xD83D, 0xD83D, 0xDE00},
      {0xDBFF, 0xDFFF},
      {0xFFFF},
      {u'a', 0xDC00, 0xD800},
  };
  for (const auto& units : utf16s) {
    const std::vector<unsigned char> viaConverter =
        UTF16LEBytesToMultiBytes(units.data(), units.size() * 2, GetUTF32LEEncoding());
    const std::wstring expected(reinterpret_cast<const wchar_t*>(viaConverter.data()),
                                viaConverter.size() / sizeof(wchar_t));
    EXPECT_EQ(UTF16LEBytesToWString(units.data(), units.size() * 2), expected) << "units " << units.size();
  }
}

TEST(StringConversion, UTF8AndWideStrings) {
  EXPECT_EQ(UTF8ToWString(""), L"");
  EXPECT_EQ(UTF8ToWString("\xC3\xA9"), L"\u00E9");
  EXPECT_EQ(UTF8ToWString("\xFF"), L"\uFFFD");
  EXPECT_EQ(UTF8ToWString("a\xF0\x9F\x98"), L"a\uFFFD") << "a sequence cut at the end";
  // The explicit length is needed on both sides; built from the bare literal, each string would
  // stop at "a" and the NUL would go untested.
  EXPECT_EQ(UTF8ToWString(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
  EXPECT_EQ(WStringToUTF8(L""), "");
  EXPECT_EQ(WStringToUTF8(L"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(WStringToUTF8(L"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(WStringToUTF8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD")
      << "a value beyond Unicode is substituted";
  // U+1F600 is the pair 0xD83D 0xDE00, and each unit is written low byte first.
  EXPECT_EQ(WStringToUTF16LEBytes(L"\U0001F600"), (std::vector<unsigned char>{0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_TRUE(WStringToUTF16LEBytes(L"").empty());
  std::vector<unsigned char> appended = {0xAA};
  AppendUTF16LEBytes(L"A", appended);
  AppendUTF16LEBytes(L"", appended);
  AppendUTF16LEBytes(L"\u00E9\U0001F600", appended);
  EXPECT_EQ(appended, (std::vector<unsigned char>{0xAA, 0x41, 0x00, 0xE9, 0x00, 0x3D, 0xD8, 0x00, 0xDE}))
      << "bytes after those already held";

  std::string big;
  // Each round adds 7 bytes holding two characters, one of them outside the 16-bit range. The wide
  // text therefore has 200000 elements, where UTF-16 would have 300000 units.
  for (int i = 0; i < 100000; ++i) big += "\xE2\x82\xAC\xF0\x9F\x98\x80";
  const std::wstring wide = UTF8ToWString(big);
  EXPECT_EQ(wide.size(), 200000u);
  EXPECT_EQ(WStringToUTF8(wide), big);
}

// UTF-8 is decoded without a converter; the result must be what ICU's converter gives, ill-formed
// input included: every byte, every byte of 0x80 and up followed by any byte, or by two or three
// bytes from the edges of the continuation ranges, and these between other text.
TEST(StringConversion, UTF8DecodingAgreesWithTheConverter) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> icu(ucnv_open("UTF-8", &status), ucnv_close);
  ASSERT_TRUE(U_SUCCESS(status));
  const auto viaICU = [&icu](const std::string& bytes) {
    // Room enough for any input: UTF-8 never yields more UTF-16 units than it has bytes (four
    // bytes give two units, an ill-formed part gives one), and the extra unit takes the
    // terminator.
    std::u16string units(bytes.size() + 1, u'\0');
    UErrorCode error = U_ZERO_ERROR;
    // ucnv_toUChars resets the converter before it starts, so the one converter can be used for
    // all the inputs and a sequence cut at the end of one does not leak into the next.
    const int32_t length = ucnv_toUChars(icu.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                         static_cast<int32_t>(bytes.size()), &error);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns a string.
    EXPECT_TRUE(U_SUCCESS(error));
    units.resize(static_cast<size_t>(length));
    return units;
  };

  std::vector<std::string> inputs = {
      "",
      "plain",
      "\xC3\xA9t\xC3\xA9",
      "\xF0\x9F\x98\x80\xE2\x82\xAC",
      "\xC0\x80",
      "\xE0\x80\x80",
      "\xF0\x80\x80\x80",
      "\xED\xA0\x80\xED\xB0\x80",
      "\xF4\x90\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xFC\x84\x80\x80\x80\x80",
      "\xE2\x82",
      "\xF0\x9F\x98",
      "a\xE2\x82z",
  };
  for (int first = 0; first < 256; ++first) {
    inputs.push_back(std::string(1, static_cast<char>(first)));
    // Bytes below 0x80 are complete characters, so they are tried only alone. The others are also
    // paired with all 256 second bytes, which makes 32768 pairs.
    if (first < 0x80) continue;
    for (int second = 0; second < 256; ++second)
      inputs.push_back({static_cast<char>(first), static_cast<char>(second)});
  }
  // The neighbours 0x8F/0x90 and 0x9F/0xA0 are where the narrowed second-byte ranges of F0, F4, E0
  // and ED begin or end; the rest lie at the ends of the continuation range and among the lead
  // bytes.
  const unsigned char edges[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                 0xC0, 0xC2, 0xE0, 0xED, 0xF0, 0xF4, 0xFF};
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (const unsigned char second : edges) {
      for (const unsigned char third : edges) {
        const std::string three{static_cast<char>(lead), static_cast<char>(second), static_cast<char>(third)};
        inputs.push_back(three);
        // Only F0 to F4 begin a four-byte sequence, so a fourth byte is added for those alone,
        // which keeps the number of inputs down.
        if (lead < 0xF0 || lead > 0xF4) continue;
        for (const unsigned char fourth : edges) inputs.push_back(three + static_cast<char>(fourth));
      }
    }
  }

  for (const std::string& bytes : inputs) {
    // Alone, an incomplete sequence is cut by the end of the text. Between other text it is
    // followed by the lead byte 0xC3, which must start its own character and not be swallowed by
    // the broken one before it.
    for (const std::string& text : {bytes, "a" + bytes + "\xC3\xA9"}) {
      const std::u16string expected = viaICU(text);
      const std::u16string units = MultiBytesToUTF16LEBytes(text.data(), text.size(), GetUTF8Encoding());
      // ASSERT stops at the first difference; one wrong rule could otherwise print thousands of
      // failures.
      ASSERT_EQ(units, expected) << ::testing::PrintToString(text);
      ASSERT_EQ(UTF8ToWString(text), UTF16LEBytesToWString(expected.data(), expected.size() * 2))
          << ::testing::PrintToString(text);
      const auto* expectedBytes = reinterpret_cast<const unsigned char*>(expected.data());
      ASSERT_EQ(UTF8ToUTF16LEBytes(text),
                std::vector<unsigned char>(expectedBytes, expectedBytes + expected.size() * 2))
          << ::testing::PrintToString(text);
    }
  }
}

TEST(StringConversion, ASCIILettersAloneMatchInAnyCase) {
  // Whatever the locale: under a Turkish one a locale-aware comparison does not take "FRI" for
  // "fri", and under a Latin-1 one it takes "\xC9" for "\xE9".
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"UTF-8", "utf-8", true}, {"Fri", "FRI", true},     {"inline", "INLINE", true},
      {"", "", true},           {"UTF-8", "UTF8", false}, {"\xC9t\xC9", "\xE9t\xE9", false},
      {"[", "{", false},        {"@", "`", false},
  };
  // "[" and "{" (0x5B, 0x7B), like "@" and "`" (0x40, 0x60), differ by 0x20 just as "A" and "a"
  // do. They lie next to the letter ranges and would match if case were folded by setting that bit
  // without a range check.
  for (const auto& c : cases) {
    EXPECT_EQ(c.equal, EqualsIgnoringASCIICase(c.a, c.b)) << c.a << " / " << c.b;
  }
  // Wide names (message classes, media types) by the same rule: no other letter matches.
  const struct {
    const wchar_t* a;
    const wchar_t* b;
    bool equal;
  } wide[] = {
      {L"IPM.Note", L"ipm.NOTE", true}, {L"text/Calendar", L"TEXT/calendar", true},
      {L"\u0130PM", L"iPM", false},     {L"\u00C9", L"\u00E9", false},
      {L"\u212A", L"k", false},
  };
  // Full Unicode lowercasing turns U+212A, the Kelvin sign, into "k", and Turkish rules turn
  // U+0130 into "i". Neither lies between A and Z, so neither is folded here.
  for (const auto& c : wide) EXPECT_EQ(c.equal, EqualsIgnoringASCIICase(c.a, c.b));
  // Prefixes.
  EXPECT_TRUE(StartsWithIgnoringASCIICase("Content-Type: text/plain", "content-type:"));
  EXPECT_TRUE(StartsWithIgnoringASCIICase("UTF-16LE", "utf-16"));
  EXPECT_TRUE(StartsWithIgnoringASCIICase("x", ""));
  // The size is compared first, so a text shorter than the prefix is refused even though all it
  // has agrees.
  EXPECT_FALSE(StartsWithIgnoringASCIICase("UTF", "UTF-16"));
  EXPECT_FALSE(StartsWithIgnoringASCIICase("\xC9TE", "\xE9te"));
  EXPECT_TRUE(StartsWithIgnoringASCIICase(L"REPORT.IPM.Note.NDR", L"report."));
  EXPECT_FALSE(StartsWithIgnoringASCIICase(L"message", L"message/"));
}

TEST(StringConversion, UTF8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The sentences beginning with a number name the length of their ASCII run, so changing the
  // wording moves the byte that matters. "fifteen asciich" puts the cut 0xC3 at offset 15, the
  // last byte of the second 8-byte word. The 14 bytes of the last case are 8 letters and blank,
  // two NULs, three letters and the literal's own terminator.
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {std::string("a\0b", 3), true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"caf\xE9", false},
      {"\xC3", false},
      {"a\xF0\x9F\x98", false},
      {"\xC0\xAF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\x80", false},
      // After a run of ASCII as long as several machine words, on either side of a word's end.
      {"sixteen ascii ch\xC3\xA9", true},
      {"seventeen ascii c\xC3\xA9 and more ASCII after it", true},
      {"sixteen ascii ch\xE9", false},
      {"fifteen asciich\xC3", false},
      {"sixteen ascii chars, then a stray \x80 continuation byte", false},
      {std::string("eight by\0\0tes", 14) + "\xF0\x9F\x98\x80", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidUTF8(c.bytes.data(), c.bytes.size()), c.valid) << c.bytes;
}

// The one rule of where a UTF-8 sequence ends: its length by its lead byte and the range of its
// second byte, and the length of the well-formed sequence at a place.
TEST(StringConversion, UTF8SequenceLengths) {
  struct Lead {
    unsigned char first, last;  // a range of lead bytes
    size_t length;
    unsigned char low, high;
  };
  // The ranges follow one another from 0x00 to 0xFF without gap or overlap, so the loop checks
  // each of the 256 byte values once.
  const Lead leads[] = {{0x00, 0x7F, 1, 0, 0},       {0x80, 0xC1, 0, 0, 0},       {0xC2, 0xDF, 2, 0x80, 0xBF},
                        {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F},
                        {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF},
                        {0xF4, 0xF4, 4, 0x80, 0x8F}, {0xF5, 0xFF, 0, 0, 0}};
  for (const Lead& lead : leads) {
    // The counter is wider than a byte on purpose: the last range ends at 0xFF, and an unsigned
    // char would wrap to 0 there and never leave the loop.
    for (unsigned byte = lead.first; byte <= lead.last; ++byte) {
      const UTF8Lead got = UTF8LeadOf(static_cast<unsigned char>(byte));
      EXPECT_EQ(got.length, lead.length) << byte;
      // For lengths 0 and 1 there is no second byte, so the range has no meaning and is not
      // compared.
      if (lead.length > 1) {
        EXPECT_EQ(got.low, lead.low) << byte;
        EXPECT_EQ(got.high, lead.high) << byte;
      }
    }
  }
  struct Case {
    std::string bytes;
    size_t length;
  };
  // Only the sequence at the start counts: "a" followed by a cut 0xC3 gives 1, because the bad
  // byte belongs to the next call.
  const Case cases[] = {
      {"", 0},
      {"a\xC3", 1},
      {"\xC3\xA9x", 2},
      {"\xE2\x82\xAC", 3},
      {"\xF0\x9F\x98\x80", 4},
      {"\xC3", 0},              // cut
      {"\xE2\x82", 0},          // cut
      {"\xC0\xAF", 0},          // overlong
      {"\xE0\x80\x80", 0},      // overlong
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xE2\x82\x41", 0},      // a third byte that continues nothing
      {"\x80", 0},
      {"\xF8\x80\x80\x80\x80", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UTF8SequenceLength(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.length)
        << c.bytes;
  }
}

TEST(StringConversion, DecimalNumbers) {
  struct Case {
    std::string text;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  // `max` is inclusive, as the pairs 4294967295 and 4294967296 show. The number of digits decides
  // nothing: twenty digits with leading zeros still fit a 32-bit limit.
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"42", UINT64_MAX, 42},
      {"007", UINT64_MAX, 7},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},  // past 64 bits: never wrapped
      {"99999999999999999999999", UINT64_MAX, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"00000000004294967295", UINT32_MAX, UINT32_MAX},
      {"", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"1a", UINT64_MAX, std::nullopt},
      {"0x10", UINT64_MAX, std::nullopt},
  };
  // The optionals are compared whole, so a refused text cannot pass for the number 0.
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text, c.max), c.value) << c.text;
}

TEST(StringConversion, WideStringAsUTF32LEBytes) {
  // Nine bytes hold two characters of four bytes, 0x61 and 0x1F600 (00 F6 01 00, low byte first),
  // and a ninth that is dropped. That is why the way back is compared without the last byte.
  const std::vector<unsigned char> nine = {'a', 0, 0, 0, 0x00, 0xF6, 0x01, 0x00, 'z'};
  EXPECT_EQ(MultiBytesToWString(nine, GetUTF32LEEncoding()), L"a\U0001F600");
  EXPECT_EQ(WStringToMultiBytes(L"a\U0001F600", GetUTF32LEEncoding()),
            std::vector<unsigned char>(nine.begin(), nine.end() - 1));
  EXPECT_EQ(MultiBytesToWString({}, GetUTF8Encoding()), L"");
}

TEST(StringConversion, InvalidAndUnmappableInputIsSubstituted) {
  // 0xC3 needs a continuation byte and "b" is none, so only the 0xC3 is replaced and "b" survives.
  // The expected literal is split because "b" is a hexadecimal digit and would otherwise be read
  // as part of the escape before it.
  EXPECT_EQ(MultiBytesToUTF8({'a', 0xC3, 'b'}, GetUTF8Encoding()),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Text(WStringToMultiBytes(L"a\u65E5", GetTextEncoding(28591))), "a\x1A");
  EXPECT_EQ(Text(WStringToMultiBytes(L"\u00E9", GetTextEncoding(20127))), "\x1A") << "US-ASCII has no e-acute";
}

TEST(StringConversion, ConvertEncodingCopiesWhatFits) {
  unsigned char out[8] = {};
  EXPECT_EQ(ConvertEncoding("abc", 3, GetUTF8Encoding(), out, 4, GetUTF16LEEncoding()), 4u);
  // Converted in full, "abc" is 6 bytes. The fifth byte still being 0, and not 'c', shows that
  // nothing was written past the capacity of 4.
  EXPECT_EQ(std::vector<unsigned char>(out, out + 5), (std::vector<unsigned char>{'a', 0, 'b', 0, 0}));
  EXPECT_EQ(ConvertEncoding("abc", 3, GetUTF8Encoding(), out, 0, GetUTF16LEEncoding()), 0u);
  EXPECT_EQ(ConvertEncoding("\xC3\xA9t\xC3\xA9", 5, GetUTF8Encoding(), out, 8, GetTextEncoding(1252)), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "\xE9t\xE9");
}

// The message of the std::runtime_error that `call` throws; empty when it throws none.
template <class F>
std::string ThrownMessage(F call) {
  try {
    // Only std::runtime_error and types derived from it are caught; any other exception leaves the
    // function and fails the test that called it.
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return {};
}

TEST(StringConversion, ConverterThatCannotBeOpenedThrows) {
  // Built by hand and not looked up, so the name is sure to reach ucnv_open. The expected messages
  // differ in the name of the base conversion that threw.
  const auto missing = boost::make_shared<TextEncodingInfo>(99999, "no-such-charset", "Nothing", 0);
  const unsigned char bytes[] = {'a', 0};
  EXPECT_EQ(ThrownMessage([&] { MultiBytesToUTF16LEBytes(bytes, 2, missing); }),
            "MultiBytesToUTF16LEBytes : ucnv_open failed with no-such-charset, invalid target converter.");
  EXPECT_EQ(ThrownMessage([&] { UTF16LEBytesToMultiBytes(bytes, 2, missing); }),
            "UTF16LEBytesToMultiBytes : ucnv_open failed with no-such-charset, invalid target converter.");
  EXPECT_THROW(MultiBytesToUTF8({'a'}, GetTextEncoding(50000)), std::runtime_error)
      << "a registered, unsupported record";
}

TEST(StringConversion, URLEscaping) {
  const std::pair<std::string, std::string> escapes[] = {
      {"", ""}, {"a b/c", "a%20b%2Fc"}, {"-._~Az09", "-._~Az09"}, {"\xC3\xA9+", "%C3%A9%2B"},
      {std::string("\0\x7F\x80!*", 5), "%00%7F%80%21%2A"}};
  // The byte 0x80 must be taken as unsigned to come out as "%80", with two digits and no sign
  // extension.
  for (const auto& [plain, escaped] : escapes) EXPECT_EQ(URLEscape(plain), escaped);
  const std::pair<std::string, std::string> unescapes[] = {
      {"", ""}, {"a%20b+c", "a b+c"}, {"a%00b", "a"}, {"%C3%a9", "\xC3\xA9"}, {"100%", "100%"}, {"%zz", "%zz"},
      {"%%41", "%A"}, {"%4g", "%4g"}, {"%2", "%2"}, {"%41%", "A%"}};
  // In "%%41" the first "%" is followed by "%4", not two hexadecimal digits, so it stays and
  // reading resumes at the very next character, which gives "%A".
  for (const auto& [escaped, plain] : unescapes) EXPECT_EQ(URLUnescape(escaped), plain) << escaped;
}

TEST(StringConversion, ModifiedUTF7MailboxNames) {
  const std::pair<std::string, std::wstring> cases[] = {
      {"", L""},
      {"&-", L"&"},
      {"Entw&APw-rfe", L"Entw\u00FCrfe"},
      {"&ZeVnLIqe-", L"\u65E5\u672C\u8A9E"},
      {"&AOQ-b&APY-", L"\u00E4b\u00F6"},
      {"&2D3eAA-", L"\U0001F600"},
      {"&2D0-x", L"\uFFFDx"},
      {"&AOQ,-", L"\u00E4"},
      {"abc&", L""},
      {"&APw", L""},
      {"&AP*-", L""},
      {"a-b", L"a-b"},
      {"Caf\xC3\xA9", L"Caf\u00E9"},
      {"\xFFx", L"\uFFFDx"},
  };
  // "APw" is the six-bit values 0, 15 and 48: the first 16 bits are 0x00FC and the 2 left over are
  // dropped. "AOQ," leaves 8 bits after 0x00E4, also dropped. A bad or unclosed run empties the
  // whole result, so "abc&" does not even keep "abc".
  for (const auto& [name, decoded] : cases) EXPECT_EQ(DecodeModifiedUTF7(name), decoded) << name;
  // The "&" after the NUL opens a run that is never closed; had it been read, the result would be
  // empty and not "a".
  EXPECT_EQ(DecodeModifiedUTF7(std::string("a\0&", 3)), L"a") << "the name ends at a NUL";
}

}  // namespace
