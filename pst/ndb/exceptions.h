// The exceptions of the PST library, and how it reports failures.
//
// The library (pst/ndb, pst/ltp, pst/messaging) reports every failure by throwing; it returns no
// error codes and keeps no error state, and nothing in it catches what it cannot answer itself.
// Every exception of its own derives from pst_error, so that a caller that only needs to know
// that the library refused catches that one type:
//   - database_corrupt and its kinds: the file is not what the format says it must be. Every
//     check of bytes read from a file throws one of these, with the text of the check;
//   - key_not_found<K>: a node, block, subnode, property, heap item, row, named property or folder
//     that is not there (the key of a lookup the caller asked for, or one the file names: for the
//     latter its absence is damage too). Existence tests (node_exists, block_exists, prop_exists)
//     turn exactly this into false;
//   - duplicate_key<K>: a node, block or property inserted a second time;
//   - read_only_format, node_save_error, can_not_resize, not_implemented: a change or a
//     conversion the library does not make (see each class);
//   - io_error (io_error.h): an operation on the file that the system refused, with the file's
//     path and the system's reason.
// Missing and duplicate keys carry the key and may also be caught by their exact type.
//
// Standard exceptions say something else: std::invalid_argument, std::out_of_range,
// std::length_error and std::logic_error a misuse by the caller (an index past the end, a value
// of the wrong type, a size no format allows); std::bad_cast an attachment opened as a message
// that is not one; std::bad_alloc exhausted memory; std::overflow_error a file or a map that
// cannot grow further. Damaged input never raises one of these: a read of damaged bytes that does
// has found a fault of the reader. Nor does it raise io_error: what a file's header or pages place
// beyond its end is refused as damage before it is read.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace pstcore {

// The base of every exception the library throws of its own.
class pst_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file is not what the format says it must be.
class database_corrupt : public pst_error {
 public:
  using pst_error::pst_error;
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
class key_not_found : public pst_error {
 public:
  explicit key_not_found(const K& key) : pst_error("key not found"), key_(key) {}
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
class duplicate_key : public pst_error {
 public:
  explicit duplicate_key(const K& key) : pst_error(duplicate_key_text<K>()), key_(key) {}
  const K& which() const { return key_; }

 private:
  K key_;
};

// A change asked of a file whose format is only read (OST-2013): nothing is written.
class read_only_format : public pst_error {
 public:
  read_only_format() : pst_error("OST Writing NOT supported.") {}
};

// A child context's commit found nodes that its parent changed since the child was made.
class node_save_error : public pst_error {
 public:
  using pst_error::pst_error;
};

// A data tree asked to grow beyond what its levels can hold.
class can_not_resize : public pst_error {
 public:
  using pst_error::pst_error;
};

// A value the library does not convert (an application time as a time_t, a property type
// message::write_prop has no writer for, the GUST table).
class not_implemented : public pst_error {
 public:
  using pst_error::pst_error;
};

}  // namespace pstcore
