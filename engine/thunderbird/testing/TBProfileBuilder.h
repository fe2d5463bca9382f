// Test and benchmark support: Thunderbird and Postbox profiles written by hand in the formats the
// mail clients write (profiles.ini, prefs.js, mbox files, Mork summaries and folder caches,
// folderCache.json, maildir folders, alias records).
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Common/CommonLib/Utilities.h"

namespace tb_testing {

// One message as a summary row and its text in the mail file.
struct TestMessage {
  uint32_t key = 0;
  std::string sender;
  std::string subject;
  std::string messageId;
  uint32_t date = 0;
  uint32_t flags = 0;
  std::string text;  // the message without its envelope line
  // Written by WriteMbox; a test may change them before writing the summary.
  std::optional<uint64_t> offset;
  uint32_t size = 0;
  uint32_t offlineSize = 0;
  std::string storeToken;
  bool writeOffset = true;              // whether the summary row has a "msgOffset" cell
  std::optional<std::string> keywords;  // the row's "keywords" cell, when it has one
};

// A message text with the usual headers and a body of `body`, LF line ends.
inline std::string MessageText(const std::string& sender, const std::string& subject, const std::string& messageId,
                               const std::string& body) {
  return "From: " + sender + "\nTo: Reader <reader@example.org>\nSubject: " + subject +
         "\nDate: Mon, 12 Sep 2022 15:04:05 +0200\nMessage-ID: <" + messageId +
         ">\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n" + body;
}

// A message with `body` as its text part and an attachment `name` holding `bytes` (base64).
inline std::string MessageWithAttachment(const std::string& sender, const std::string& subject,
                                         const std::string& messageId, const std::string& body, const std::string& name,
                                         const std::string& bytes) {
  std::ostringstream encoded;
  Base64EncodeLines(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int64_t>(bytes.size()), encoded,
                    "\n");
  return "From: " + sender + "\nTo: Reader <reader@example.org>\nSubject: " + subject +
         "\nDate: Mon, 12 Sep 2022 15:04:05 +0200\nMessage-ID: <" + messageId +
         ">\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain; "
         "charset=utf-8\n\n" +
         body + "\n--b1\nContent-Type: application/octet-stream; name=\"" + name +
         "\"\nContent-Disposition: attachment; filename=\"" + name + "\"\nContent-Transfer-Encoding: base64\n\n" +
         encoded.str() + "\n--b1--\n";
}

// The headers with which the clients keep a message's flags in the mail file itself, in front of
// `text`.
inline std::string WithMozillaStatus(const std::string& text, uint32_t flags) {
  char status[64];
  std::snprintf(status, sizeof status, "X-Mozilla-Status: %04X\nX-Mozilla-Status2: 00000000\n", flags & 0xFFFF);
  return status +
         std::string(
             "X-Mozilla-Keys:                                                                                 \n") +
         text;
}

inline TestMessage MakeMessage(uint32_t key, const std::string& subject, const std::string& body = "Hello.\n") {
  TestMessage message;
  message.key = key;
  message.sender = "Ann <ann@example.org>";
  message.subject = subject;
  message.messageId = "m" + std::to_string(key) + "@example.org";
  message.date = 1663000000 + key;
  message.text = MessageText(message.sender, subject, message.messageId, body);
  return message;
}

// Writes the messages as an mbox file (envelope line, text, an empty line after each) and records
// each message's offset and size (envelope line included) in it.
inline void WriteMbox(const std::filesystem::path& path, std::vector<TestMessage>& messages,
                      const std::string& prefix = "") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << prefix;
  uint64_t at = prefix.size();
  for (TestMessage& message : messages) {
    const std::string entry = "From - Mon Sep 12 15:04:05 2022\n" + message.text + "\n";
    out << entry;
    message.offset = at;
    message.size = static_cast<uint32_t>(entry.size());
    at += entry.size();
  }
}

// A value in Mork text: "$" and two hex digits for bytes outside the printable range and for "$";
// ")" and "\" after a backslash.
inline std::string MorkValue(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7E || c == '$') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "$%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

inline std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

inline constexpr char kMorkHeader[] = "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n";

