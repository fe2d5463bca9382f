/*
 * Decides between the stores in two stages. The top level of the folder is searched for an index
 * first, and the mailbox folders are looked at when that search gives no usable index path. A root
 * that cannot be listed or an index that cannot be opened ends the detection with an error code,
 * so the layouts are not tried as a fallback. Failures inside the mailbox scan are swallowed
 * instead and end up as the first layout. The accounts lookup stands apart from this path and
 * shares no state with it.
 */
#include "engine/applemail/AppleMailStoreHelper.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "Common/CommonLib/DiagnosticLog.h"
#include "Common/CommonLib/StringConversion.h"
#include "engine/applemail/AppleMailPaths.h"
#include "engine/applemail/ReadOnlyDatabase.h"
#include "engine/applemail/mail_folder_format.h"
#include "engine/framework/AssetTypes.h"
#include "engine/mime/SourceFiles.h"

namespace ZentrelMIMEEngineCommon {

namespace fs = std::filesystem;
using namespace applemail;

namespace {

bool IsMailboxFolderName(const std::string& name) {
  const std::string extension = ExtensionOf(name);
  return ZentrelStringUtilities::EqualsIgnoringASCIICase(extension, kMboxExtension) ||
         ZentrelStringUtilities::EqualsIgnoringASCIICase(extension, kImapMboxExtension);
}

bool IsCancelled(const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  return cancelable && cancelable->IsCancelled();
}

// One level of the mailbox-layout scan; `visited` keeps a walk through links from entering a
// directory twice.
int ScanLevel(const std::string& path, const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
              VisitedDirectories& visited) {
  try {
    // The starting path goes through the same test, so the scan also works when the chosen folder
    // is itself a mailbox folder.
    if (!IsDirectoryPath(path) || !visited.Enter(path)) return kLayoutNothing;
    const bool mailbox = IsMailboxFolderName(FileNameOf(path));
    // Tested before the listing starts, so an archive file wins over a "Messages" or UUID folder
    // beside it, whatever order the entries come in.
    if (mailbox && PathExists(JoinPath(path, kArchiveMboxFile))) return kLayoutMailboxArchive;
    for (fs::directory_iterator listing(path), end; listing != end; ++listing) {
      // The error-code form makes an entry whose status cannot be read count as no directory; the
      // throwing form would end the listing of this whole level.
      std::error_code error;
      if (listing->is_directory(error)) {
        const std::string name = listing->path().filename().string();
        if (mailbox && ZentrelStringUtilities::EqualsIgnoringASCIICase(name, kMessagesFolder))
          return kLayoutMessagesFolder;
        if (mailbox && HasUuidShape(name)) return kLayoutUuidFolder;
        // Folders that decide nothing are searched in turn, also inside a mailbox folder, so
        // nested mailboxes are reached. The first find is passed straight up through the levels.
        const int found = ScanLevel(listing->path().string(), cancelable, visited);
        if (found != kLayoutNothing) return found;
      }
      // Asked after the recursion, so a layout already found is still answered. Once cancelled,
      // each level returns kLayoutNothing and its caller stops at this same line.
      if (IsCancelled(cancelable)) return kLayoutNothing;
    }
    return kLayoutNothing;
  } catch (const std::exception&) {
    // Caught at the level that failed: the caller receives kLayoutNothing for this folder and goes
    // on with its next entry.
    ZT_DIAGNOSTIC_ERROR("%s ERROR: Exception while attempting to iterate directory - possible permission error.\n");
    return kLayoutNothing;
  }
}

}  // namespace

int AppleMailStoreHelper::DetermineStoreType(const std::string& path,
                                             const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable,
                                             int& storeType) {
  storeType = kUndeterminedStoreType;
  int version = 0;
  std::string indexPath;
  const int result = DeterminEnvelopIndexInfo(path, version, indexPath);
  if (result != 0) return result;
  // Both parts are needed, because a version-2 index without its accounts file comes back with
  // version 2 and an empty path, and must go on to the layouts.
  if (!indexPath.empty() && version != 0) {
    storeType = kStoreAppleMailSQLite;
    return 0;
  }
  switch (DetermineFileLayoutType(path, cancelable)) {
    case kLayoutMailboxArchive:
      storeType = kStoreAppleMailArchive;
      break;
    case kLayoutUuidFolder:
    case kLayoutVersion2:
      storeType = kStoreAppleMailLayout2;
      break;
    // Takes in the "Messages" folder and also kLayoutNothing, so an unrecognised folder is still
    // answered with a store type and code 0.
    default:
      storeType = kStoreAppleMailLayout1;
      break;
  }
  return 0;
}

int AppleMailStoreHelper::DeterminEnvelopIndexInfo(const std::string& root, int& version, std::string& indexPath) {
  version = 0;
  std::error_code listError;
  for (fs::directory_iterator listing(root, listError), end; !listError && listing != end;
       listing.increment(listError)) {
    std::error_code error;
    if (!listing->is_directory(error)) continue;
    const std::string entry = listing->path().string();
    const std::string name = listing->path().filename().string();
    // Setting bit 0x20 gives the lower-case form of an ASCII letter, so "v4" is accepted like
    // "V4". A lone "V" has no number and is too short.
    if (name.size() >= 2 && (name[0] == kVersionFolderPrefix || name[0] == (kVersionFolderPrefix | 0x20))) {
      const std::optional<int32_t> number = ParseInt32(name.substr(1));
      if (!number) {
        ZT_DIAGNOSTIC(kDiagnosticInfo,
                      "%s AppleMailStoreHelper::DeterminEnvelopIndexInfo - Unable to determine version for %s\n",
                      name.c_str());
        continue;
      }
      // Compares numbers, not text, so V10 beats V3 in either listing order. As the version starts
      // at 0, zero and negative numbers are dropped here too.
      if (*number <= version) continue;
      const std::string inMailData = JoinPath(JoinPath(entry, kMailDataFolder), kEnvelopeIndexName);
      if (PathExists(inMailData)) {
        indexPath = inMailData;
        version = *number;
      } else if (*number == 2 && PathExists(JoinPath(entry, kEnvelopeIndexName))) {
        indexPath = JoinPath(entry, kEnvelopeIndexName);
        version = 2;
      }
    } else if (version <= 1 && ZentrelStringUtilities::EqualsIgnoringASCIICase(name, kMailDataFolder) &&
               PathExists(JoinPath(entry, kEnvelopeIndexName))) {
      // A "MailData" folder directly under the root counts as version 2. It is taken only while
      // nothing above 1 is known, and a V3 listed later still replaces it.
      indexPath = JoinPath(entry, kEnvelopeIndexName);
      version = 2;
    }
  }
  // A listing that breaks off midway also fails, even if an index was already found, since a newer
  // one might not have been seen.
  if (listError) {
    ZT_DIAGNOSTIC_ERROR(
        "%s ERROR: AppleMailStoreHelper::DeterminEnvelopIndexInfo - Failed to iterate accounts dir [%s]\n",
        listError.message().c_str());
    return 4;
  }
  // The index at the top is the last resort, used when no folder supplied one.
  if (version == 0 && PathExists(JoinPath(root, kEnvelopeIndexName))) {
    indexPath = JoinPath(root, kEnvelopeIndexName);
    version = 1;
  }
  if (version == 0) return 0;
  // Opened just to learn whether it can be; the outcome is kept until the accounts check below is
  // done, so code 2 is answered even when that check empties the path.
  const int result = ReadOnlyDatabase::Open(ZTFileSystem::ContainedFolder(root), indexPath, false) ? 0 : 2;
  if (version == 2 &&
      !PathExists(JoinPath(JoinPath(JoinPath(root, kVersion2Folder), kMailDataFolder), kAccountsPlist))) {
    indexPath.clear();
  }
  return result;
}

int AppleMailStoreHelper::DetermineFileLayoutType(const std::string& path,
                                                  const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  // A few existence checks come first and spare the walk through the whole tree.
  if (HasV2Layout(path)) return kLayoutVersion2;
  return ScanMailboxLayout(path, cancelable);
}

bool AppleMailStoreHelper::HasV2Layout(const std::string& path) {
  const std::string v2 = JoinPath(path, kVersion2Folder);
  return PathExists(v2) && PathExists(JoinPath(v2, kMailboxesFolder)) && PathExists(JoinPath(v2, kMailDataFolder));
}

int AppleMailStoreHelper::ScanMailboxLayout(const std::string& path,
                                            const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable) {
  // One set serves the whole walk; a set per level would not notice a link leading back to a
  // folder further up.
  VisitedDirectories visited;
  return ScanLevel(path, cancelable, visited);
}

int AppleMailStoreHelper::DetermineAccountsInfo(const std::string& folder, int& version, std::string& accountsPath) {
  version = 0;
  int result = 2;
  // The sizes include the terminating null character, hence the subtraction.
  const size_t prefixLength = sizeof kAccountsDatabasePrefix - 1;
  const size_t extensionLength = sizeof kAccountsDatabaseExtension - 1;
  std::error_code listError;
  for (fs::directory_iterator listing(JoinPath(folder, kAccountsFolder), listError), end; !listError && listing != end;
       listing.increment(listError)) {
    const std::string name = listing->path().filename().string();
    if (!ZentrelStringUtilities::EqualsIgnoringASCIICase(ExtensionOf(name), kAccountsDatabaseExtension) ||
        !ZentrelStringUtilities::StartsWithIgnoringASCIICase(name, kAccountsDatabasePrefix)) {
      continue;
    }
    int number = 0;
    // "Accounts.sqlite" is exactly prefix plus extension and keeps number 0. For
    // "accounts4.SQLITE" the length is 16, so one character is cut out at position 8, giving "4".
    if (name.size() > prefixLength + extensionLength) {
      const std::optional<int32_t> parsed =
          ParseInt32(name.substr(prefixLength, name.size() - prefixLength - extensionLength));
      if (!parsed) {
        ZT_DIAGNOSTIC(kDiagnosticInfo,
                      "%s AppleMailStoreHelper::DetermineAccountsInfo - Unable to determine version for %s\n",
                      name.c_str());
        continue;
      }
      number = *parsed;
    }
    // Starting from 0 rules out unnumbered, zero and negative names. When nothing passes,
    // `accountsPath` keeps whatever the caller had in it.
    if (number > version) {
      accountsPath = listing->path().string();
      version = number;
      result = 0;
    }
  }
  // A missing accounts folder is an ordinary case and is not logged; other listing errors are, but
  // a database found before the error is still answered.
  if (listError && listError != std::errc::no_such_file_or_directory) {
    ZT_DIAGNOSTIC_ERROR("%s ERROR: AppleMailStoreHelper::DetermineAccountsInfo - Failed to iterate accounts dir [%s]\n",
                        listError.message().c_str());
  }
  return result;
}

}  // namespace ZentrelMIMEEngineCommon
