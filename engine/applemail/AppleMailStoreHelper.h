// Recognising an Apple Mail data folder: which of the four Apple Mail stores can read it, where its
// message index "Envelope Index" lies and which layout version that index belongs to, and the
// newest system accounts database beside it (mail_folder_format.h describes the layouts). Only
// reads the file system; nothing is created or changed.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>

#include "Common/CommonLib/ICancelable.h"

namespace ZentrelMIMEEngineCommon {

// The store type while it is not yet known.
inline constexpr int kUndeterminedStoreType = 255;

// What the mailbox-layout scan found.
enum MailboxLayoutScan : int {
  kLayoutMailboxArchive = 0,  // a mailbox folder holding an "mbox" file
  kLayoutMessagesFolder = 1,  // a mailbox folder holding a "Messages" folder (first layout)
  kLayoutUuidFolder = 2,      // a mailbox folder holding a folder named like a UUID (second layout)
  kLayoutVersion2 = 3,        // "V2" with "Mailboxes" and "MailData"
  kLayoutNothing = 4,         // nothing recognised; also a cancelled or failed scan
};

class AppleMailStoreHelper {
 public:
  // The store type for `path`: 0 when a usable Envelope Index was found, otherwise what the folder
  // layouts give (an archive 1, the second layout 39, anything else 38). Answers the code of
  // DeterminEnvelopIndexInfo; `storeType` stays kUndeterminedStoreType unless that code is 0.
  static int DetermineStoreType(const std::string& path,
                                const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable, int& storeType);

  // Finds the newest Envelope Index under `root`: `version` is its layout version (0 when none
  // was found) and `indexPath` its path. A version-2 index without "V2/MailData/Accounts.plist"
  // beside it keeps its version but an empty path. Answers 0, 2 when the index found cannot be
  // opened, 4 when `root` cannot be listed (with a diagnostic line).
  static int DeterminEnvelopIndexInfo(const std::string& root, int& version, std::string& indexPath);

  // The mailbox layout of a folder without a usable index: kLayoutVersion2, else ScanMailboxLayout.
  static int DetermineFileLayoutType(const std::string& path,
                                     const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);

  // Whether path/V2, path/V2/Mailboxes and path/V2/MailData all exist.
  static bool HasV2Layout(const std::string& path);

  // Searches the tree below `path` depth first, in listing order, for the first mailbox folder
  // (extension ".mbox" or ".imapmbox", any case) and answers what it holds (kLayoutMailboxArchive,
  // kLayoutMessagesFolder or kLayoutUuidFolder), or kLayoutNothing. Symbolic links to directories
  // are followed, each directory once. A folder that cannot be listed is passed over with a
  // diagnostic line. The cancelable is asked after every entry.
  static int ScanMailboxLayout(const std::string& path,
                               const boost::shared_ptr<ZentrelCommon::ICancelable>& cancelable);

  // The system accounts database with the highest number N above 0 in folder/Accounts
  // ("Accounts" N ".sqlite"): its path and N as `version`. Answers 0 when one was found, else 2.
  static int DetermineAccountsInfo(const std::string& folder, int& version, std::string& accountsPath);
};

}  // namespace ZentrelMIMEEngineCommon
