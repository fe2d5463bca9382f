// What a user sees of a message in a mail client's message list beside its content: read,
// flagged, answered, forwarded and its tags. Each source keeps these in its own record, and a
// message's own headers may carry them too; the source's record holds over the headers:
//
//   Thunderbird, Postbox   a summary row's "flags" and "keywords", else X-Mozilla-Status and
//                          X-Mozilla-Keys (the mail file's copy can lag behind the summary);
//                          tag names from prefs.js (TagNames)
//   Apple Mail             the Envelope Index's columns where it has them, else the .emlx
//                          property list's "flags", else the headers
//   any message            X-Mozilla-Status / X-Mozilla-Keys, then Status / X-Status (mutt, pine,
//                          Evolution, mbox exports), then X-Gmail-Labels (a Gmail export)
//
// In the PST: read is MSGFLAG_READ (the folder's unread count follows it), flagged the follow-up
// flag with the to-do properties Outlook sets for a flagged message ([MS-OXOFLAG]), answered and
// forwarded the last verb executed with its icon ([MS-OXOMSG]), tags the categories (the Keywords
// named property of PS_PUBLIC_STRINGS).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pstcore {
class message;
class pst;
}  // namespace pstcore

namespace ZentrelMIMEEngineCommon {

// Each state is empty where the source says nothing of it.
struct MessageStates {
  std::optional<bool> read;
  std::optional<bool> flagged;
  std::optional<bool> answered;
  std::optional<bool> forwarded;
  // Thunderbird's keywords as it stores them (keys separated by white space); their names come
  // from the source's TagNames when the message is written.
  std::optional<std::string> keywords;
  // Tags by their own names (UTF-8), in order: the user labels of a Gmail export.
  std::vector<std::string> labels;

  bool operator==(const MessageStates&) const = default;
};

// `higher`'s states where it has them, else `lower`'s; the labels of both, `higher`'s first.
MessageStates OverlayStates(const MessageStates& higher, const MessageStates& lower);

// ---- Thunderbird and Postbox: a message's flags (a summary row's "flags" cell, or the
// hexadecimal value of X-Mozilla-Status) ----
inline constexpr uint32_t kMozillaFlagRead = 0x1;
inline constexpr uint32_t kMozillaFlagReplied = 0x2;
inline constexpr uint32_t kMozillaFlagMarked = 0x4;  // starred
inline constexpr uint32_t kMozillaFlagForwarded = 0x1000;
MessageStates StatesOfMozillaFlags(uint32_t flags);

// ---- Apple Mail: the "flags" of an .emlx property list, the same bits as the Envelope Index's
// "flags" column ----
MessageStates StatesOfEmlxFlags(uint64_t flags);

// Thunderbird's tag names by key: the five default keys, and the tags a profile's prefs.js
// defines ("mailnews.tags.<key>.tag"), which also rename the default ones. A profile's keyword
// without a name is a tag the user deleted (the client keeps the keyword and shows no tag) or a
// mark of the mail server's: left out. Without a profile (a plain mbox file) a keyword without a
// name is kept as it stands, unless it is one of the marks that are no tags ("$"-keywords such
// as $Forwarded or $MDNSent, Junk, NonJunk, NotJunk, Forwarded).
class TagNames {
 public:
  // The five default keys $label1 to $label5: Important, Work, Personal, To Do, Later.
  TagNames();
  static const TagNames& Defaults();

  // A tag that prefs.js defines; keys are compared without regard to letter case.
  void Define(std::string key, std::string name);
  void SetFromProfile(bool fromProfile) { fromProfile_ = fromProfile; }
  // The tag of one keyword; empty when it is none.
  std::optional<std::string> NameOf(std::string_view keyword) const;

 private:
  std::map<std::string, std::string> names_;  // by lower-case key
  bool fromProfile_ = false;
};

// The prefs.js key of a tag's name ("mailnews.tags.<key>.tag") gives its key; empty for any other.
std::optional<std::string> TagKeyOfPreference(std::string_view preference);

// The categories of the states: the names of the keywords, then the labels, each once (compared
// without regard to letter case), in order.
std::vector<std::wstring> CategoriesOf(const MessageStates& states, const TagNames& names);

// The state headers of one message as they stand (the first of each name), before they are read.
struct MessageStateHeaders {
  std::optional<std::string> mozillaStatus;  // X-Mozilla-Status
  std::optional<std::string> mozillaKeys;    // X-Mozilla-Keys
  std::optional<std::string> status;         // Status
  std::optional<std::string> xStatus;        // X-Status
  std::optional<std::string> gmailLabels;    // X-Gmail-Labels

