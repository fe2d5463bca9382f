// The exceptions of the PST library. Format errors derive from database_corrupt; missing and
// duplicate keys carry the key and are caught by exact type.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace pstcore {

// The file is not what the format says it must be.
class database_corrupt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The header's version belongs to another variant (or to none).
class invalid_format : public database_corrupt {
 public:
  invalid_format() : database_corrupt("Unexpected Database Format") {}
};

// What a failed check of a stored CRC or signature found, and where.
class check_details {
 public:
  check_details(uint64_t offset, uint64_t id, uint32_t computed, uint32_t stored)
      : offset_(offset), id_(id), computed_(computed), stored_(stored) {}
  uint64_t get_offset() const { return offset_; }
  uint64_t get_id() const { return id_; }
  uint32_t get_computed() const { return computed_; }
  uint32_t get_stored() const { return stored_; }

 private:
  uint64_t offset_;
  uint64_t id_;
  uint32_t computed_;
  uint32_t stored_;
};

// A stored CRC does not match the bytes it covers.
class crc_fail : public database_corrupt, public check_details {
 public:
  crc_fail(const std::string& message, uint64_t offset, uint64_t id, uint32_t computed, uint32_t stored)
      : database_corrupt(message), check_details(offset, id, computed, stored) {}
};

// A stored signature does not match the one computed from the id and the offset.
class sig_mismatch : public database_corrupt, public check_details {
 public:
  sig_mismatch(const std::string& message, uint64_t offset, uint64_t id, uint32_t computed, uint32_t stored)
      : database_corrupt(message), check_details(offset, id, computed, stored) {}
};

// A page is not where, or not what, its reference says.
class unexpected_page : public database_corrupt {
 public:
  using database_corrupt::database_corrupt;
};

// A block is not where, or not what, its reference says.
class unexpected_block : public database_corrupt {
 public:
  using database_corrupt::database_corrupt;
};

template <class K>
class key_not_found : public std::exception {
 public:
  explicit key_not_found(const K& key) : key_(key) {}
  const char* what() const noexcept override { return "key not found"; }
  const K& which() const { return key_; }

 private:
  K key_;
};

// The text of duplicate_key<K>; defined for node, block and property ids.
template <class K>
const char* duplicate_key_text();
template <>
inline const char* duplicate_key_text<unsigned int>() {
  return "Node already exists";
}
template <>
inline const char* duplicate_key_text<unsigned long long>() {
  return "Block already exists";
}
template <>
inline const char* duplicate_key_text<unsigned short>() {
  return "Property already exists";
}

template <class K>
class duplicate_key : public std::exception {
 public:
  explicit duplicate_key(const K& key) : key_(key) {}
  const char* what() const noexcept override { return duplicate_key_text<K>(); }
  const K& which() const { return key_; }

 private:
  K key_;
};

// A change asked of a file whose format is only read (OST-2013): nothing is written.
class read_only_format : public std::runtime_error {
 public:
  read_only_format() : std::runtime_error("OST Writing NOT supported.") {}
};

class node_save_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class can_not_resize : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class not_implemented : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace pstcore