// The Mork summary of the messages: their header table with one row per message. With
// `textsAsAtoms` the texts stand in a dictionary of values that the rows refer to, as the clients
// write them (one atom for each distinct text).
inline std::string SummaryText(const std::vector<TestMessage>& messages, bool textsAsAtoms = false) {
  std::string text = kMorkHeader;
  text +=
      "< <(a=c)> // (f=iso-8859-1)\n"
      "  (B8=ns:msg:db:row:scope:msgs:all)(B9=ns:msg:db:table:kind:msgs)\n"
      "  (80=subject)(81=sender)(82=message-id)(83=date)(84=size)(85=flags)(86=msgOffset)\n"
      "  (87=offlineMsgSize)(88=storeToken)(89=keywords)>\n";
  std::map<std::string, std::string> atoms;
  auto cell = [&](const std::string& value) {
    if (!textsAsAtoms) return "=" + MorkValue(value);
    auto [it, fresh] = atoms.emplace(value, Hex(0x100 + atoms.size()));
    if (fresh) text += "<(" + it->second + "=" + MorkValue(value) + ")>\n";
    return "^" + it->second;
  };
  std::string rows = "{1:^B8 {(k^B9:c)(s=9)}\n";
  for (const TestMessage& m : messages) {
    rows += "  [" + Hex(m.key) + "(^80" + cell(m.subject) + ")(^81" + cell(m.sender) + ")(^82" + cell(m.messageId) +
            ")(^83=" + Hex(m.date) + ")(^84=" + Hex(m.size) + ")(^85=" + Hex(m.flags) + ")";
    if (m.writeOffset && m.offset) rows += "(^86=" + Hex(*m.offset) + ")";
    if (m.offlineSize) rows += "(^87=" + Hex(m.offlineSize) + ")";
    if (!m.storeToken.empty()) rows += "(^88=" + MorkValue(m.storeToken) + ")";
    if (m.keywords) rows += "(^89=" + MorkValue(*m.keywords) + ")";
    rows += "]\n";
  }
  return text + rows + "}\n";
}

// The rows as current clients write them for an mbox folder: the offset of each message only in
// the store token (decimal), no "msgOffset", and keys that are no offsets (1, 2, ... from
// `firstKey`).
inline void UseStoreTokens(std::vector<TestMessage>& messages, uint32_t firstKey = 1) {
  for (size_t i = 0; i < messages.size(); ++i) {
    TestMessage& m = messages[i];
    m.key = firstKey + static_cast<uint32_t>(i);
    m.storeToken = std::to_string(m.offset.value_or(0));
    m.writeOffset = false;
  }
}

// `count` rows of keys 1, 2, ... that all name the message at the start of the file by their
// store token, as a damaged summary may.
inline std::vector<TestMessage> RowsNamingOneMessage(const TestMessage& message, uint32_t count) {
  std::vector<TestMessage> rows;
  for (uint32_t key = 1; key <= count; ++key) {
    TestMessage row = message;
    row.key = key;
    row.storeToken = "0";
    row.writeOffset = false;
    rows.push_back(row);
  }
  return rows;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// An mbox folder: the mail file at `mailPath` and its summary beside it.
inline void WriteMboxFolder(const std::filesystem::path& mailPath, std::vector<TestMessage>& messages) {
  WriteMbox(mailPath, messages);
  WriteFile(mailPath.string() + ".msf", SummaryText(messages));
}

// A maildir folder: one file per message in `mailPath`/cur, named by its store token.
inline void WriteMaildirFolder(const std::filesystem::path& mailPath, std::vector<TestMessage>& messages) {
  std::filesystem::create_directories(mailPath / "cur");
  for (size_t i = 0; i < messages.size(); ++i) {
    TestMessage& message = messages[i];
    if (message.storeToken.empty()) message.storeToken = "1663000000." + std::to_string(i) + ".host";
    WriteFile(mailPath / "cur" / message.storeToken, message.text);
    message.size = static_cast<uint32_t>(message.text.size());
    message.offset = 0;
  }
  WriteFile(mailPath.string() + ".msf", SummaryText(messages));
}

// One folder of a folder cache.
struct CacheEntry {
  std::string key;
  std::string folderName;
  std::string onlineName;
  int hierDelim = 0;
  uint32_t flags = 0;
};

inline std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

inline std::string FolderCacheJson(const std::vector<CacheEntry>& entries) {
  std::string text = "{";
  for (size_t i = 0; i < entries.size(); ++i) {
    const CacheEntry& e = entries[i];
    text += (i ? ",\n" : "\n") + JsonString(e.key) + ":{\"folderName\":" + JsonString(e.folderName) +
            (e.onlineName.empty() ? "" : ",\"onlineName\":" + JsonString(e.onlineName)) +
            ",\"hierDelim\":" + std::to_string(e.hierDelim) + ",\"flags\":" + std::to_string(e.flags) +
            ",\"totalMsgs\":3}";
  }
  return text + "\n}\n";
}

inline std::string FolderCacheMork(const std::vector<CacheEntry>& entries) {
  std::string text = kMorkHeader;
  text +=
      "< <(a=c)> // (f=iso-8859-1)\n"
      "  (B8=ns:msg:db:row:scope:folders:all)(B9=ns:msg:db:table:kind:folders)\n"
      "  (80=key)(81=folderName)(82=onlineName)(83=hierDelim)(84=flags)(85=charset)>\n"
      "{1:^B8 {(k^B9:c)(s=9)}\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const CacheEntry& e = entries[i];
    text += "  [" + Hex(i + 1) + "(^80=" + MorkValue(e.key) + ")(^81=" + MorkValue(e.folderName) + ")";
    if (!e.onlineName.empty()) text += "(^82=" + MorkValue(e.onlineName) + ")";
    text += "(^83=" + Hex(static_cast<uint32_t>(e.hierDelim)) + ")(^84=" + Hex(e.flags) + ")]\n";
  }
  return text + "}\n";
}

