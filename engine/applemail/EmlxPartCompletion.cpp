#include "engine/applemail/EmlxPartCompletion.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "Common/CommonLib/ContainedFolder.h"
#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "Common/CommonLib/Utilities.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/mime/GMimeHandle.h"
#include "engine/mime/SourceFiles.h"
#include "engine/mime/emlx_format.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using applemail::IsPlainName;
using ZentrelStringUtilities::WStringToUTF8;

namespace {

std::string WrittenPartPath(const std::vector<int>& partPath) {
  std::string written;
  for (size_t i = 0; i < partPath.size(); ++i) {
    if (i != 0) written += '.';
    written += std::to_string(partPath[i] + 1);
  }
  return written;
}

bool IsFinderSettings(const fs::path& entry) {
  return ZentrelStringUtilities::StartsWithIgnoringASCIICase(entry.filename().string(), emlx::kFinderSettingsPrefix);
}

bool IsNonEmptyRegularFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  const uintmax_t size = fs::file_size(path, error);
  return !error && size != 0;
}

// One completion's boundary and notes. The boundary is resolved when a part first needs a file:
// most messages have every part in their own file and never do.
class Walk {
 public:
  Walk(EmlxCompletion& completion, const fs::path& messagesFolder)
      : completion_(completion),
        boundaryPath_(completion.boundary.empty() ? messagesFolder.parent_path().string() : completion.boundary) {}

  // Whether `path`, with its links resolved, lies inside the boundary; notes it when it does not.
  bool Inside(const fs::path& path) {
    const ZTFileSystem::ContainedFolder::Located located = Boundary().Locate(path.string());
    if (located.place == ZTFileSystem::PathPlace::kInside) return true;
    completion_.notes.push_back(located.place == ZTFileSystem::PathPlace::kOutside
                                    ? path.string() + " leads out of the mail folder (to " + located.resolved +
                                          ") and is not read."
                                    : path.string() + " cannot be followed (" +
                                          ZTFileSystem::ContainedFolder::Reason(located) + ") and is not read.");
    return false;
  }
  // The same for an entry of a listing, which needs resolving only when it is a link.
  bool Inside(const fs::directory_entry& entry) {
    std::error_code error;
    return !entry.is_symlink(error) || Inside(entry.path());
  }
  // The file at `path` opened to be read, through the boundary's check: a regular file inside it,
  // opened without waiting. Null, with a note, when it is refused.
  FILE* Open(const fs::path& path) {
    const int fd = Boundary().OpenFileInside(path.string());
    if (fd < 0) {
      const int error = errno;
      completion_.notes.push_back(path.string() + " is not read: " + ZTFileSystem::RefusalText(error) + ".");
      return nullptr;
    }
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) ::close(fd);
    return file;
  }

 private:
  const ZTFileSystem::ContainedFolder& Boundary() {
    if (!boundary_) boundary_.emplace(boundaryPath_);
    return *boundary_;
  }

  EmlxCompletion& completion_;
  std::string boundaryPath_;
  std::optional<ZTFileSystem::ContainedFolder> boundary_;
};

// The first entry of `folder` (Finder's settings files left out) that `accept` takes.
template <class Accept>
std::optional<fs::path> FirstEntry(const fs::path& folder, Accept accept) {
  std::error_code error;
  for (fs::directory_iterator listing(folder, error), end; !error && listing != end; listing.increment(error)) {
    if (!IsFinderSettings(listing->path()) && accept(*listing)) return listing->path();
  }
  return std::nullopt;
}

