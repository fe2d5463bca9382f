#include "engine/mime/MessageDates.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/HeaderText.h"

namespace ZentrelMIMEEngineCommon {

using ZentrelStringUtilities::EqualsIgnoringASCIICase;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The date text with a space put between a time of day and a zone written straight after it
// ("00:01+0000", "12:30:45GMT"): GMime's parser takes such a time and zone as one token and
// loses the minutes.
std::string SeparateZoneFromTime(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (!IsDigit(text[i]) || i + 1 >= text.size()) continue;
    const char next = text[i + 1];
    if (IsDigit(next) || next == ':' || next == ' ' || next == '\t' || next == ',') continue;
    // Only after "h:mm" or "h:mm:ss": walk back over the digits and colons of the token.
    size_t start = i;
    while (start > 0 && (IsDigit(text[start - 1]) || text[start - 1] == ':')) --start;
    if (text.find(':', start) < i + 1) out += ' ';
  }
  return out;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The obsolete zone names of RFC 5322 (4.3), which GMime's parser knows in capitals only: "cst"
// or "Pdt" would be read as UTC.
constexpr const char* kZoneNames[] = {"UT", "UTC", "GMT", "EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT"};

// The date text with every word that is a zone name in another letter case written in capitals.
std::string CapitalizeZoneNames(std::string text) {
  for (size_t i = 0; i < text.size();) {
    if (!IsLetter(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && IsLetter(text[end])) ++end;
    const std::string_view word(text.data() + i, end - i);
    for (const char* zone : kZoneNames) {
      if (EqualsIgnoringASCIICase(word, zone)) {
        for (size_t k = i; k < end; ++k) text[k] = static_cast<char>(text[k] & ~0x20);
        break;
      }
    }
    i = end;
  }
  return text;
}

bool IsDateSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

bool IsDigits(std::string_view word, size_t fewest, size_t most) {
  if (word.size() < fewest || word.size() > most) return false;
  for (const char c : word) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsMonthName(std::string_view word) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (const char* month : kMonths) {
    if (EqualsIgnoringASCIICase(word, month)) return true;
  }
  return false;
}

// The years a date of the Gregorian calendar can be moved by and fall on the same day of the week
// and of the year: its cycle of 400 years.
constexpr int kCalendarCycleYears = 400;
// The first year GMime's parser reads; the first a PST time (FILETIME) holds.
constexpr int kFirstParsedYear = 1969;
constexpr int kFirstStoredYear = 1601;

// A date text as GMime's parser can read it, and the years to take off the date it gives.
struct ParsableDate {
  std::string text;
  int yearsAhead = 0;
};

// The date text with the year of "day month year" written in four digits where it has two or
// three, as the mail standard reads such a year (RFC 5322, 4.3): 00 to 49 are 2000 to 2049, 50
// to 99 are 1950 to 1999, and three digits are 1900 plus the number ("2 Apr 101" is 2001).
// GMime reads no date of three digits, 50 to 69 as 2050 to 2069, and no year before 1969 at all:
// a year from 1601 (the first a PST time holds) to 1968 is written one calendar cycle later, to be
// taken off again once parsed.
ParsableDate WithFourDigitYear(const std::string& text) {
  std::vector<std::string_view> words;
  for (size_t i = 0; i < text.size();) {
    if (IsDateSeparator(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsDateSeparator(text[end])) ++end;
    words.emplace_back(text.data() + i, end - i);
    if (words.size() > 8) break;
    i = end;
  }
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    const std::string_view year = words[i + 1];
    if (!IsMonthName(words[i]) || !IsDigits(words[i - 1], 1, 2) || !IsDigits(year, 2, 4)) continue;
    const int number = std::stoi(std::string(year));
    int full = year.size() == 4 ? number : year.size() == 3 || number >= 50 ? 1900 + number : 2000 + number;
    int yearsAhead = 0;
    if (full >= kFirstStoredYear && full < kFirstParsedYear) {
      yearsAhead = kCalendarCycleYears;
      full += yearsAhead;
    }
    const size_t at = static_cast<size_t>(year.data() - text.data());
    return {text.substr(0, at) + std::to_string(full) + text.substr(at + year.size()), yearsAhead};
  }
  return {text, 0};
}

// The key under which a message keeps the date it was stored (SetStoredDate).
constexpr char kStoredDateKey[] = "mailconv-stored-date";

}  // namespace

GDateTimeHandle ParseHeaderDate(const std::string& text) {
  // A message's Date is read for its summary and again for its properties, one after the other on
  // the thread that reads it: the last answer is kept for the next question.
  thread_local std::string lastText;
  thread_local GDateTimeHandle lastDate;
  if (lastDate && text == lastText) return lastDate;
  const ParsableDate parsable = WithFourDigitYear(text);
  GDateTimeHandle date =
      AdoptDateTime(g_mime_utils_header_decode_date(CapitalizeZoneNames(SeparateZoneFromTime(parsable.text)).c_str()));
  if (date && parsable.yearsAhead != 0) date = AdoptDateTime(g_date_time_add_years(date.get(), -parsable.yearsAhead));
  lastText = text;
  lastDate = date;
  return date;
}

GDateTimeHandle ParseReceivedDate(const std::string& decodedValue) {
  return ParseHeaderDate(TextAfterLastSemicolon(decodedValue));
}

int64_t GetMessageDate(GMimeMessage* message) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int count = headers == nullptr ? 0 : g_mime_header_list_get_count(headers);
  // Of two Date headers the first is the message's, as mail readers take it.
  for (int index = 0; index < count; ++index) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, index);
    const char* name = header == nullptr ? nullptr : g_mime_header_get_name(header);
    if (name == nullptr || !ZentrelStringUtilities::EqualsIgnoringASCIICase(name, "Date")) continue;
    const std::optional<std::string> sent = HeaderValueText(header);
    if (const GDateTimeHandle date = sent ? ParseHeaderDate(*sent) : GDateTimeHandle()) {
      return g_date_time_to_unix(date.get());
    }
  }
  if (GMimeHeader* received = g_mime_header_list_get_header(headers, "Received")) {
    const std::optional<std::string> value = HeaderValueText(received);
    if (const GDateTimeHandle date = value ? ParseReceivedDate(*value) : GDateTimeHandle()) {
      return g_date_time_to_unix(date.get());
    }
  }
  return StoredDate(message).value_or(0);
}