  // Keeps `value` when `lowerName` (a header name in lower case) is one of the state headers met
  // for the first time; false for any other name.
  bool Take(std::string_view lowerName, const std::string& value);
  // Whether `lowerName` is one of the state headers.
  static bool IsStateHeader(std::string_view lowerName);
};

// What the headers say, in the precedence of the top of this file:
// - X-Mozilla-Status (hexadecimal, the flags above): read, answered, flagged, forwarded;
// - X-Mozilla-Keys: the keywords;
// - Status: read by its letter R; X-Status: answered by A, flagged by F (each header tells only
//   its own states);
// - X-Gmail-Labels (comma-separated, a label with a comma in double quotes): read unless the label
//   Unread stands (Opened also means read), flagged by Starred, and every label that is not one of
//   Gmail's own (Inbox, Sent, Unread, Opened, Starred, Important, Spam, Trash, Draft, Drafts, Chat,
//   Archived, and the "Category ..." labels) as a tag.
MessageStates StatesOfHeaders(const MessageStateHeaders& headers);

// ---- The PST ----
// The states the conversion writes: [MS-OXOMSG] and [MS-OXOFLAG] values.
inline constexpr uint32_t kTagFlagStatus = 0x10900003;        // PidTagFlagStatus
inline constexpr int32_t kFlagStatusFlagged = 2;              // followupFlagged
inline constexpr uint32_t kTagFollowupIcon = 0x10950003;      // PidTagFollowupIcon
inline constexpr int32_t kFollowupIconRed = 6;                // the icon of a plain flag
inline constexpr uint32_t kTagToDoItemFlags = 0x0E2B0003;     // PidTagToDoItemFlags
inline constexpr int32_t kToDoTimeFlagged = 0x1;              // todoTimeFlagged
inline constexpr uint32_t kTagLastVerbExecuted = 0x10810003;  // PidTagLastVerbExecuted
inline constexpr int32_t kVerbReplyToSender = 102;            // NOTEIVERB_REPLYTOSENDER
inline constexpr int32_t kVerbForward = 104;                  // NOTEIVERB_FORWARD
inline constexpr uint32_t kTagIconIndex = 0x10800003;         // PidTagIconIndex
inline constexpr int32_t kIconReplied = 0x105;                // replied mail
inline constexpr int32_t kIconForwarded = 0x106;              // forwarded mail
// Named properties of PSETID_Common.
inline constexpr uint32_t kLidFlagRequest = 0x8530;  // PidLidFlagRequest, PT_UNICODE
inline constexpr wchar_t kFlagRequestFollowUp[] = L"Follow up";
inline constexpr uint32_t kLidFlagString = 0x85C0;       // PidLidFlagString, PT_LONG
inline constexpr int32_t kFlagStringFollowUp = 0x6E;     // "Follow up"
inline constexpr uint32_t kLidToDoOrdinalDate = 0x85A0;  // PidLidToDoOrdinalDate, PT_SYSTIME
inline constexpr uint32_t kLidToDoSubOrdinal = 0x85A1;   // PidLidToDoSubOrdinal, PT_UNICODE
inline constexpr wchar_t kToDoSubOrdinalDefault[] = L"5555555";
inline constexpr uint32_t kLidToDoTitle = 0x85A4;  // PidLidToDoTitle, PT_UNICODE
// Named properties of PSETID_Task.
inline constexpr uint32_t kLidTaskStatus = 0x8101;  // PidLidTaskStatus, PT_LONG
inline constexpr int32_t kTaskNotStarted = 0;
inline constexpr uint32_t kLidTaskComplete = 0x811C;  // PidLidTaskComplete, PT_BOOLEAN
// PS_PUBLIC_STRINGS "Keywords" (PidNameKeywords), PT_MV_UNICODE.
inline constexpr wchar_t kKeywordsName[] = L"Keywords";

// Writes the states into `target`, a message of `store`, after its subject and times: read sets or
// clears MSGFLAG_READ (the other message flags stay); flagged writes the follow-up flag and the
// to-do marks (title: the subject; ordinal date: the delivery time, else the sent time);
// answered, else forwarded, is the last verb with its icon; `categories` the Keywords property.
// A state the source does not tell, or tells false, writes nothing. Throws the PST layers' errors.
void WriteMessageStates(pstcore::message& target, pstcore::pst& store, const MessageStates& states,
                        const std::vector<std::wstring>& categories);

}  // namespace ZentrelMIMEEngineCommon