// Makes the open file `file` (owned from here on) the part's content, `encoding` being how its
// bytes are encoded. False when there is no file or the part takes no content (a multipart).
bool SetContentFromFile(GMimeObject* part, FILE* file, GMimeContentEncoding encoding) {
  if (file == nullptr) return false;
  if (!GMIME_IS_PART(part) && !GMIME_IS_MESSAGE_PART(part)) {
    std::fclose(file);
    return false;
  }
  const GObjectHandle<GMimeStream> stream = AdoptGObject(g_mime_stream_file_new(file));
  if (GMIME_IS_PART(part)) {
    const GObjectHandle<GMimeDataWrapper> wrapper =
        AdoptGObject(g_mime_data_wrapper_new_with_stream(stream.get(), encoding));
    g_mime_part_set_content(GMIME_PART(part), wrapper.get());
    return true;
  }
  const GObjectHandle<GMimeParser> parser = AdoptGObject(g_mime_parser_new_with_stream(stream.get()));
  const GObjectHandle<GMimeMessage> message = AdoptGObject(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return false;
  g_mime_message_part_set_message(GMIME_MESSAGE_PART(part), message.get());
  return true;
}

// A part without a name of its own takes the name of the file Apple Mail kept it in.
void NameAfterStoredFile(GMimeObject* part, const std::string& fileName) {
  if (!GMIME_IS_PART(part) || fileName.empty()) return;
  const char* name = g_mime_part_get_filename(GMIME_PART(part));
  if (name == nullptr || *name == '\0') g_mime_part_set_filename(GMIME_PART(part), fileName.c_str());
}

// Removes a folder with everything in it when the scope ends, however it ends.
struct TemporaryFolder {
  fs::path path;
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Packs the regular files of `folder` (not its sub-folders) into the archive `archiveName` in a
// new temporary folder, each under `folder`'s name, and makes the archive the part's content.
bool PackFolder(GMimeObject* part, const fs::path& folder, const std::string& archiveName, Walk& walk) {
  std::error_code error;
  TemporaryFolder temporary;
  const fs::path base = fs::temp_directory_path(error);
  if (error) return false;
  const std::string unique = Utilities::GetUUID();
  if (unique.empty()) return false;
  temporary.path = base / ("mailconv-" + unique);
  if (!fs::create_directories(temporary.path, error) || error) return false;
  const fs::path archive = temporary.path / archiveName;
  int zipError = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zipError);
  if (zip == nullptr) return false;
  const std::string inner = folder.filename().string();
  for (fs::directory_iterator listing(folder, error), end; !error && listing != end; listing.increment(error)) {
    std::error_code kindError;
    if (IsFinderSettings(listing->path()) || !listing->is_regular_file(kindError) || !walk.Inside(*listing)) continue;
    FILE* file = walk.Open(listing->path());
    if (file == nullptr) continue;
    zip_source_t* source = zip_source_filep_create(file, 0, -1, nullptr);
    if (source == nullptr) {
      std::fclose(file);
      continue;
    }
    const std::string entry = inner + "/" + listing->path().filename().string();
    if (zip_file_add(zip, entry.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) zip_source_free(source);
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  // The archive made here, in a folder of this process's own.
  const int fd = ZTFileSystem::OpenRegularFile(archive.string());
  FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (file == nullptr && fd >= 0) ::close(fd);
  return SetContentFromFile(part, file, GMIME_CONTENT_ENCODING_BINARY);
}

// One safe file-name component of an archive name taken from the message: its last element, never
// "." or "..". Empty when there is none.
std::string SafeArchiveName(const std::string& name) {
  const std::string last = FileNameOf(name);
  if (last == "." || last == ".." || last.empty()) return {};
  return last;
}

bool FillFromAttachmentFolder(GMimeObject* part, const fs::path& messagesFolder, const fs::path& attachmentFolder,
                              Walk& walk) {
  std::error_code error;
  if (fs::exists(attachmentFolder, error) && !walk.Inside(attachmentFolder)) return false;
  std::string fileName;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const char* autoArchive = type != nullptr && g_mime_content_type_is_type(type, "application", "zip")
                                ? g_mime_content_type_get_parameter(type, emlx::kAutoArchiveParameter)
                                : nullptr;
  if (autoArchive != nullptr) {
    const bool packed = ZentrelStringUtilities::EqualsIgnoringASCIICase(autoArchive, emlx::kAutoArchiveYes);
    const char* partName = GMIME_IS_PART(part) ? g_mime_part_get_filename(GMIME_PART(part)) : nullptr;
    if (partName != nullptr && *partName != '\0') {
      fileName = SafeArchiveName(partName);
    } else if (fs::exists(attachmentFolder, error)) {
      const auto folder = FirstEntry(attachmentFolder, [](const fs::directory_entry& entry) {
        std::error_code kindError;
        return entry.is_directory(kindError);
      });
      if (folder) fileName = folder->filename().string() + ".zip";
    }
    if (packed && !fileName.empty()) {
      const fs::path toPack = attachmentFolder / StemOf(fileName);
      // The folder packed lies in the message's own attachment folder, whatever the name says.
      if (fs::is_directory(toPack, error) && IsPlainName(StemOf(fileName)) && walk.Inside(toPack) &&
          PackFolder(part, toPack, fileName, walk)) {
        NameAfterStoredFile(part, fileName);
        return true;
      }
    }
  }
  if (fs::exists(attachmentFolder, error)) {
    const auto file = FirstEntry(attachmentFolder, [&walk](const fs::directory_entry& entry) {
      return IsNonEmptyRegularFile(entry.path()) && walk.Inside(entry);
    });
    if (file) fileName = file->filename().string();
  }
  if (fileName.empty()) return false;
  const fs::path candidate = attachmentFolder / fileName;
  if (!IsPlainName(fileName) || !IsNonEmptyRegularFile(candidate) || !walk.Inside(candidate) ||
      !SetContentFromFile(part, walk.Open(candidate), GMIME_CONTENT_ENCODING_BINARY)) {
    return false;
  }
  NameAfterStoredFile(part, fileName);
  return true;
}

void LogUncachedPart(GMimeObject* part, const fs::path& messagesFolder, const fs::path& attachmentFolder) {
  if (DiagnosticLogLevel > kDiagnosticInfo) return;
  const GCharHandle headers(g_mime_object_get_headers(part, nullptr));
  ZT_DIAGNOSTIC(kDiagnosticInfo, "%s ================= Uncached Item Logging ================\n%s%s\n",
                messagesFolder.c_str(), headers ? headers.get() : "");
  std::error_code error;
  if (fs::is_directory(attachmentFolder, error)) {
    for (fs::directory_iterator listing(attachmentFolder, error), end; !error && listing != end;
         listing.increment(error)) {
      std::error_code kindError;
      ZT_DIAGNOSTIC(kDiagnosticInfo, "%s %s, %s\n", listing->path().c_str(),
                    listing->is_directory(kindError) ? "IsDir" : "IsFile");
    }
  } else {
    ZT_DIAGNOSTIC(kDiagnosticInfo, "%s Does not exist: %s\n", attachmentFolder.c_str());
  }
}

// Gives one part its content when it carries the mark of a left-out body; true when it stays
// without it.
bool CompletePart(GMimeObject* part, const std::vector<int>& partPath, const std::string& numberText,
                  const fs::path& messagesFolder, Walk& walk) {
  if (g_mime_object_get_header(part, emlx::kPartialContentHeader) == nullptr) return false;
  const std::string written = WrittenPartPath(partPath);
  const fs::path partFile = messagesFolder / (numberText + "." + written + emlx::kPartFileExtension);
  fs::path attachmentFolder = messagesFolder.parent_path() / "Attachments" / numberText;
  if (!written.empty()) attachmentFolder /= written;
  bool filled = false;
  std::error_code error;
  if (fs::is_regular_file(partFile, error)) {
    const uintmax_t size = fs::file_size(partFile, error);
    if (!error && size != 0 && walk.Inside(partFile)) {
      const GMimeContentEncoding encoding =
          GMIME_IS_PART(part) ? g_mime_part_get_content_encoding(GMIME_PART(part)) : GMIME_CONTENT_ENCODING_DEFAULT;
      filled = SetContentFromFile(part, walk.Open(partFile), encoding);
    }
  } else {
    filled = FillFromAttachmentFolder(part, messagesFolder, attachmentFolder, walk);
  }
  if (!filled) LogUncachedPart(part, messagesFolder, attachmentFolder);
  g_mime_object_remove_header(part, emlx::kPartialContentHeader);
  return !filled;
}

}  // namespace

bool ReadEmlxMessage(GMimeObject* part, std::vector<int>& partPath, const std::wstring& number,
                     const std::wstring& folder, EmlxCompletion& completion) {
  if (part != nullptr && GMIME_IS_MESSAGE(part)) {
    // GMime keeps the headers of the top part that are not Content-* headers with the message: the
    // mark of a left-out top part goes to the part it belongs to.
    GMimeObject* top = g_mime_message_get_mime_part(GMIME_MESSAGE(part));
    const char* mark = g_mime_object_get_header(part, emlx::kPartialContentHeader);
    if (top != nullptr && mark != nullptr) {
      if (g_mime_object_get_header(top, emlx::kPartialContentHeader) == nullptr) {
        g_mime_object_set_header(top, emlx::kPartialContentHeader, mark, nullptr);
      }
      g_mime_object_remove_header(part, emlx::kPartialContentHeader);
    }
    part = top;
  }
  if (part == nullptr) return false;
  const fs::path messagesFolder = WStringToUTF8(folder);
  const std::string numberText = WStringToUTF8(number);
  Walk walk(completion, messagesFolder);
  bool incomplete = false;
  // Depth first in document order, without recursion: the nesting of the parts is the message's.
  struct Pending {
    GMimeObject* part;
    std::vector<int> path;
  };
  std::vector<Pending> pending{{part, partPath}};
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    if (CompletePart(current.part, current.path, numberText, messagesFolder, walk)) incomplete = true;
    if (!GMIME_IS_MULTIPART(current.part)) continue;
    GMimeMultipart* multipart = GMIME_MULTIPART(current.part);
    for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
      std::vector<int> childPath = current.path;
      childPath.push_back(i);
      pending.push_back({g_mime_multipart_get_part(multipart, i), std::move(childPath)});
    }
  }
  return incomplete;
}

bool ReadEmlxMessage(GMimeObject* part, std::vector<int>& partPath, const std::wstring& number,
                     const std::wstring& folder) {
  EmlxCompletion completion;
  return ReadEmlxMessage(part, partPath, number, folder, completion);
}

}  // namespace ZentrelMIMEEngineCommon
