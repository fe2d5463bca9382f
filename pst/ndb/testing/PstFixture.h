// Test support: minimal PST and OST files, built in memory from the published file format and
// broken on purpose where a test needs it.
//
// The layouts here are written out from the published format on their own, not taken from the
// library's format headers: a wrong constant there then shows up as a failing test instead of
// agreeing with itself. A fixture starts as a complete, empty file of its variant: the header,
// a density list (ANSI and Unicode), the first allocation map and page map pages, and empty node
// and block B-tree leaves as the roots. More B-tree pages and blocks are appended at the end of
// the file; blocks are written whole (data, padding and trailer) from the bytes a test gives,
// already encoded or compressed where the test needs that.
#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "pst/ndb/crc.h"

namespace pst_testing {

enum class PstVariant { kAnsi, kUnicode, kOst2013 };

inline std::string VariantName(PstVariant variant) {
  return variant == PstVariant::kAnsi ? "Ansi" : variant == PstVariant::kUnicode ? "Unicode" : "Ost2013";
}

// Header fields that tests read and change.
enum class HeaderField {
  kMagic,
  kCrcPartial,
  kVersion,
  kClientVersion,
  kNextBid,
  kNextPid,
  kFirstNidCounter,
  kFileEof,
  kAMapLast,
  kAMapFree,
  kPMapFree,
  kNbtPageId,
  kNbtOffset,
  kBbtPageId,
  kBbtOffset,
  kAMapValid,
  kCryptMethod,
  kCrcFull,
};

struct FixtureRef {
  uint64_t id = 0;
  uint64_t offset = 0;
};

struct NodeRecord {
  uint32_t nid;
  uint64_t data_bid;
  uint64_t subnode_bid;
  uint32_t parent_nid;
};

struct BlockRecord {
  uint64_t bid;
  uint64_t offset;
  uint16_t stored_size;
  uint16_t inflated_size;  // written only where the variant has a field for it (OST-2013)
  uint16_t ref_count;
};

// A subnode record of a subnode leaf block (SLENTRY), and a child of a subnode nonleaf block
// (SIENTRY).
struct SubnodeRecord {
  uint32_t nid;
  uint64_t data_bid;
  uint64_t subnode_bid;
};
struct SubnodeChild {
  uint32_t nid;
  uint64_t bid;
};

struct ChildRecord {
  uint64_t key;
  uint64_t page_id;
  uint64_t offset;
};

inline constexpr uint8_t kBbtPageType = 0x80;
inline constexpr uint8_t kNbtPageType = 0x81;
inline constexpr uint8_t kPMapPageType = 0x83;
inline constexpr uint8_t kAMapPageType = 0x84;
inline constexpr uint8_t kDListPageType = 0x86;

class PstFixture {
 public:
  // An empty file of the variant, with the variant's usual format version unless one is given.
  explicit PstFixture(PstVariant variant, uint16_t version = 0)
      : variant_(variant), wide_(variant != PstVariant::kAnsi) {
    const bool ost = variant == PstVariant::kOst2013;
    page_size_ = ost ? 4096 : 512;
    slot_size_ = ost ? 512 : 64;
    header_size_ = wide_ ? 568 : 512;
    image_.assign(header_size_, '\0');
    Set(HeaderField::kMagic, 0x4E444221);  // "!BDN"
    Put(0, 8, 2, ost ? 0x4F53 : 0x4D53);   // wMagicClient "SO" or "SM"
    Set(HeaderField::kVersion, version != 0 ? version : ost ? 36 : wide_ ? 23 : 14);
    Set(HeaderField::kClientVersion, 19);
    Put(0, 14, 1, 1);                    // bPlatformCreate
    Put(0, 15, 1, 1);                    // bPlatformAccess
    Put(0, wide_ ? 512 : 460, 1, 0x80);  // bSentinel
    for (int type = 0; type < 32; ++type) SetNidCounter(type, 0x400);
    Set(HeaderField::kNextBid, 0x100);
    Set(HeaderField::kAMapValid, 2);
    if (wide_) Put(0, 564, 4, 0x0BADF00D);  // bytes after the last header field, kept as they are

    next_pid_ = 0x20;
    if (!ost) AppendMapPage(0x4200, kDListPageType);  // DList: no entries
    Set(HeaderField::kAMapLast, AppendMapPage(0x4400, kAMapPageType));
    AppendMapPage(0x4400 + page_size_, kPMapPageType);
    const FixtureRef nbt = AddNbtLeaf({});
    const FixtureRef bbt = AddBbtLeaf({});
    SetNbtRoot(nbt);
    SetBbtRoot(bbt);
  }

