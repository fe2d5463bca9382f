// Apple Mail's message index "Envelope Index", a SQLite database that this system only reads. The
// tables and columns it reads, with what each holds:
//
//   properties (key, value)       'version', 'minor_version', 'UUID' (percent-encoded; the name of
//                                 the folder inside each mailbox folder that holds its messages)
//   mailboxes  (ROWID, url,       url: scheme "://" account "/" path, percent-encoded UTF-8 (for
//               source)           example imap://user@host/INBOX, local:///Archive); source: 0 or
//                                 NULL for a mailbox holding its own messages, else the ROWID of
//                                 the mailbox that stores the messages this label view lists
//   messages   (ROWID, message_id, mailbox, sender, subject, date_sent, date_received,
//               subject_prefix)   sender: ROWID of addresses; subject: ROWID of subjects; dates in
//                                 seconds since 1970; subject_prefix (later indexes only): what
//                                 was taken off the front of the subject, such as "Re: "
//   addresses  (ROWID, address, comment)   comment: the display name
//   subjects   (ROWID, subject)
//   labels     (mailbox_id, message_id)    one row per message (messages.ROWID) in a label view
//
// A message's file (see emlx_format.h) lies in its mailbox's folder:
//   layout version 1:  <mailbox>/Messages/<ROWID>.emlx
//   later versions:    <mailbox>/<UUID>/Data/<d>/.../Messages/<ROWID>.emlx, where <d>... are the
//                      digits of ROWID / 1000, lowest first (123456 gives 3/2/1; below 1000 none)
// each with <ROWID>.partial.emlx in its place when only part of the message was downloaded. A
// mailbox folder may hold its files in the other placement all the same (a V2 folder keeps them in
// <mailbox>/Messages, a migrated one under a folder named by another UUID).
#pragma once

namespace ZentrelMIMEEngineCommon::applemail {

// The tables the store cannot work without; an index that lacks one is refused when opened.
// "labels" is read only for label views, which older indexes do not have.
inline constexpr const char* kRequiredEnvelopeTables[] = {"properties", "mailboxes", "messages", "addresses",
                                                          "subjects"};
inline constexpr char kLabelsTable[] = "labels";

inline constexpr char kVersionProperty[] = "version";
inline constexpr char kMinorVersionProperty[] = "minor_version";
inline constexpr char kUUIDProperty[] = "UUID";

// The digits of the ROWID above the last three name the folders between "Data" and "Messages".
inline constexpr int kRowIdDigitsPerLevel = 1000;

inline constexpr char kEmlxExtension[] = "emlx";
inline constexpr char kPartialEmlxExtension[] = "partial.emlx";

}  // namespace ZentrelMIMEEngineCommon::applemail
