// Test support: Apple Mail data folders built from scratch in a temporary folder. The Envelope
// Index and the accounts database are SQLite files with the tables and columns the sources read
// (envelope_index_format.h, mail_folder_format.h); property lists are written with libplist in
// either encoding; ".emlx" files are written byte for byte (emlx_format.h).
#pragma once

#include <plist/plist.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/applemail/property_list_format.h"

namespace ZentrelMIMEEngineCommon::applemail::testing {

namespace fs = std::filesystem;

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A property list node tree made from nested values.
class PlistValue {
 public:
  PlistValue(const char* text) : node_(plist_new_string(text)) {}
  PlistValue(const std::string& text) : node_(plist_new_string(text.c_str())) {}
  PlistValue(int number) : node_(plist_new_uint(static_cast<uint64_t>(number))) {}
  PlistValue(bool flag) : node_(plist_new_bool(flag ? 1 : 0)) {}
  static PlistValue Array(std::vector<PlistValue> items) {
    PlistValue value(plist_new_array());
    for (PlistValue& item : items) plist_array_append_item(value.node_, item.Release());
    return value;
  }
  static PlistValue Dict(std::vector<std::pair<std::string, PlistValue>> items) {
    PlistValue value(plist_new_dict());
    for (auto& [key, item] : items) plist_dict_set_item(value.node_, key.c_str(), item.Release());
    return value;
  }
  PlistValue(PlistValue&& other) noexcept : node_(other.Release()) {}
  PlistValue(const PlistValue& other) : node_(plist_copy(other.node_)) {}
  ~PlistValue() {
    if (node_ != nullptr) plist_free(node_);
  }
  plist_t Release() {
    plist_t node = node_;
    node_ = nullptr;
    return node;
  }
  plist_t Node() const { return node_; }

  // The property list as a file in XML or in binary form.
  std::string Encode(bool binary) const {
    char* data = nullptr;
    uint32_t length = 0;
    if (binary) {
      plist_to_bin(node_, &data, &length);
    } else {
      plist_to_xml(node_, &data, &length);
    }
    std::string bytes(data, length);
    free(data);
    return bytes;
  }
  void Write(const fs::path& path, bool binary) const { WriteBytes(path, Encode(binary)); }

 private:
  explicit PlistValue(plist_t node) : node_(node) {}
  plist_t node_;
};

// Runs SQL on a database file, throwing on an error so that a broken fixture is seen at once.
class FixtureDatabase {
 public:
  explicit FixtureDatabase(const fs::path& path) {
    fs::create_directories(path.parent_path());
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot create " + path.string());
    // Fixtures need no durability; syncing every statement to disk would only slow the tests.
    Exec("PRAGMA synchronous=OFF");
  }
  ~FixtureDatabase() { sqlite3_close(db_); }
  FixtureDatabase(const FixtureDatabase&) = delete;
  FixtureDatabase& operator=(const FixtureDatabase&) = delete;

  void Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      const std::string text = message != nullptr ? message : "";
      sqlite3_free(message);
      throw std::runtime_error(text + " in " + sql);
    }
  }
  int64_t LastRowId() const { return sqlite3_last_insert_rowid(db_); }
  sqlite3* Handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A SQL text literal.
inline std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

inline std::string QuoteOrNull(const std::optional<std::string>& text) { return text ? Quote(*text) : "NULL"; }

// One message row of an Envelope Index.
struct IndexMessage {
  IndexMessage(int64_t mailbox, std::optional<std::string> messageId, std::optional<std::string> senderName,
               std::optional<std::string> senderAddress, std::optional<std::string> subject, int64_t dateSent,
               int64_t dateReceived, std::optional<int64_t> rowId = std::nullopt,
               std::optional<std::string> subjectPrefix = std::nullopt)
      : mailbox(mailbox),
        messageId(std::move(messageId)),
        senderName(std::move(senderName)),
        senderAddress(std::move(senderAddress)),
        subject(std::move(subject)),
        dateSent(dateSent),
        dateReceived(dateReceived),
        rowId(rowId),
        subjectPrefix(std::move(subjectPrefix)) {}