  PstVariant Variant() const { return variant_; }
  size_t PageSize() const { return page_size_; }
  size_t HeaderSize() const { return header_size_; }
  // Where a page's trailer starts, and with it the end of the bytes its dwCRC covers.
  size_t TrailerOffset() const { return variant_ == PstVariant::kOst2013 ? 4072 : wide_ ? 496 : 500; }

  // The end of the file: where the next page goes (the file ends on a page boundary unless a
  // block was appended last).
  uint64_t End() const { return image_.size(); }
  size_t SlotSize() const { return slot_size_; }
  size_t BlockTrailerSize() const { return variant_ == PstVariant::kOst2013 ? 24 : wide_ ? 16 : 12; }
  // The data bytes of the largest block.
  size_t MaxBlockData() const { return variant_ == PstVariant::kOst2013 ? 65512 : wide_ ? 8176 : 8180; }

  // The place and page id that the next appended page gets.
  FixtureRef NextPage() const { return {next_pid_, image_.size()}; }

  FixtureRef AddNbtLeaf(const std::vector<NodeRecord>& records) {
    const size_t size = wide_ ? 32 : 16;
    return AppendBTreePage(kNbtPageType, 0, records.size(), MaxNbtLeafEntries(), size, [&](size_t at, size_t i) {
      const NodeRecord& r = records[i];
      Put(at, 0, wide_ ? 8 : 4, r.nid);
      Put(at, wide_ ? 8 : 4, IdWidth(), r.data_bid);
      Put(at, wide_ ? 16 : 8, IdWidth(), r.subnode_bid);
      Put(at, wide_ ? 24 : 12, 4, r.parent_nid);
    });
  }

  FixtureRef AddBbtLeaf(const std::vector<BlockRecord>& records) {
    const size_t size = wide_ ? 24 : 12;
    return AppendBTreePage(kBbtPageType, 0, records.size(), MaxOtherEntries(), size, [&](size_t at, size_t i) {
      const BlockRecord& r = records[i];
      Put(at, 0, IdWidth(), r.bid);
      Put(at, IdWidth(), IdWidth(), r.offset);
      Put(at, 2 * IdWidth(), 2, r.stored_size);
      if (variant_ == PstVariant::kOst2013) {
        Put(at, 18, 2, r.inflated_size);
        Put(at, 20, 2, r.ref_count);
      } else {
        Put(at, 2 * IdWidth() + 2, 2, r.ref_count);
      }
    });
  }

  FixtureRef AddNonleaf(uint8_t type, uint8_t level, const std::vector<ChildRecord>& children) {
    return AppendBTreePage(type, level, children.size(), MaxOtherEntries(), 3 * IdWidth(), [&](size_t at, size_t i) {
      Put(at, 0, IdWidth(), children[i].key);
      Put(at, IdWidth(), IdWidth(), children[i].page_id);
      Put(at, 2 * IdWidth(), IdWidth(), children[i].offset);
    });
  }

  // A block B-tree over `records` (any order), as many leaves and nonleaf levels as they need.
  FixtureRef AddBbt(std::vector<BlockRecord> records) {
    std::sort(records.begin(), records.end(), [](const BlockRecord& a, const BlockRecord& b) { return a.bid < b.bid; });
    std::vector<ChildRecord> level;
    for (size_t i = 0; i < records.size() || level.empty(); i += MaxOtherEntries()) {
      const size_t end = std::min(records.size(), i + MaxOtherEntries());
      std::vector<BlockRecord> leaf(records.begin() + i, records.begin() + end);
      const FixtureRef ref = AddBbtLeaf(leaf);
      level.push_back({leaf.empty() ? 0 : leaf.front().bid, ref.id, ref.offset});
    }
    for (uint8_t height = 1; level.size() > 1; ++height) {
      std::vector<ChildRecord> parents;
      for (size_t i = 0; i < level.size(); i += MaxOtherEntries()) {
        const size_t end = std::min(level.size(), i + MaxOtherEntries());
        const FixtureRef ref =
            AddNonleaf(kBbtPageType, height, std::vector<ChildRecord>(level.begin() + i, level.begin() + end));
        parents.push_back({level[i].key, ref.id, ref.offset});
      }
      level = parents;
    }
    return {level.front().page_id, level.front().offset};
  }

