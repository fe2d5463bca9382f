// The layouts of Apple Mail's data folder (normally ~/Library/Mail, or a copy of it) as this
// system reads them, with the property-list keys and the accounts database it consults. Names are
// compared as written unless a comment says letter case is ignored.
#pragma once

namespace ZentrelMIMEEngineCommon::applemail {

// The message index: a SQLite database (see envelope_index_format.h).
inline constexpr char kEnvelopeIndexName[] = "Envelope Index";
// Its write-ahead log and shared-memory files, when the index is in WAL mode.
inline constexpr char kWalSuffix[] = "-wal";
inline constexpr char kShmSuffix[] = "-shm";

// Where the index lies, newest layout first:
//   <root>/V<n>/MailData/Envelope Index   layout version n (V2, V3, ... V10 ...; "V" in any case)
//   <root>/V2/Envelope Index              layout version 2
//   <root>/MailData/Envelope Index        layout version 2 ("MailData" in any case)
//   <root>/Envelope Index                 layout version 1
inline constexpr char kVersionFolderPrefix = 'V';
inline constexpr char kMailDataFolder[] = "MailData";

// The second folder layout: <root>/V2 with "Mailboxes" and "MailData" beside each other.
inline constexpr char kVersion2Folder[] = "V2";
inline constexpr char kMailboxesFolder[] = "Mailboxes";

// Mailbox folders. A mailbox is a folder with one of these extensions (letter case ignored):
//   - holding a file "mbox": an exported mailbox archive, read as an mbox file;
//   - holding a folder "Messages" (any case) of .emlx files: the first folder layout;
//   - holding a folder named by a UUID (36 characters, "-" at positions 8 and 13) whose
//     Data/.../Messages folders hold the .emlx files: the second layout and the indexed layouts.
inline constexpr char kMboxExtension[] = ".mbox";
inline constexpr char kImapMboxExtension[] = ".imapmbox";
inline constexpr char kRssMboxExtension[] = ".rssmbox";
inline constexpr char kArchiveMboxFile[] = "mbox";
inline constexpr char kMessagesFolder[] = "Messages";
inline constexpr char kAttachmentsFolder[] = "Attachments";
inline constexpr char kDataFolder[] = "Data";
inline constexpr size_t kUuidNameLength = 36;
inline constexpr size_t kUuidFirstHyphen = 8;
inline constexpr size_t kUuidSecondHyphen = 13;

// A mailbox folder's "Info.plist": the string "MailboxName" is the mailbox's name when the
// folder's own name differs from it.
inline constexpr char kMailboxInfoPlist[] = "Info.plist";
inline constexpr char kMailboxNameKey[] = "MailboxName";

// <root>/V2/MailData/Accounts.plist (layout version 2): a dictionary whose array "MailAccounts"
// holds one dictionary per account with the strings below.
inline constexpr char kAccountsPlist[] = "Accounts.plist";
inline constexpr char kMailAccountsKey[] = "MailAccounts";
inline constexpr char kAccountTypeKey[] = "AccountType";
inline constexpr char kUsernameKey[] = "Username";
inline constexpr char kHostnameKey[] = "Hostname";
inline constexpr char kAccountPathKey[] = "AccountPath";  // its last element: the account's folder
inline constexpr char kCanonicalEmailAddressKey[] = "CanonicalEmailAddress";
inline constexpr char kAccountNameKey[] = "AccountName";  // the name the user gave the account
// Values of "AccountType".
inline constexpr char kLocalAccount[] = "LocalAccount";
inline constexpr char kRSSAccount[] = "RSSAccount";
inline constexpr char kAosImapAccount[] = "AosImapAccount";  // the hosted-mail provider's IMAP
inline constexpr char kIMAPAccount[] = "IMAPAccount";
inline constexpr char kPOPAccount[] = "POPAccount";

// <root>/V3/MailData/BackupTOC.plist (layout version 3): a dictionary whose array "mailboxes"
// holds dictionaries; one of "type" 8 names an account ("account-id") and a mailbox path ("path")
// whose second element is the account's folder; others may nest their own "mailboxes".
inline constexpr char kBackupTOCPlist[] = "BackupTOC.plist";
inline constexpr char kBackupMailboxesKey[] = "mailboxes";
inline constexpr char kBackupTypeKey[] = "type";
inline constexpr char kBackupAccountIdKey[] = "account-id";
inline constexpr char kBackupPathKey[] = "path";
inline constexpr int kBackupAccountType = 8;

// The system accounts database, beside the mail folder: <root>/../Accounts/Accounts<N>.sqlite
// ("Accounts" and ".sqlite" in any case; the highest N above 0 wins), usually in write-ahead-log
// mode. Table ZACCOUNT: ZIDENTIFIER (the account's folder name under the version folder),
// ZACCOUNTDESCRIPTION, ZUSERNAME, Z_PK and ZPARENTACCOUNT (the Z_PK of the parent account, NULL at
// the top).
inline constexpr char kAccountsFolder[] = "Accounts";
inline constexpr char kAccountsDatabasePrefix[] = "Accounts";
inline constexpr char kAccountsDatabaseExtension[] = ".sqlite";

// The hosted-mail provider of the older layouts: its mail domains, which mark a provider account
// in a version 1 mailbox url, and its IMAP host, which completes the key of an "AosImapAccount".
inline constexpr const char* kHostedMailDomains[] = {"me.com", "mac.com", "icloud.com"};
inline constexpr char kHostedMailImapHost[] = "imap.mail.me.com";

}  // namespace ZentrelMIMEEngineCommon::applemail
