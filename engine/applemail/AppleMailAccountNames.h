// The names of the user's mail accounts, which Apple Mail keeps beside its mailboxes
// (mail_folder_format.h): "Accounts.plist" (layout version 2) names each account's folder, and the
// system accounts database ("Accounts<N>.sqlite", layout version 3 and above) names the folders
// that carry an account's identifier. Read by the Envelope Index store and by the stores of the
// folder layouts, which show account folders under these names.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Common/CommonLib/ContainedFolder.h"

namespace ZentrelMIMEEngineCommon::applemail {

// One account of "Accounts.plist".
struct PlistAccount {
  std::string type;                        // "AccountType"
  std::string user;                        // "Username"
  std::string host;                        // "Hostname"
  std::string folderName;                  // the last element of "AccountPath"; empty without one
  std::optional<std::string> accountName;  // "AccountName": the name the user gave the account
  std::optional<std::string> address;      // "CanonicalEmailAddress"

  // The name shown for the account's folder: its "AccountName", else `fallback` when given, else
  // its address, else its user name.
  std::string ShownName(const char* fallback = nullptr) const;
};

// The accounts of the "Accounts.plist" at `path` (read through the folder check of `within`), in
// its order; none when it cannot be read or is refused.
std::vector<PlistAccount> ReadAccountsPlist(const ZTFileSystem::ContainedFolder& within, const std::string& path);

// The display names of the accounts database at `path`: account identifier -> name. The name of an
// account at the top (no parent account) is its user name, with its description in parentheses
// after it when that differs (the description alone without a user name); accounts without either
// are not named. Every descendant of a top account, at any depth, takes its name. Nothing, with
// the reason in `problem`, when the database cannot be read whole; `cancelled` is asked while it is
// read and ends the reading when it answers true.
std::optional<std::map<std::string, std::wstring>> ReadAccountsDatabase(const std::string& path,
                                                                        const std::function<bool()>& cancelled,
                                                                        std::string& problem);

}  // namespace ZentrelMIMEEngineCommon::applemail
