#include "Common/CommonLib/OutputNames.h"

#include <sys/stat.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "Common/CommonLib/DateUtilities.h"
#include "Common/CommonLib/StringConversion.h"

namespace ZTFileSystem {

namespace {

constexpr size_t kMaxNameCharacters = 224;
constexpr size_t kDatedNameLimit = 65;
constexpr size_t kDatedNameKept = 61;

// Whether something, of whatever kind, is at `path`. A dangling link is something: creating a file
// there would follow it.
bool Exists(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (error) throw std::filesystem::filesystem_error("cannot query the status of a path", path, error);
  return true;
}

std::string Candidate(const std::string& folder, const std::wstring& stem, const std::wstring& extension) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += ZentrelStringUtilities::WStringToUTF8(stem);
  if (!extension.empty()) {
    path += '.';
    path += ZentrelStringUtilities::WStringToUTF8(extension);
  }
  return path;
}

// The shared transliterator. ICU does not promise that one instance may transliterate on several
// threads at once, so every use holds the mutex.
struct AsciiTransliterator {
  std::mutex mutex;
  std::unique_ptr<icu::Transliterator> transliterator;
};

AsciiTransliterator& SharedTransliterator() {
  static AsciiTransliterator shared;
  static std::once_flag once;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    shared.transliterator.reset(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8("Any-Latin; Latin-ASCII; [[:^Ascii:][:Control:]] Remove;"), UTRANS_FORWARD,
        status));
    if (U_FAILURE(status)) shared.transliterator.reset();
  });
  return shared;
}

std::wstring ToAscii(const std::wstring& name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(ZentrelStringUtilities::WStringToUTF8(name));
  AsciiTransliterator& shared = SharedTransliterator();
  if (!shared.transliterator) throw std::runtime_error("MakeDatedAsciiName: the ASCII transliterator is unavailable");
  {
    std::lock_guard<std::mutex> guard(shared.mutex);
    shared.transliterator->transliterate(text);
  }
  std::string utf8;
  text.toUTF8String(utf8);
  return ZentrelStringUtilities::UTF8ToWString(utf8);
}

// The bytes the character takes in UTF-8; a value that is no character becomes U+FFFD (3 bytes).
size_t UTF8Length(wchar_t c) {
  const uint32_t value = static_cast<uint32_t>(c);
  if (value < 0x80) return 1;
  if (value < 0x800) return 2;
  if (value < 0x10000) return 3;
  return value <= 0x10FFFF ? 4 : 3;
}

bool IsAsciiSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace

std::string MakeUniqueFilePath(const std::string& folder, const std::wstring& base, const std::wstring& extension) {
  std::string path = Candidate(folder, base, extension);
  for (uint64_t n = 1; Exists(path); ++n) {
    path = Candidate(folder, base + L" (" + std::to_wstring(n) + L")", extension);
  }
  return path;
}

std::string MakeNewFolder(const std::string& folder, const std::wstring& base, int& error,
                          const std::function<void(const std::string& path)>& beforeMaking) {
  // Each name found taken at its making was free at the look: someone else took it meanwhile, and
  // the look starts again past it. A bound keeps a folder that others fill as fast from holding
  // the call forever.
  constexpr int kMakings = 1000;
  for (int making = 0; making < kMakings; ++making) {
    const std::string path = MakeUniqueFilePath(folder, base, L"");
    if (beforeMaking) beforeMaking(path);
    if (::mkdir(path.c_str(), 0777) == 0) {
      error = 0;
      return path;
    }
    error = errno;
    if (error != EEXIST) return std::string();
  }
  return std::string();
}

void SanitizeFileName(std::wstring& name, wchar_t replacement) {
  if (name.size() > kMaxNameCharacters) name.resize(kMaxNameCharacters);
  for (wchar_t& c : name) {
    if (static_cast<int32_t>(c) < 32 || c == L'/' || c == L':' || c == L'\\') c = replacement;
  }
  if (name == L"." || name == L"..") name.assign(name.size(), replacement);
  FitFileName(name, 0);
}

void FitFileName(std::wstring& name, size_t reservedBytes) {
  size_t bytes = reservedBytes;
  size_t kept = 0;
  for (; kept < name.size(); ++kept) {
    bytes += UTF8Length(name[kept]);
    if (bytes > kMaxFileNameBytes) break;
  }
  name.resize(kept);
}

std::wstring MakeDatedAsciiName(const std::wstring& name, int64_t time) {
  std::wstring result = ToAscii(name);
  if (!result.empty() && result.front() == L'.') result.insert(result.begin(), L'_');
  if (result.size() >= kDatedNameLimit) {
    result.resize(kDatedNameKept);
    result += L"...";
  }
  for (wchar_t& c : result) {
    if (static_cast<int32_t>(c) < 32 || std::wstring_view(L"\"*/:<>?\\~|").find(c) != std::wstring_view::npos) {
      c = L'_';
    }
  }
  while (!result.empty() && IsAsciiSpace(result.back())) result.pop_back();
  size_t first = 0;
  while (first < result.size() && IsAsciiSpace(result[first])) ++first;
  result.erase(0, first);
  if (time >= 1) {
    const std::string date = FormatDate(static_cast<time_t>(time), "yyyy'-'MM'-'dd HH'-'mm'-'ss ", nullptr);
    result.insert(0, ZentrelStringUtilities::UTF8ToWString(date));
  }
  return result;
}

bool IsExportFolder(const std::string& path) {
  // The last name of the path, found from its end: a path as long as a deep tree is not taken apart
  // for one name.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::wstring name =
      ZentrelStringUtilities::UTF8ToWString(start < end ? path.substr(start, end - start) : std::string());
  const std::wstring base = kExportFolderName;
  if (name.compare(0, base.size(), base) != 0) return false;
  const std::filesystem::path folder(path.substr(0, end));
  // Numbered as MakeUniqueFilePath numbers a taken name: " (1)", " (2)" ...
  const std::wstring number = name.substr(base.size());
  if (!number.empty()) {
    if (number.size() < 4 || number.compare(0, 2, L" (") != 0 || number.back() != L')') return false;
    for (size_t at = 2; at + 1 < number.size(); ++at) {
      if (number[at] < L'0' || number[at] > L'9') return false;
    }
  }
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return false;
  return std::filesystem::is_regular_file(folder / kDetailedLogName, error);
}

}  // namespace ZTFileSystem