  // Appends a block of `stored` data bytes with the trailer of the variant and returns its block
  // record. `inflated_size` is the record's size once inflated (OST-2013: a zlib block); 0 for
  // the stored size.
  BlockRecord AddBlock(uint64_t bid, const std::string& stored, uint16_t inflated_size = 0) {
    const size_t trailer_size = BlockTrailerSize();
    const size_t disk_size = (stored.size() + trailer_size + slot_size_ - 1) / slot_size_ * slot_size_;
    const uint64_t offset = (image_.size() + slot_size_ - 1) / slot_size_ * slot_size_;
    image_.resize(offset + disk_size, '\0');
    image_.replace(offset, stored.size(), stored);
    const size_t trailer = offset + disk_size - trailer_size;
    const uint32_t x = static_cast<uint32_t>(offset ^ bid);
    Put(trailer, 0, 2, stored.size());                                                   // cb
    Put(trailer, 2, 2, (x ^ (x >> 16)) & 0xFFFF);                                        // wSig
    Put(trailer, wide_ ? 8 : 4, IdWidth(), bid);                                         // bid
    Put(trailer, wide_ ? 4 : 8, 4, pstcore::compute_crc(stored.data(), stored.size()));  // dwCRC
    UpdateAllocation();
    const auto cb = static_cast<uint16_t>(stored.size());
    return {bid, offset, cb, inflated_size != 0 ? inflated_size : cb, 2};
  }

  // Zero bytes at the end of the file, within its used area, for blocks a test writes there.
  // Returns where they start.
  uint64_t ReserveSpace(size_t size) {
    const uint64_t offset = (image_.size() + slot_size_ - 1) / slot_size_ * slot_size_;
    image_.resize(offset + size, '\0');
    UpdateAllocation();
    return offset;
  }

  // Images of internal blocks, as the published format lays them out.
  std::string ExtendedBlockImage(uint8_t level, uint32_t total_size, const std::vector<uint64_t>& bids) const {
    std::string image(8 + bids.size() * IdWidth(), '\0');
    PutIn(image, 0, 1, 1);  // btype
    PutIn(image, 1, 1, level);
    PutIn(image, 2, 2, bids.size());
    PutIn(image, 4, 4, total_size);
    for (size_t i = 0; i < bids.size(); ++i) PutIn(image, 8 + i * IdWidth(), IdWidth(), bids[i]);
    return image;
  }
  std::string SubnodeLeafImage(const std::vector<SubnodeRecord>& records) const {
    const size_t first = wide_ ? 8 : 4, size = wide_ ? 24 : 12;
    std::string image = SubnodeHeader(0, records.size(), first + records.size() * size + (wide_ ? 0 : 4));
    for (size_t i = 0; i < records.size(); ++i) {
      const size_t at = first + i * size;
      PutIn(image, at, 4, records[i].nid);
      PutIn(image, at + (wide_ ? 8 : 4), IdWidth(), records[i].data_bid);
      PutIn(image, at + (wide_ ? 16 : 8), IdWidth(), records[i].subnode_bid);
    }
    return image;
  }
  std::string SubnodeNonleafImage(const std::vector<SubnodeChild>& children) const {
    const size_t first = wide_ ? 8 : 4, size = wide_ ? 16 : 8;
    std::string image = SubnodeHeader(1, children.size(), first + children.size() * size + (wide_ ? 0 : 4));
    for (size_t i = 0; i < children.size(); ++i) {
      PutIn(image, first + i * size, 4, children[i].nid);
      PutIn(image, first + i * size + (wide_ ? 8 : 4), IdWidth(), children[i].bid);
    }
    return image;
  }