  int64_t mailbox = 0;
  std::optional<std::string> messageId;
  std::optional<std::string> senderName;     // addresses.comment
  std::optional<std::string> senderAddress;  // addresses.address
  std::optional<std::string> subject;
  int64_t dateSent = 0;
  int64_t dateReceived = 0;
  std::optional<int64_t> rowId;              // the ROWID to use; the next free one when absent
  std::optional<std::string> subjectPrefix;  // messages.subject_prefix ("Re: ")
};

// An Envelope Index with the tables the store reads (and the column subject_prefix of later
// indexes).
class EnvelopeIndex : public FixtureDatabase {
 public:
  explicit EnvelopeIndex(const fs::path& path, const std::string& uuid = "") : FixtureDatabase(path) {
    Exec(
        "CREATE TABLE properties (ROWID INTEGER PRIMARY KEY, key TEXT, value);"
        "CREATE TABLE mailboxes (ROWID INTEGER PRIMARY KEY, url TEXT, source INTEGER);"
        "CREATE TABLE messages (ROWID INTEGER PRIMARY KEY, message_id TEXT, mailbox INTEGER, sender INTEGER, "
        "subject_prefix TEXT, subject INTEGER, date_sent INTEGER, date_received INTEGER);"
        "CREATE TABLE addresses (ROWID INTEGER PRIMARY KEY, address TEXT, comment TEXT);"
        "CREATE TABLE subjects (ROWID INTEGER PRIMARY KEY, subject TEXT);"
        "CREATE TABLE labels (message_id INTEGER, mailbox_id INTEGER);");
    Exec("INSERT INTO properties (key, value) VALUES ('version', 9), ('minor_version', 3);");
    if (!uuid.empty()) Exec("INSERT INTO properties (key, value) VALUES ('UUID', " + Quote(uuid) + ");");
  }

  int64_t AddMailbox(const std::string& url, std::optional<int64_t> source = std::nullopt) {
    Exec("INSERT INTO mailboxes (url, source) VALUES (" + Quote(url) + ", " +
         (source ? std::to_string(*source) : "NULL") + ");");
    return LastRowId();
  }

  int64_t AddMessage(const IndexMessage& message) {
    std::string sender = "NULL";
    if (message.senderName || message.senderAddress) {
      Exec("INSERT INTO addresses (address, comment) VALUES (" + QuoteOrNull(message.senderAddress) + ", " +
           QuoteOrNull(message.senderName) + ");");
      sender = std::to_string(LastRowId());
    }
    std::string subject = "NULL";
    if (message.subject) {
      Exec("INSERT INTO subjects (subject) VALUES (" + Quote(*message.subject) + ");");
      subject = std::to_string(LastRowId());
    }
    Exec(
        "INSERT INTO messages (ROWID, message_id, mailbox, sender, subject_prefix, subject, date_sent, date_received) "
        "VALUES (" +
        (message.rowId ? std::to_string(*message.rowId) : "NULL") + ", " + QuoteOrNull(message.messageId) + ", " +
        std::to_string(message.mailbox) + ", " + sender + ", " + QuoteOrNull(message.subjectPrefix) + ", " + subject +
        ", " + std::to_string(message.dateSent) + ", " + std::to_string(message.dateReceived) + ");");
    return LastRowId();
  }

  void AddLabel(int64_t labelMailbox, int64_t messageRowId) {
    Exec("INSERT INTO labels (message_id, mailbox_id) VALUES (" + std::to_string(messageRowId) + ", " +
         std::to_string(labelMailbox) + ");");
  }
};

// The system accounts database: one ZACCOUNT row per account.
struct AccountRow {
  int64_t key;
  std::optional<int64_t> parent;
  std::string identifier;
  std::optional<std::string> description;
  std::optional<std::string> user;
};

