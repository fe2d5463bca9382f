// A key/value table in a store's state database: UTF-8 keys, byte values. The table is named
// "AppPreferences" followed by "." and the name given to Open (just "AppPreferences" for an empty
// name), so several users of one database keep separate tables.
//
// Codes: kOperationSucceeded; kOperationFailed when the preferences are not attached to a
// connection (or Open is called again), and when a statement fails (the table cannot be made, a
// value cannot be stored or read; SQLite's message goes to the diagnostic channel); kOperationBusy
// from the getters when no value is stored under the key. The object takes no lock; its callers
// serialise its use.
#pragma once

#include <sqlite3.h>

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/framework/AssetTypes.h"

namespace ZentrelMIMEEngineCommon {

class AppPreferences {
 public:
  AppPreferences() = default;
  AppPreferences(const AppPreferences&) = delete;
  AppPreferences& operator=(const AppPreferences&) = delete;

  // Attaches to `db` and creates the table when missing. kOperationFailed, keeping the first
  // connection, when already attached; kOperationFailed for a null connection, and, staying
  // detached, when the table cannot be made.
  OperationResultCode Open(sqlite3* db, const std::string& name);
  // Forgets the connection, which its owner is about to close; Open may attach again afterwards.
  void Detach() { db_ = nullptr; }
  bool IsAttached() const { return db_ != nullptr; }

  // Stores `size` bytes under `key`, replacing an earlier value.
  OperationResultCode SetBlob(const std::string& key, const void* data, size_t size);
  // The string's bytes, without a terminating zero.
  OperationResultCode SetString(const std::string& key, const std::string& value);
  // A stored value replaces `value` with a new vector; without one `value` is left as it was.
  OperationResultCode GetBlob(const std::string& key, boost::shared_ptr<std::vector<unsigned char>>& value);
  OperationResultCode GetString(const std::string& key, std::string& value);

 private:
  // The table name between backquotes.
  std::string QuotedTableName() const;

  sqlite3* db_ = nullptr;
  std::string suffix_;
};

}  // namespace ZentrelMIMEEngineCommon