void SetStoredDate(GMimeMessage* message, int64_t date) {
  g_object_set_data_full(G_OBJECT(message), kStoredDateKey, new int64_t(date),
                         [](gpointer kept) { delete static_cast<int64_t*>(kept); });
}

std::optional<int64_t> StoredDate(GMimeMessage* message) {
  const auto* kept = static_cast<const int64_t*>(g_object_get_data(G_OBJECT(message), kStoredDateKey));
  if (kept == nullptr) return std::nullopt;
  return *kept;
}

GDateTimeHandle GetMessageReceivedDate(GMimeMessage* message) {
  if (message == nullptr) return {};
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  const int count = g_mime_header_list_get_count(headers);
  GDateTimeHandle candidate;
  for (int index = 0; index < count; ++index) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, index);
    if (header == nullptr) continue;
    const std::optional<std::string> value = HeaderValueText(header);
    if (!value) continue;
    const char* name = g_mime_header_get_name(header);
    if (name == nullptr) continue;
    if (EqualsIgnoringASCIICase(name, "Date")) {
      if (!candidate) candidate = ParseHeaderDate(*value);
    } else if (EqualsIgnoringASCIICase(name, "Delivery-Date") || EqualsIgnoringASCIICase(name, "Received")) {
      candidate = ParseReceivedDate(*value);
      if (candidate) break;
    }
  }
  if (!candidate) {
    if (const std::optional<int64_t> stored = StoredDate(message)) {
      candidate = AdoptDateTime(g_date_time_new_from_unix_utc(*stored));
    }
  }
  return candidate;
}

}  // namespace ZentrelMIMEEngineCommon