// A line of prefs.js.
inline std::string Pref(const std::string& key, const std::string& quotedOrBare) {
  return "user_pref(\"" + key + "\", " + quotedOrBare + ");\n";
}
inline std::string Quoted(const std::string& value) { return "\"" + value + "\""; }

// prefs.js for a profile recorded at `recordedFolder` with the accounts below; each account is
// (server id, type, directory relative to the profile, display name).
struct Account {
  std::string id;
  std::string type;
  std::string relative;
  std::string name;
};

// prefs.js as current clients write it: each account only with its folder relative to the profile,
// no "mail.root.none", among the other preferences of a profile.
inline std::string CurrentPrefsText(const std::vector<Account>& accounts) {
  std::string text = "// Mozilla User Preferences\n\n// DO NOT EDIT THIS FILE.\n//\n\n";
  text += Pref("mail.account.lastLoadedVersion", "18");
  text += Pref("mail.root.none-rel", Quoted("[ProfD]Mail"));
  text += Pref("mail.root.imap-rel", Quoted("[ProfD]ImapMail"));
  for (const Account& a : accounts) {
    const std::string prefix = "mail.server." + a.id + ".";
    text += Pref(prefix + "directory-rel", Quoted("[ProfD]" + a.relative));
    text += Pref(prefix + "hostname", Quoted(a.name));
    text += Pref(prefix + "name", Quoted(a.name));
    text += Pref(prefix + "type", Quoted(a.type));
    text += Pref(prefix + "check_new_mail", "true");
  }
  return text;
}

inline std::string PrefsText(const std::string& recordedFolder, const std::vector<Account>& accounts) {
  std::string text = "// Mozilla User Preferences\n\n";
  text += Pref("mail.root.none", Quoted(recordedFolder + "/Mail"));
  text += Pref("mail.root.none-rel", Quoted("[ProfD]Mail"));
  for (const Account& a : accounts) {
    const std::string prefix = "mail.server." + a.id + ".";
    text += Pref(prefix + "directory", Quoted(recordedFolder + "/" + a.relative));
    text += Pref(prefix + "directory-rel", Quoted("[ProfD]" + a.relative));
    text += Pref(prefix + "type", Quoted(a.type));
    text += Pref(prefix + "name", Quoted(a.name));
  }
  return text;
}

// Base64 in one line.
inline std::string Base64Text(const std::vector<unsigned char>& bytes) {
  std::ostringstream out;
  Base64EncodeLines(bytes.data(), static_cast<int64_t>(bytes.size()), out, "");
  return out.str();
}

// The Base64 text of an alias record (version 2, or 3) whose stored POSIX path is `path`.
inline std::string AliasRecordBase64(const std::string& path, int version = 2, size_t declaredExtra = 0) {
  std::vector<unsigned char> record(version == 2 ? 150 : 58, 0);
  record[6] = 0;
  record[7] = static_cast<unsigned char>(version);
  auto put16 = [&](uint16_t v) {
    record.push_back(static_cast<unsigned char>(v >> 8));
    record.push_back(static_cast<unsigned char>(v));
  };
  put16(0);  // a directory id item the reader passes over
  put16(4);
  for (int i = 0; i < 4; ++i) record.push_back(0x11);
  put16(18);
  put16(static_cast<uint16_t>(path.size()));
  record.insert(record.end(), path.begin(), path.end());
  if (path.size() & 1) record.push_back(0);
  put16(0xFFFF);
  put16(0);
  const size_t size = record.size() + declaredExtra;
  record[4] = static_cast<unsigned char>(size >> 8);
  record[5] = static_cast<unsigned char>(size);
  return Base64Text(record);
}

}  // namespace tb_testing
