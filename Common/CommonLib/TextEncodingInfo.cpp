/*
 * Looks up the description of a text encoding by its Windows code page number. The first lookup
 * fills a process-wide registry from a constant table, trying to open the converter of each row to
 * record whether it is available here. Later lookups only read the registry, so they need no lock.
 * The UTF-8, UTF-16 and UTF-32 getters are lookups with a fixed code page, and callers asking for
 * the same code page share one object.
 */
#include "Common/CommonLib/TextEncodingInfo.h"

#include <boost/make_shared.hpp>
#include <map>
#include <mutex>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/ICUConverter.h"

namespace ZentrelStringUtilities {
namespace {

// One line of the constant table. The pointers refer to string literals, which live as long as the
// program, so a row owns nothing and needs no cleanup. converterName is the name handed to
// OpenICUConverter, so changing its spelling can change which converter is opened; displayName
// plays no part in opening or lookup.
struct CodePageRow {
  uint32_t codePage;
  const char* converterName;
  const char* displayName;
};

// Windows code pages and the ICU converters that serve them. Three converters serve two code pages
// each: "euc-jp" (50932, 51932), "iso-2022-jp" (50220, 50222) and "euc-kr" (50949, 51949).
constexpr CodePageRow kCodePages[] = {
    {864, "IBM864", "Arabic (864)"},
    {708, "ASMO-708", "Arabic (ASMO 708)"},
    {720, "DOS-720", "Arabic (DOS)"},
    {28596, "ISO-8859-6", "Arabic (ISO)"},
    {1256, "WINDOWS-1256", "Arabic (Windows)"},
    {775, "IBM775", "Baltic (DOS)"},
    {28594, "ISO-8859-4", "Baltic (ISO)"},
    {1257, "WINDOWS-1257", "Baltic (Windows)"},
    {852, "IBM852", "Central European (DOS)"},
    {28592, "iso-8859-2", "Central European (ISO)"},
    {1250, "windows-1250", "Central European (Windows)"},
    {950, "big5", "Chinese Traditional (Big5)"},
    {51936, "EUC-CN", "Chinese Simplified (EUC)"},
    {54936, "GB18030", "Chinese Simplified (GB18030)"},
    {936, "gb2312", "Chinese Simplified (GB2312)"},
    {52936, "hz-gb-2312", "Chinese Simplified (HZ)"},
    {866, "CP866", "Cyrillic (DOS)"},
    {28595, "iso-8859-5", "Cyrillic (ISO)"},
    {20866, "koi8-r", "Cyrillic (KOI8-R)"},
    {21866, "koi8-u", "Cyrillic (KOI8-U)"},
    {1251, "windows-1251", "Cyrillic (Windows)"},
    {28603, "iso-8859-13", "Estonian (ISO)"},
    {863, "IBM863", "French Canadian (DOS)"},
    {737, "IBM737", "Greek (DOS)"},
    {869, "IBM869", "Greek, Modern (DOS)"},
    {28597, "iso-8859-7", "Greek (ISO)"},
    {1253, "windows-1253", "Greek (Windows)"},
    {862, "DOS-862", "Hebrew (DOS)"},
    {38598, "iso-8859-8-i", "Hebrew (ISO-Logical)"},
    {28598, "iso-8859-8", "Hebrew (ISO-Visual)"},
    {1255, "windows-1255", "Hebrew (Windows)"},
    {37, "IBM037", "IBM EBCDIC (US-Canada)"},
    {500, "IBM500", "IBM EBCDIC (International)"},
    {875, "cp875", "IBM EBCDIC (Greek Modern)"},
    {870, "IBM870", "IBM EBCDIC (Multilingual Latin-2)"},
    {1026, "IBM1026", "IBM EBCDIC (Turkish Latin-5)"},
    {1047, "IBM01047", "IBM Latin-1"},
    {1140, "IBM01140", "IBM EBCDIC (US-Canada-Euro)"},
    {1141, "IBM01141", "IBM EBCDIC (Germany-Euro)"},
    {1142, "IBM01142", "IBM EBCDIC (Denmark-Norway-Euro)"},
    {1143, "IBM01143", "IBM EBCDIC (Finland-Sweden-Euro)"},
    {1144, "IBM01144", "IBM EBCDIC (Italy-Euro)"},
    {1145, "IBM01145", "IBM EBCDIC (Spain-Euro)"},
    {1146, "IBM01146", "IBM EBCDIC (UK-Euro)"},
    {1147, "IBM01147", "IBM EBCDIC (France-Euro)"},
    {1148, "IBM01148", "IBM EBCDIC (International-Euro)"},
    {1149, "IBM01149", "IBM EBCDIC (Icelandic-Euro)"},
    {20273, "IBM273", "IBM EBCDIC (Germany)"},
    {20277, "IBM277", "IBM EBCDIC (Denmark-Norway)"},
    {20278, "IBM278", "IBM EBCDIC (Finland-Sweden)"},
    {20280, "IBM280", "IBM EBCDIC (Italy)"},
    {20284, "IBM284", "IBM EBCDIC (Spain)"},
    {20285, "IBM285", "IBM EBCDIC (UK)"},
    {20290, "IBM290", "IBM EBCDIC (Japanese katakana)"},
    {20297, "IBM297", "IBM EBCDIC (France)"},
    {20420, "IBM420", "IBM EBCDIC (Arabic)"},
    {21025, "cp1025", "IBM EBCDIC (Cyrillic Serbian-Bulgarian)"},
    {20424, "IBM424", "IBM EBCDIC (Hebrew)"},
    {20838, "IBM-Thai", "IBM EBCDIC (Thai)"},
    {20871, "IBM871", "IBM EBCDIC (Icelandic)"},
    {861, "IBM861", "Icelandic (DOS)"},
    {57002, "x-iscii-de", "ISCII Devanagari"},
    {57003, "x-iscii-be", "ISCII Bengali"},
    {57004, "x-iscii-ta", "ISCII Tamil"},
    {57005, "x-iscii-te", "ISCII Telugu"},
    {57006, "x-iscii-as", "ISCII Assamese"},
    {57007, "x-iscii-or", "ISCII Oriya"},
    {57008, "x-iscii-ka", "ISCII Kannada"},
    {57009, "x-iscii-ma", "ISCII Malayalam"},
    {57010, "x-iscii-gu", "ISCII Gujarati"},
    {57011, "x-iscii-pa", "ISCII Punjabi"},
    {50932, "euc-jp", "Japanese (Auto Select)"},
    {51932, "euc-jp", "Japanese (EUC)"},
    {20932, "EUC-JP", "Japanese (JIS 0208-1990 and 0212-1990)"},
    {50220, "iso-2022-jp", "Japanese (JIS)"},
    {50221, "csISO2022JP", "Japanese (JIS-Allow 1 byte Kana)"},
    {50222, "iso-2022-jp", "Japanese (JIS-Allow 1 byte Kana - SO/SI)"},
    {932, "shift_jis", "Japanese (Shift-JIS)"},
    {949, "ks_c_5601-1987", "Korean"},
    {50949, "euc-kr", "Korean (Auto Select)"},
    {51949, "euc-kr", "Korean (EUC)"},
    {50225, "iso-2022-kr", "Korean (ISO)"},
    {28593, "iso-8859-3", "Latin 3 (ISO)"},
    {28605, "iso-8859-15", "Latin 9 (ISO)"},
    {865, "IBM865", "Nordic (DOS)"},
    {855, "IBM855", "OEM Cyrillic"},
    {858, "IBM00858", "OEM Multilingual Latin I"},
    {437, "IBM437", "OEM United States"},
    {860, "IBM860", "Portuguese (DOS)"},
    {874, "windows-874", "Thai (Windows)"},
    {1254, "windows-1254", "Turkish (Windows)"},
    {857, "ibm857", "Turkish (DOS)"},
    {28599, "iso-8859-9", "Turkish (ISO)"},
    {1200, "utf-16LE", "Unicode"},
    {1201, "utf-16BE", "Unicode (Big-Endian)"},
    {12000, "utf-32LE", "Unicode (UTF-32)"},
    {12001, "utf-32BE", "Unicode (UTF-32 Big-Endian)"},
    {65000, "UTF-7", "Unicode (UTF-7)"},
    {65001, "UTF-8", "Unicode (UTF-8)"},
    {1258, "windows-1258", "Vietnamese (Windows)"},
    {850, "ibm850", "Western European (DOS)"},
    {1252, "windows-1252", "Western European (Windows)"},
    {20127, "US-ASCII", "US-ASCII"},
    {28591, "iso-8859-1", "Western European (ISO)"},
    {1361, "Johab", "Korean (Johab)"},
    {10000, "macintosh", "Western European (Mac)"},
    {10001, "x-mac-japanese", "Japanese (Mac)"},
    {10002, "x-mac-chinesetrad", "Chinese Traditional (Mac)"},
    {10003, "x-mac-korean", "Korean (Mac)"},
    {10004, "x-mac-arabic", "Arabic (Mac)"},
    {10005, "x-mac-hebrew", "Hebrew (Mac)"},
    {10006, "x-mac-greek", "Greek (Mac)"},
    {10007, "x-mac-cyrillic", "Cyrillic (Mac)"},
    {10008, "x-mac-chinesesimp", "Chinese Simplified (Mac)"},
    {10010, "x-mac-romanian", "Romanian (Mac)"},
    {10017, "x-mac-ukrainian", "Ukrainian (Mac)"},
    {10021, "x-mac-thai", "Thai (Mac)"},
    {10029, "x-mac-ce", "Central European (Mac)"},
    {10079, "x-mac-icelandic", "Icelandic (Mac)"},
    {10081, "x-mac-turkish", "Turkish (Mac)"},
    {10082, "x-mac-croatian", "Croatian (Mac)"},
    {20000, "x-Chinese-CNS", "Chinese Traditional (CNS)"},
    {20001, "x-cp20001", "TCA Taiwan"},
    {20002, "x-Chinese-Eten", "Chinese Traditional (Eten)"},
    {20003, "x-cp20003", "IBM5550 Taiwan"},
    {20004, "x-cp20004", "TeleText Taiwan"},
    {20005, "x-cp20005", "Wang Taiwan"},
    {20105, "x-IA5", "Western European (IA5)"},
    {20106, "x-IA5-German", "German (IA5)"},
    {20107, "x-IA5-Swedish", "Swedish (IA5)"},
    {20108, "x-IA5-Norwegian", "Norwegian (IA5)"},
    {20261, "x-cp20261", "T.61"},
    {20269, "x-cp20269", "ISO-6937"},
    {20833, "x-EBCDIC-KoreanExtended", "IBM EBCDIC (Korean Extended)"},
    {20880, "IBM880", "IBM EBCDIC (Cyrillic Russian)"},
    {20905, "IBM905", "IBM EBCDIC (Turkish)"},
    {20924, "IBM924", "IBM Latin-1"},
    {20936, "x-cp20936", "Chinese Simplified (GB2312-80)"},
    {20949, "x-cp20949", "Korean Wansung"},
    {29001, "x-Europa", "Europa"},
    {50227, "x-cp50227", "Chinese Simplified (ISO-2022)"},
    {20423, "IBM423", "IBM EBCDIC (Greek)"},
    {50000, "x-user-defined", "User Defined (Windows)"},
};
// Catches a row lost or added by accident; a deliberate change to the table must change this
// number too. It does not catch a code page listed twice: that would still compile, and the
// registry would keep the earlier row and ignore the later one. The order of rows with different
// code pages has no effect on lookups, as the map sorts by code page.
static_assert(std::size(kCodePages) == 143);

using Registry = std::map<int, boost::shared_ptr<TextEncodingInfo>>;

// The map is built on the first call rather than at program start, so a lookup made while another
// source file's globals are being initialized still finds a constructed map. The reference is
// writable for the sake of Fill alone; GetTextEncoding binds it as const.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Test-opens every row's converter once and records the outcome. An exception leaves the once-flag
// clear, so the next lookup fills again; rows inserted before stay, and inserting them again keeps them.
void Fill() {
  Registry& registry = TheRegistry();
  for (const CodePageRow& row : kCodePages) {
    // Only the yes or no of the attempt is kept, not the converter, so whoever wants to convert
    // text has to open one again.
    const bool opened = static_cast<bool>(OpenICUConverter(row.converterName));
    if (!opened) ZT_DIAGNOSTIC(kDiagnosticInfo, "%s LOG: Conversion not supported for %s\n", row.converterName);
    // A row whose converter did not open is registered all the same, with 0 in place of 1 as the
    // last argument. A lookup that finds an entry therefore proves that the code page is in the
    // table, not that text can be converted with it. The cast to int fits the key type of the map
    // and loses nothing, as the largest code page listed is 65001.
    registry.emplace(
        static_cast<int>(row.codePage),
        boost::make_shared<TextEncodingInfo>(row.codePage, row.converterName, row.displayName, opened ? 1 : 0));
  }
}

}  // namespace

// Returns null for a number that has no row, such as 0 or a negative one, so callers must check
// before using the result. The pointer shares ownership with the registry: a change made through
// it is seen by everyone who looks up the same code page.
boost::shared_ptr<TextEncodingInfo> GetTextEncoding(int codePage) {
  static std::once_flag filled;
  // Threads that arrive during the first fill wait here until it is done, and its writes are then
  // visible to them, which is what makes the unlocked read below sound. That holds only while
  // nothing changes the registry after the fill. Code reached from Fill must not call
  // GetTextEncoding, since it would wait on the very call it is part of. If Fill throws, the
  // exception goes on to the caller of this lookup.
  std::call_once(filled, Fill);
  const Registry& registry = TheRegistry();
  // find leaves the map as it is when the key is absent, whereas operator[] would insert an empty
  // pointer and so write to a map that other threads may be reading.
  const auto found = registry.find(codePage);
  return found == registry.end() ? nullptr : found->second;
}

// Even these fixed lookups pay for the whole fill when they come first: all 143 rows are tried,
// not just the one asked for. Code that cares about the delay can make any lookup early, at a
// moment of its choosing.
boost::shared_ptr<TextEncodingInfo> GetUTF8Encoding() { return GetTextEncoding(kCodePageUTF8); }
boost::shared_ptr<TextEncodingInfo> GetUTF16LEEncoding() { return GetTextEncoding(kCodePageUTF16LE); }
boost::shared_ptr<TextEncodingInfo> GetUTF32LEEncoding() { return GetTextEncoding(kCodePageUTF32LE); }

}  // namespace ZentrelStringUtilities