  void SetNbtRoot(FixtureRef root) {
    Set(HeaderField::kNbtPageId, root.id);
    Set(HeaderField::kNbtOffset, root.offset);
  }
  void SetBbtRoot(FixtureRef root) {
    Set(HeaderField::kBbtPageId, root.id);
    Set(HeaderField::kBbtOffset, root.offset);
  }

  void Set(HeaderField field, uint64_t value) {
    const auto [offset, width] = Locate(field);
    Put(0, offset, width, value);
  }
  uint64_t Get(HeaderField field) const {
    const auto [offset, width] = Locate(field);
    return GetAt(offset, width);
  }
  void SetNidCounter(int type, uint32_t value) { Put(0, (wide_ ? 44 : 36) + 4 * type, 4, value); }

  // Offsets of the B-tree page fields cEnt, cEntMax and cLevel within a page.
  size_t EntryCountOffset() const { return variant_ == PstVariant::kOst2013 ? 4056 : wide_ ? 488 : 496; }
  size_t EntryMaxOffset() const { return variant_ == PstVariant::kOst2013 ? 4058 : EntryCountOffset() + 1; }
  size_t LevelOffset() const { return variant_ == PstVariant::kOst2013 ? 4061 : EntryCountOffset() + 3; }

  // Little-endian access to the image, for breaking it on purpose.
  void PutAt(size_t offset, size_t width, uint64_t value) { Put(0, offset, width, value); }
  uint64_t GetAt(size_t offset, size_t width) const {
    uint64_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(image_.at(offset + i));
    return value;
  }

  // Recomputes the dwCRC of the page at `offset`, after a deliberate change of its body.
  void SealPage(size_t offset) {
    const uint32_t crc = pstcore::compute_crc(image_.data() + offset, TrailerOffset());
    Put(offset, variant_ == PstVariant::kOst2013 ? 4076 : wide_ ? 500 : 508, 4, crc);
  }

  // Recomputes the header CRCs.
  void SealHeader() {
    Set(HeaderField::kCrcPartial, pstcore::compute_crc(image_.data() + 8, 471));
    if (wide_) Set(HeaderField::kCrcFull, pstcore::compute_crc(image_.data() + 8, 516));
  }

  // The whole file with sealed header CRCs.
  std::string Image() {
    SealHeader();
    return image_;
  }

 private:
  size_t IdWidth() const { return wide_ ? 8 : 4; }
  size_t MaxNbtLeafEntries() const { return variant_ == PstVariant::kOst2013 ? 126 : wide_ ? 15 : 31; }
  size_t MaxOtherEntries() const { return variant_ == PstVariant::kOst2013 ? 169 : wide_ ? 20 : 41; }

  std::pair<size_t, size_t> Locate(HeaderField field) const {
    const size_t id = IdWidth();
    switch (field) {
      case HeaderField::kMagic:
        return {0, 4};
      case HeaderField::kCrcPartial:
        return {4, 4};
      case HeaderField::kVersion:
        return {10, 2};
      case HeaderField::kClientVersion:
        return {12, 2};
      case HeaderField::kNextBid:
        return {wide_ ? 516 : 24, id};
      case HeaderField::kNextPid:
        return {wide_ ? 32 : 28, id};
      case HeaderField::kFirstNidCounter:
        return {wide_ ? 44 : 36, 4};
      case HeaderField::kFileEof:
        return {wide_ ? 184 : 168, id};
      case HeaderField::kAMapLast:
        return {wide_ ? 192 : 172, id};
      case HeaderField::kAMapFree:
        return {wide_ ? 200 : 176, id};
      case HeaderField::kPMapFree:
        return {wide_ ? 208 : 180, id};
      case HeaderField::kNbtPageId:
        return {wide_ ? 216 : 184, id};
      case HeaderField::kNbtOffset:
        return {wide_ ? 224 : 188, id};
      case HeaderField::kBbtPageId:
        return {wide_ ? 232 : 192, id};
      case HeaderField::kBbtOffset:
        return {wide_ ? 240 : 196, id};
      case HeaderField::kAMapValid:
        return {wide_ ? 248 : 200, 1};
      case HeaderField::kCryptMethod:
        return {wide_ ? 513 : 461, 1};
      case HeaderField::kCrcFull:
        return {524, wide_ ? 4 : 0};
    }
    throw std::logic_error("unknown header field");
  }

