#include "Common/CommonLib/CharsetDetection.h"

#include <unicode/ucsdet.h>

#include <array>
#include <memory>

#include "Common/CommonLib/ICUConverter.h"
#include "Common/CommonLib/StringConversion.h"

namespace ZentrelStringUtilities {

namespace {

// The code page every byte of which is a character: the fallback of text whose set is not known.
constexpr int kFallbackCodePage = 1252;

struct DetectorCloser {
  void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};

// Converts the bytes to UTF-16 with ICU stopping at the first byte sequence that does not map;
// false then.
bool StrictToUTF16(UConverter* converter, const char* bytes, size_t count, std::u16string& units) {
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return false;
  return U_SUCCESS(AppendToUTF16(converter, bytes, count, true, units));
}

bool IsUTF8Name(const std::string& charset) {
  return ZentrelStringUtilities::EqualsIgnoringASCIICase(charset, "UTF-8") ||
         ZentrelStringUtilities::EqualsIgnoringASCIICase(charset, "UTF8");
}

// The UTF-8 of each byte 0x80 to 0xFF read as windows-1252.
const std::array<std::string, 128>& HighBytesAsFallback() {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> made;
    const TextEncoding fallback = GetTextEncoding(kFallbackCodePage);
    for (size_t i = 0; i < made.size(); ++i) {
      const auto byte = static_cast<unsigned char>(0x80 + i);
      const std::u16string unit = MultiBytesToUTF16LEBytes(&byte, 1, fallback);
      made[i] = UTF16LEBytesToUTF8(unit.data(), unit.size() * 2);
    }
    return made;
  }();
  return table;
}

// UTF-8 text with each byte outside a well-formed sequence read as windows-1252.
std::string MendUTF8(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t count = bytes.size();
  std::string out;
  out.reserve(count + count / 8);
  for (size_t i = 0; i < count;) {
    const size_t length = UTF8SequenceLength(p + i, count - i);
    if (length == 0) {
      out += HighBytesAsFallback()[p[i] - 0x80];
      ++i;
    } else {
      out.append(bytes, i, length);
      i += length;
    }
  }
  return out;
}

// Whether the bytes read as UTF-8 with a few damaged characters: they hold sequences of two or more
// bytes, at least as many as bytes outside any sequence.
bool IsMostlyUTF8(const std::string& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t sequences = 0;
  size_t strays = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t length = UTF8SequenceLength(p + i, bytes.size() - i);
    if (length == 0) {
      ++strays;
      ++i;
    } else {
      if (length > 1) ++sequences;
      i += length;
    }
  }
  return sequences > 0 && sequences >= strays;
}

// The bytes in the set `charset` as UTF-8, when they are well-formed in it.
bool ConvertStrictly(const std::string& bytes, const std::string& charset, std::string& out) {
  const ICUConverter converter = OpenICUConverter(charset);
  std::u16string units;
  if (!converter || !StrictToUTF16(converter.get(), bytes.data(), bytes.size(), units)) return false;
  out = UTF16LEBytesToUTF8(units.data(), units.size() * 2);
  return true;
}

bool IsUnicodeWithoutMark(const std::string& name, int confidence) {
  return (StartsWithIgnoringASCIICase(name, "UTF-16") || StartsWithIgnoringASCIICase(name, "UTF-32")) &&
         confidence < 100;
}

}  // namespace

bool IsKnownCharset(const std::string& charset) { return static_cast<bool>(OpenICUConverter(charset)); }

bool IsValidInCharset(const char* bytes, size_t count, const std::string& charset) {
  const ICUConverter converter = OpenICUConverter(charset);
  std::u16string units;
  return converter && StrictToUTF16(converter.get(), bytes, count, units);
}

std::string DetectCharset(const char* bytes, size_t count) {
  // The detector's statistics need no more than the start of a long text.
  constexpr size_t kMaxSample = size_t{1} << 20;
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
  if (U_FAILURE(status)) return {};
  ucsdet_setText(detector.get(), bytes, static_cast<int32_t>(std::min(count, kMaxSample)), &status);
  int32_t found = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &found, &status);
  if (U_FAILURE(status) || matches == nullptr) return {};
  for (int32_t i = 0; i < found; ++i) {
    UErrorCode matchStatus = U_ZERO_ERROR;
    const int32_t confidence = ucsdet_getConfidence(matches[i], &matchStatus);
    const char* name = ucsdet_getName(matches[i], &matchStatus);
    if (U_FAILURE(matchStatus) || name == nullptr) continue;
    // Matches come best first.
    if (confidence < kMinDetectionConfidence) break;
    const std::string charset(name);
    if (IsUTF8Name(charset) || IsUnicodeWithoutMark(charset, confidence) ||
        StartsWithIgnoringASCIICase(charset, "IBM42")) {
      continue;
    }
    if (IsValidInCharset(bytes, count, charset)) return charset;
  }
  return {};
}

std::string TextToUTF8(std::string bytes, const std::string& declaredCharset) {
  const bool declaredUTF8 = IsUTF8Name(declaredCharset);
  if (!declaredCharset.empty() && !declaredUTF8) {
    std::string converted;
    if (ConvertStrictly(bytes, declaredCharset, converted)) return converted;
  }
  if (IsValidUTF8(bytes.data(), bytes.size())) return bytes;
  if (IsMostlyUTF8(bytes)) return MendUTF8(bytes);
  const std::string detected = DetectCharset(bytes.data(), bytes.size());
  std::string converted;
  if (!detected.empty() && ConvertStrictly(bytes, detected, converted)) return converted;
  const std::u16string units = MultiBytesToUTF16LEBytes(bytes.data(), bytes.size(), GetTextEncoding(kFallbackCodePage));
  return UTF16LEBytesToUTF8(units.data(), units.size() * 2);
}

}  // namespace ZentrelStringUtilities
