/*
 * Reads a message's states from flag words, header values and Gmail labels, merges several such
 * records and writes the result into a PST message. Each reader fills only the states its source
 * tells, and OverlayStates lets a lower source fill the gaps. Keywords stay raw text until
 * CategoriesOf names them through a TagNames and joins them with the labels. Those categories go
 * to WriteMessageStates separately, so a caller works them out first. Letter case is folded by
 * Lower wherever names are compared.
 */
#include "engine/mime/MessageStates.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <unordered_set>

#include "Common/CommonLib/StringConversion.h"
#include "engine/mime/MessagePropertyTags.h"
#include "engine/mime/emlx_format.h"
#include "pst/messaging/message.h"
#include "pst/messaging/name_id_map.h"
#include "pst/messaging/pst.h"

namespace ZentrelMIMEEngineCommon {

namespace {

using ZentrelStringUtilities::UTF8ToWString;

// PSETID_Task {00062003-0000-0000-C000-000000000046}
constexpr pstcore::guid kPSETIDTask{
    {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The keys must stand here in lower case: the constructor stores them as they are, while NameOf
// looks up a lowered key.
constexpr std::pair<const char*, const char*> kDefaultTags[] = {
    {"$label1", "Important"}, {"$label2", "Work"}, {"$label3", "Personal"}, {"$label4", "To Do"}, {"$label5", "Later"},
};

// Keywords that mark a message for the client or its server and name no tag.
constexpr const char* kMarkKeywords[] = {"junk", "nonjunk", "notjunk", "forwarded"};

// Gmail's own labels, which are states or places and no tags of the user.
constexpr const char* kGmailSystemLabels[] = {"inbox", "sent",  "unread", "opened", "starred", "important",
                                              "spam",  "trash", "draft",  "drafts", "chat",    "archived"};
// The space at the end belongs to the match: "Category Updates" is Gmail's, but a user's label
// "Category" or "Categories" is kept as a tag.
constexpr std::string_view kGmailCategoryPrefix = "category ";

// Folds ASCII letters only, whatever the locale. The bytes of a multi-byte UTF-8 character pass
// unchanged, so two labels that differ only in the case of an accented letter stay two labels.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result is a view into `text`, so it must be used or copied before the caller's string
// changes or goes.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Presence decides, not the value: a higher `false` wins over a lower `true`.
template <class T>
std::optional<T> Either(const std::optional<T>& higher, const std::optional<T>& lower) {
  return higher ? higher : lower;
}

// A hexadecimal number: the value's leading hex digits; nothing without one.
std::optional<uint32_t> HexNumber(const std::string& value) {
  const std::string_view text = Trimmed(value);
  // strtoul would take a sign and would give 0 for text without digits, so the first character is
  // checked: "zz" yields nothing rather than "no flag set".
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  return static_cast<uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 16));
}

// A comma-separated label list; a label that holds a comma stands in double quotes, in which a
// backslash escapes the next character.
std::vector<std::string> SplitLabels(std::string_view text) {
  std::vector<std::string> labels;
  std::string label;
  bool quoted = false;
  // Ends the label gathered so far. Blank ones are dropped, so "a,,b" gives two labels. `kept`
  // points into `label` and has to be copied out before the clear.
  const auto finish = [&] {
    const std::string_view kept = Trimmed(label);
    if (!kept.empty()) labels.emplace_back(kept);
    label.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escaped quote or backslash is added as plain text and does not end the quoting. Outside
    // quotes, or as the very last character, a backslash is an ordinary character.
    if (quoted && c == '\\' && i + 1 < text.size()) {
      label += text[++i];
    } else if (c == '"') {
      // The quotes only switch the mode and are not kept: "Projects, 2023",Work in quotes as
      // written gives the labels Projects, 2023 and Work.
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      finish();
    } else {
      label += c;
    }
  }
  // The last label has no comma after it; one whose closing quote is missing ends here too.
  finish();
  return labels;
}

bool IsGmailSystemLabel(const std::string& label) {
  const std::string lower = Lower(label);
  if (lower.starts_with(kGmailCategoryPrefix)) return true;
  return std::find(std::begin(kGmailSystemLabels), std::end(kGmailSystemLabels), lower) != std::end(kGmailSystemLabels);
}

MessageStates StatesOfGmailLabels(const std::string& value) {
  MessageStates states;
  bool unread = false;
  bool opened = false;
  bool starred = false;
  for (std::string& label : SplitLabels(value)) {
    // Taken before the label is moved into the states, which leaves `label` without a dependable
    // value.
    const std::string lower = Lower(label);
    unread = unread || lower == "unread";
    opened = opened || lower == "opened";
    starred = starred || lower == "starred";
    if (!IsGmailSystemLabel(label)) states.labels.push_back(std::move(label));
  }
  // Read is the default: "Inbox" alone gives read, "Unread" gives unread, "Unread,Opened" gives
  // read again. Answered and forwarded stay empty, as the labels do not tell them.
  states.read = opened || !unread;
  states.flagged = starred;
  return states;
}

}  // namespace

MessageStates OverlayStates(const MessageStates& higher, const MessageStates& lower) {
  MessageStates states;
  states.read = Either(higher.read, lower.read);
  states.flagged = Either(higher.flagged, lower.flagged);
  states.answered = Either(higher.answered, lower.answered);
  states.forwarded = Either(higher.forwarded, lower.forwarded);
  // Keywords are taken as a whole and not merged: a higher source whose keywords are present but
  // blank hides the lower one's.
  states.keywords = Either(higher.keywords, lower.keywords);
  states.labels = higher.labels;
  // A label in both sources stands twice here; CategoriesOf drops the second.
  states.labels.insert(states.labels.end(), lower.labels.begin(), lower.labels.end());
  return states;
}

// All four states are set, true or false, so no lower source shows through for them. 0x1005 is
// 0x1000 + 0x4 + 0x1: forwarded, flagged and read, with answered false.
MessageStates StatesOfMozillaFlags(uint32_t flags) {
  MessageStates states;
  states.read = (flags & kMozillaFlagRead) != 0;
  states.answered = (flags & kMozillaFlagReplied) != 0;
  states.flagged = (flags & kMozillaFlagMarked) != 0;
  states.forwarded = (flags & kMozillaFlagForwarded) != 0;
  return states;
}

MessageStates StatesOfEmlxFlags(uint64_t flags) {
  MessageStates states;
  states.read = (flags & emlx::kReadFlagBit) != 0;
  states.answered = (flags & emlx::kAnsweredFlagBit) != 0;
  states.flagged = (flags & emlx::kFlaggedFlagBit) != 0;
  states.forwarded = (flags & emlx::kForwardedFlagBit) != 0;
  return states;
}

TagNames::TagNames() {
  for (const auto& [key, name] : kDefaultTags) names_.emplace(key, name);
}

const TagNames& TagNames::Defaults() {
  // Built at the first call and shared from then on; it is const, so a profile's tags need a
  // TagNames of their own.
  static const TagNames defaults;
  return defaults;
}

// Overwrites a name already there, which is how a profile renames a default tag; of two
// definitions of one key the later holds.
void TagNames::Define(std::string key, std::string name) { names_[Lower(key)] = std::move(name); }

std::optional<std::string> TagNames::NameOf(std::string_view keyword) const {
  const std::string key = Lower(keyword);
  // The lookup comes before the filters below, so a "$" key or a mark word that has a defined name
  // is still shown as a tag.
  if (const auto found = names_.find(key); found != names_.end()) return found->second;
  if (fromProfile_ || key.empty() || key.front() == '$') return std::nullopt;
  if (std::find(std::begin(kMarkKeywords), std::end(kMarkKeywords), key) != std::end(kMarkKeywords)) {
    return std::nullopt;
  }
  // Returned in its original spelling, not as the lowered key.
  return std::string(keyword);
}

std::optional<std::string> TagKeyOfPreference(std::string_view preference) {
  static constexpr std::string_view kPrefix = "mailnews.tags.";
  static constexpr std::string_view kSuffix = ".tag";
  // The length test must come first and be strict. In "mailnews.tags.tag" prefix and suffix share
  // a dot, so both match although 17 characters are fewer than their 18, and the subtraction below
  // would wrap around. At exactly 18 the key would be empty.
  if (preference.size() <= kPrefix.size() + kSuffix.size() || !preference.starts_with(kPrefix) ||
      !preference.ends_with(kSuffix)) {
    return std::nullopt;
  }
  return std::string(preference.substr(kPrefix.size(), preference.size() - kPrefix.size() - kSuffix.size()));
}

std::vector<std::wstring> CategoriesOf(const MessageStates& states, const TagNames& names) {
  std::vector<std::string> tags;
  if (states.keywords) {
    const std::string& keywords = *states.keywords;
    size_t at = 0;
    while (at < keywords.size()) {
      while (at < keywords.size() && IsSpace(keywords[at])) ++at;
      size_t end = at;
      while (end < keywords.size() && !IsSpace(keywords[end])) ++end;
      // Nothing is left between `at` and `end` when the text ends in white space, as padded
      // keyword headers do.
      if (end > at) {
        if (std::optional<std::string> name = names.NameOf(std::string_view(keywords).substr(at, end - at))) {
          tags.push_back(std::move(*name));
        }
      }
      at = end;
    }
  }
  tags.insert(tags.end(), states.labels.begin(), states.labels.end());
  std::vector<std::wstring> categories;
  // Looked up by hash: a message may carry any number of labels.
  std::unordered_set<std::string> seen;
  seen.reserve(tags.size());
  for (const std::string& tag : tags) {
    // The first spelling met is the one kept: "work" followed by "Work" gives the one category
    // "work". Keywords come before labels, so a tag's name wins over a label's spelling.
    if (!seen.insert(Lower(tag)).second) continue;
    categories.push_back(UTF8ToWString(tag));
  }
  return categories;
}

bool MessageStateHeaders::IsStateHeader(std::string_view lowerName) {
  // The same five names as in Take; a header added to one has to be added to the other.
  return lowerName == "x-mozilla-status" || lowerName == "x-mozilla-keys" || lowerName == "status" ||
         lowerName == "x-status" || lowerName == "x-gmail-labels";
}

bool MessageStateHeaders::Take(std::string_view lowerName, const std::string& value) {
  std::optional<std::string>* slot = lowerName == "x-mozilla-status" ? &mozillaStatus
                                     : lowerName == "x-mozilla-keys" ? &mozillaKeys
                                     : lowerName == "status"         ? &status
                                     : lowerName == "x-status"       ? &xStatus
                                     : lowerName == "x-gmail-labels" ? &gmailLabels
                                                                     : nullptr;
  if (slot == nullptr) return false;
  // A repeated header keeps the first value but still returns true, so the result tells that the
  // name is a state header, not that the value was stored.
  if (!*slot) *slot = value;
  return true;
}

MessageStates StatesOfHeaders(const MessageStateHeaders& headers) {
  MessageStates mozilla;
  if (headers.mozillaStatus) {
    // A value that is no number leaves all of these states empty, so Status, X-Status and the
    // labels decide instead.
    if (const std::optional<uint32_t> flags = HexNumber(*headers.mozillaStatus)) mozilla = StatesOfMozillaFlags(*flags);
  }
  if (headers.mozillaKeys) mozilla.keywords = std::string(Trimmed(*headers.mozillaKeys));
  MessageStates mbox;
  // A header that is present without its letter says false, not nothing: "O" means unread. The
  // letters are matched in upper case only.
  if (headers.status) mbox.read = headers.status->find('R') != std::string::npos;
  if (headers.xStatus) {
    mbox.answered = headers.xStatus->find('A') != std::string::npos;
    mbox.flagged = headers.xStatus->find('F') != std::string::npos;
  }
  MessageStates gmail;
  if (headers.gmailLabels) gmail = StatesOfGmailLabels(*headers.gmailLabels);
  // The inner overlay puts Status and X-Status above the labels, the outer one X-Mozilla-Status
  // above both. With "0000", "RO" and the label Starred, the message is unread and not flagged.
  return OverlayStates(mozilla, OverlayStates(mbox, gmail));
}

void WriteMessageStates(pstcore::message& target, pstcore::pst& store, const MessageStates& states,
                        const std::vector<std::wstring>& categories) {
  pstcore::property_bag& bag = target.get_property_bag();
  if (states.read) {
    // Only the read bit comes from the states; the flags the message has already (attachments,
    // unsent, ...) stay as they are.
    uint32_t flags = bag.prop_exists(kTagMessageFlags) ? bag.get_value_4(kTagMessageFlags) : 0;
    flags = *states.read ? (flags | kMessageFlagRead) : (flags & ~kMessageFlagRead);
    target.write_prop(kTagMessageFlags, static_cast<int32_t>(flags));
  }
  pstcore::name_id_map& map = store.get_name_map();
  // A named property's id is given out by each PST's own name map, so the tag is made from the map
  // of `store`; `target` has to belong to that store.
  const auto named = [&map](const pstcore::guid& set, uint32_t lid, uint16_t type) {
    return pstcore::make_prop_tag(pstcore::GetOrCreateNamedPropById(map, set, lid, true), type);
  };
  // An empty state and a false one are alike here: neither writes a property nor enters a name in
  // the map. A flag already on the message is not removed.
  if (states.flagged.value_or(false)) {
    target.write_prop(kTagFlagStatus, kFlagStatusFlagged);
    target.write_prop(kTagFollowupIcon, kFollowupIconRed);
    target.write_prop(kTagToDoItemFlags, kToDoTimeFlagged);
    target.write_prop(named(kPSETIDCommon, kLidFlagRequest, pstcore::prop_type_wstring),
                      std::wstring(kFlagRequestFollowUp));
    target.write_prop(named(kPSETIDCommon, kLidFlagString, pstcore::prop_type_long), kFlagStringFollowUp);
    if (bag.prop_exists(kTagSubject)) {
      target.write_prop(named(kPSETIDCommon, kLidToDoTitle, pstcore::prop_type_wstring),
                        pstcore::const_property_object::read_prop_wstring(bag, kTagSubject));
    }
    // Delivery time is tried first and the loop stops at the first one present; a message with
    // neither gets no ordinal date.
    for (const uint32_t time : {kTagMessageDeliveryTime, kTagClientSubmitTime}) {
      if (!bag.prop_exists(time)) continue;
      target.write_prop(named(kPSETIDCommon, kLidToDoOrdinalDate, pstcore::prop_type_systime),
                        pstcore::const_property_object::read_prop_time_t(bag, time));
      break;
    }
    target.write_prop(named(kPSETIDCommon, kLidToDoSubOrdinal, pstcore::prop_type_wstring),
                      std::wstring(kToDoSubOrdinalDefault));
    target.write_prop(named(kPSETIDTask, kLidTaskStatus, pstcore::prop_type_long), kTaskNotStarted);
    target.write_prop(named(kPSETIDTask, kLidTaskComplete, pstcore::prop_type_boolean), false);
  }
  // One verb is the last: without the times of the two, a reply is taken for it.
  if (states.answered.value_or(false)) {
    target.write_prop(kTagLastVerbExecuted, kVerbReplyToSender);
    target.write_prop(kTagIconIndex, kIconReplied);
  } else if (states.forwarded.value_or(false)) {
    target.write_prop(kTagLastVerbExecuted, kVerbForward);
    target.write_prop(kTagIconIndex, kIconForwarded);
  }
  // Without categories the Keywords name is not even entered in the store's map.
  if (!categories.empty()) {
    const pstcore::prop_id keywords =
        pstcore::GetOrCreateNamedPropByName(map, pstcore::ps_public_strings, kKeywordsName, true);
    target.write_prop(pstcore::make_prop_tag(keywords, pstcore::prop_type_mv_wstring), categories);
  }
}

}  // namespace ZentrelMIMEEngineCommon