  void Put(size_t base, size_t offset, size_t width, uint64_t value) { PutIn(image_, base + offset, width, value); }
  static void PutIn(std::string& bytes, size_t offset, size_t width, uint64_t value) {
    for (size_t i = 0; i < width; ++i, value >>= 8) bytes.at(offset + i) = static_cast<char>(value & 0xFF);
  }
  std::string SubnodeHeader(uint8_t level, size_t count, size_t size) const {
    std::string image(size, '\0');
    PutIn(image, 0, 1, 2);  // btype
    PutIn(image, 1, 1, level);
    PutIn(image, 2, 2, count);
    return image;
  }

  // Appends a page at the end, fills its body through `fill` (offset of entry i, i), and
  // finishes its trailer. The used area, the allocation map and the page-id counter follow.
  template <class Fill>
  FixtureRef AppendBTreePage(uint8_t type, uint8_t level, size_t count, size_t max, size_t entry_size, Fill fill) {
    // Pages after blocks start where a page may lie: on a page boundary, OST-2013 pages 1024
    // bytes past one.
    const size_t remainder = variant_ == PstVariant::kOst2013 ? 1024 : 0;
    while (image_.size() % page_size_ != remainder) image_.resize(image_.size() + slot_size_, '\0');
    const FixtureRef ref{next_pid_++, image_.size()};
    AppendPage(ref, type, [&] {
      for (size_t i = 0; i < count; ++i) fill(ref.offset + i * entry_size, i);
      const bool ost = variant_ == PstVariant::kOst2013;
      Put(ref.offset, EntryCountOffset(), ost ? 2 : 1, count);
      Put(ref.offset, EntryMaxOffset(), ost ? 2 : 1, max);
      Put(ref.offset, LevelOffset() - 1, 1, entry_size);  // cbEnt
      Put(ref.offset, LevelOffset(), 1, level);
    });
    Set(HeaderField::kNextPid, next_pid_);
    return ref;
  }

  // Appends a map page at `offset`, which must be the end of the file; its page id is its offset.
  uint64_t AppendMapPage(uint64_t offset, uint8_t type) {
    image_.resize(offset, '\0');
    AppendPage({offset, offset}, type, [&] {
      // The allocation-map and page-map bodies start after 4 bytes of padding in ANSI.
      const size_t body = wide_ ? 0 : 4;
      if (type == kPMapPageType) image_.replace(offset + body, 496, 496, '\xFF');
    });
    return offset;
  }

  template <class Fill>
  void AppendPage(FixtureRef ref, uint8_t type, Fill fill) {
    image_.resize(ref.offset + page_size_, '\0');
    fill();
    const bool ost = variant_ == PstVariant::kOst2013;
    const size_t trailer = TrailerOffset();
    Put(ref.offset, trailer, 1, type);
    Put(ref.offset, trailer + 1, 1, type);
    const uint32_t x = static_cast<uint32_t>(ref.offset ^ ref.id);
    Put(ref.offset, trailer + 2, 2, (x ^ (x >> 16)) & 0xFFFF);  // wSig
    Put(ref.offset, ost ? 4080 : 504, IdWidth(), ref.id);       // bid
    SealPage(ref.offset);
    UpdateAllocation();
  }

  // Marks everything from the first allocation map page to the end of the file as allocated, as
  // far as the first allocation map reaches.
  void UpdateAllocation() {
    const uint64_t amap = 0x4400;
    Set(HeaderField::kFileEof, image_.size());
    if (image_.size() < amap + page_size_) return;
    const size_t used = std::min<size_t>((image_.size() - amap) / slot_size_, 3968);
    const size_t bitmap = amap + (wide_ ? 0 : 4);
    for (size_t slot = 0; slot < used; ++slot) image_.at(bitmap + slot / 8) |= static_cast<char>(0x80 >> (slot % 8));
    Set(HeaderField::kAMapFree, (3968 - used) * slot_size_);
    SealPage(amap);
  }

  PstVariant variant_;
  bool wide_;
  size_t page_size_;
  size_t slot_size_;
  size_t header_size_;
  uint64_t next_pid_ = 0;
  std::string image_;
};

}  // namespace pst_testing