inline void WriteAccountsDatabase(const fs::path& path, const std::vector<AccountRow>& rows) {
  FixtureDatabase db(path);
  db.Exec(
      "CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY, ZIDENTIFIER TEXT, ZACCOUNTDESCRIPTION TEXT, "
      "ZUSERNAME TEXT, ZPARENTACCOUNT INTEGER);");
  for (const AccountRow& row : rows) {
    db.Exec("INSERT INTO ZACCOUNT VALUES (" + std::to_string(row.key) + ", " + Quote(row.identifier) + ", " +
            QuoteOrNull(row.description) + ", " + QuoteOrNull(row.user) + ", " +
            (row.parent ? std::to_string(*row.parent) : "NULL") + ");");
  }
}

// A binary property list ("bplist00") of `depth` containers of type `container` (an array, set or
// dictionary type of property_list_format.h), each holding the next, the last an empty one, written
// byte for byte (libplist's writer would nest as deep as the list); a dictionary holds the next
// under the key "k", one string object for all of them. 100,000 levels of arrays make about 900 KB.
inline std::string NestedBinaryPlist(uint32_t depth, uint8_t container = bplist::kTypeArray) {
  auto bigEndian = [](std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  constexpr int kRefSize = 4;
  constexpr int kOffsetSize = 4;
  const bool dict = container == bplist::kTypeDict;
  // The key's object follows the containers.
  const uint64_t key = depth;
  std::string bytes = "bplist00";
  std::vector<uint64_t> offsets;
  for (uint32_t i = 0; i < depth; ++i) {
    offsets.push_back(bytes.size());
    if (i + 1 == depth) {
      bytes += static_cast<char>(container << 4);
      continue;
    }
    bytes += static_cast<char>(container << 4 | 1);
    if (dict) bigEndian(bytes, key, kRefSize);
    bigEndian(bytes, i + 1, kRefSize);
  }
  if (dict) {
    offsets.push_back(bytes.size());
    bytes += "\x51k";  // an ASCII string of one character
  }
  const uint64_t table = bytes.size();
  for (const uint64_t offset : offsets) bigEndian(bytes, offset, kOffsetSize);
  bytes += std::string(6, '\0');
  bytes += static_cast<char>(kOffsetSize);
  bytes += static_cast<char>(kRefSize);
  bigEndian(bytes, offsets.size(), 8);
  bigEndian(bytes, 0, 8);
  bigEndian(bytes, table, 8);
  return bytes;
}

// A plain message of a few header lines and a body, with CR LF line ends.
inline std::string SimpleMessage(const std::string& subject, const std::string& messageId = "",
                                 const std::string& body = "Hello.\r\n") {
  std::string text = "From: Ann Example <ann@example.com>\r\nTo: bob@example.com\r\nSubject: " + subject +
                     "\r\nDate: Mon, 12 Sep 2022 15:04:05 +0000\r\n";
  if (!messageId.empty()) text += "Message-ID: <" + messageId + ">\r\n";
  return text + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + body;
}

// The trailer Apple Mail writes after the message, with the given "flags" value.
inline std::string EmlxTrailer(std::optional<uint64_t> flags) {
  std::string trailer =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>date-received</key>\n\t<integer>1663000000</integer>\n";
  if (flags) trailer += "\t<key>flags</key>\n\t<integer>" + std::to_string(*flags) + "</integer>\n";
  return trailer + "</dict>\n</plist>\n";
}

// An ".emlx" file's bytes: the byte count line (with `lineEnd`), the message and the trailer.
inline std::string EmlxBytes(const std::string& message, std::optional<uint64_t> flags = std::nullopt,
                             const std::string& lineEnd = "\n") {
  return std::to_string(message.size()) + lineEnd + message + EmlxTrailer(flags);
}

}  // namespace ZentrelMIMEEngineCommon::applemail::testing
