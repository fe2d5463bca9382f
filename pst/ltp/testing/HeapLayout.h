// Test support: an independent reading of a heap-on-node from the node's raw data, written out
// from the published format on its own rather than from the library's format header, so that a
// wrong constant there shows up as a failing check. HeapLayout::Check verifies every page of a
// heap as this system writes it and returns the items by HID.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pst_testing {

class HeapLayout {
 public:
  // `data` is the node's whole data, `page_size` the largest data block of the file (8176
  // Unicode, 8180 ANSI, 65512 OST-2013), `page_shift` the HID's page shift (16, or 19 in
  // OST-2013 files).
  HeapLayout(std::vector<uint8_t> data, size_t page_size, unsigned page_shift = 16)
      : data_(std::move(data)), page_size_(page_size), page_shift_(page_shift) {}

  size_t PageCount() const { return (data_.size() + page_size_ - 1) / page_size_; }
  uint8_t ClientSignature() const { return data_.at(3); }
  uint32_t UserRoot() const { return Get(4, 4); }

  // Checks every page and returns "" when all is well, else what is wrong first. A page is well
  // formed when: page 0 carries 0xEC; each page starts with the header of its kind (12 bytes on
  // page 0, 66 on pages 8, 136, 264, ..., else 2); its items are packed in order from the header
  // on; its page map stands at the even offset right after them (after one padding byte when
  // they end odd); the last page ends with its map and every other page is full; the freed
  // count equals the items of size 0 (this system never keeps an item of size 0 in use); and
  // its fill level, kept in the HNHDR or the governing bitmap page, is the class of its free
  // bytes.
  std::string Check() const {
    if (data_.size() < 12 || data_[2] != 0xEC) return "no heap signature";
    for (size_t page = 0; page < PageCount(); ++page) {
      const std::string problem = CheckPage(page);
      if (!problem.empty()) return "page " + std::to_string(page) + ": " + problem;
    }
    return "";
  }

  // Every item of nonzero size, by HID. REQUIRES: Check() passed.
  std::map<uint32_t, std::vector<uint8_t>> Items() const {
    std::map<uint32_t, std::vector<uint8_t>> items;
    for (size_t page = 0; page < PageCount(); ++page) {
      const size_t base = page * page_size_;
      const size_t map = base + Get(base, 2);
      const size_t count = Get(map, 2);
      for (size_t i = 0; i < count; ++i) {
        const size_t begin = Get(map + 4 + 2 * i, 2), end = Get(map + 6 + 2 * i, 2);
        if (begin == end) continue;
        const auto hid = static_cast<uint32_t>((page << page_shift_) | ((i + 1) << 5));
        items[hid] = std::vector<uint8_t>(data_.begin() + base + begin, data_.begin() + base + end);
      }
    }
    return items;
  }

  // The fill level a page of `content` bytes has.
  static uint8_t LevelOf(size_t page_size, size_t content) {
    static const size_t bounds[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768, 512, 256, 128, 64, 32, 16, 8};
    const size_t free = page_size - content;
    uint8_t level = 0;
    while (level < 15 && free < bounds[level]) ++level;
    return level;
  }

  // The stored fill level of a page.
  uint8_t StoredLevel(size_t page) const {
    size_t at, index;
    if (page < 8) {
      at = 8;
      index = page;
    } else {
      const size_t bitmap = page - (page - 8) % 128;
      at = bitmap * page_size_ + 2;
      index = page - bitmap;
    }
    const uint8_t byte = data_.at(at + index / 2);
    return index % 2 == 0 ? byte & 0x0F : byte >> 4;
  }

  uint32_t Get(size_t offset, size_t width) const {
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) value = (value << 8) | data_.at(offset + i);
    return value;
  }

 private:
  std::string CheckPage(size_t page) const {
    const size_t base = page * page_size_;
    const bool last = page + 1 == PageCount();
    const size_t size = last ? data_.size() - base : page_size_;
    const size_t header = page == 0 ? 12 : (page >= 8 && (page - 8) % 128 == 0) ? 66 : 2;
    if (size < header + 6) return "shorter than its header and an empty page map";
    const size_t map = Get(base, 2);
    if (map % 2 != 0) return "odd page map offset";
    if (map + 4 > size) return "page map past the page";
    const size_t count = Get(base + map, 2), freed = Get(base + map + 2, 2);
    const size_t content = map + 4 + 2 * (count + 1);
    if (content > size) return "page map entries past the page";
    if (last && content != size) return "the last page does not end with its map";
    if (Get(base + map + 4, 2) != header) return "items do not start after the header";
    size_t empty = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t begin = Get(base + map + 4 + 2 * i, 2), end = Get(base + map + 6 + 2 * i, 2);
      if (end < begin) return "item offsets out of order";
      if (begin == end) ++empty;
    }
    const size_t items_end = Get(base + map + 4 + 2 * count, 2);
    if (map != ((items_end + 1) & ~size_t{1})) return "page map not right after the items";
    if (empty != freed)
      return "freed count " + std::to_string(freed) + " but " + std::to_string(empty) + " empty items";
    if (count > 2047) return "more items than a HID can name";
    if (StoredLevel(page) != LevelOf(page_size_, content)) {
      return "fill level " + std::to_string(StoredLevel(page)) + " for " + std::to_string(content) + " bytes";
    }
    return "";
  }

  std::vector<uint8_t> data_;
  size_t page_size_;
  unsigned page_shift_;
};

}  // namespace pst_testing
