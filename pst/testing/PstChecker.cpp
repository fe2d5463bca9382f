/*
 * Reads a Unicode PST file straight from its byte offsets and turns each broken rule it meets into
 * a line of text. The header comes first, since it gives the tree roots, the map count and the
 * file end. Walking the two B-trees fills a node table and a block table, and pages and blocks are
 * recorded as extents. The allocation maps are then compared with a bitmap rebuilt from those
 * extents, so the maps must come after the trees and blocks. Table and name checks follow nodes
 * through data trees into heaps. Most faults do not stop the run.
 */
#include "pst/testing/PstChecker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "pst/ndb/block_encoding.h"

namespace pst_testing {
namespace {

// ---- The Unicode PST format, written out for this checker ----

constexpr uint64_t kPageSize = 512;
// 496 bytes of 8 bits give the 3968 slots that one AMap page can map, so this size and
// kSlotsPerAMap belong together.
constexpr size_t kPageBody = 496;  // the bytes a page's CRC covers; the trailer follows

// Page types (PAGETRAILER ptype).
constexpr uint8_t kTypeBbt = 0x80;
constexpr uint8_t kTypeNbt = 0x81;
constexpr uint8_t kTypeFMap = 0x82;
constexpr uint8_t kTypePMap = 0x83;
constexpr uint8_t kTypeAMap = 0x84;
constexpr uint8_t kTypeFPMap = 0x85;
constexpr uint8_t kTypeDList = 0x86;

// PAGETRAILER of a Unicode page.
constexpr size_t kTrailerType = 496;
constexpr size_t kTrailerTypeRepeat = 497;
constexpr size_t kTrailerSig = 498;
constexpr size_t kTrailerCrc = 500;
constexpr size_t kTrailerBid = 504;

// HEADER of a Unicode file.
constexpr size_t kHeaderSize = 564;
constexpr uint32_t kMagic = 0x4E444221;       // "!BDN"
constexpr uint16_t kMagicClientPst = 0x4D53;  // "SM"
constexpr uint16_t kUnicodeVersion = 23;
constexpr size_t kHeaderCrcPartialAt = 4;
constexpr size_t kHeaderCrcFrom = 8;
// Counted from byte 8, the partial CRC covers bytes 8 to 478, while the full CRC covers bytes 8 to
// 523 and so ends just before its own field at 524. Neither covers itself.
constexpr size_t kHeaderCrcPartialLength = 471;
constexpr size_t kHeaderCrcFullLength = 516;
constexpr size_t kHeaderCrcFullAt = 524;
constexpr size_t kHeaderMagicClient = 8;
constexpr size_t kHeaderVersion = 10;
constexpr size_t kHeaderNextPid = 32;
constexpr size_t kHeaderNidCounters = 44;  // rgnid: 32 u32, one per node type
constexpr size_t kHeaderFileEof = 184;
constexpr size_t kHeaderAMapLast = 192;
constexpr size_t kHeaderAMapFree = 200;
constexpr size_t kHeaderNbtBid = 216;
constexpr size_t kHeaderNbtIb = 224;
constexpr size_t kHeaderBbtBid = 232;
constexpr size_t kHeaderBbtIb = 240;
constexpr size_t kHeaderAMapValid = 248;
constexpr size_t kHeaderFreeMaps = 256;  // rgbFM (128 bytes), then rgbFP (128 bytes)
constexpr size_t kHeaderFreeMapsSize = 256;
constexpr size_t kHeaderSentinel = 512;
constexpr size_t kHeaderCryptMethod = 513;
constexpr size_t kHeaderNextBid = 516;
constexpr uint8_t kAMapValid2 = 2;

// Allocation maps. AMap page k lies at kFirstAMap + k * kAMapPeriod and maps that period, one bit
// per 64-byte slot. A PMap page follows every 8th AMap page; the header's initial FMap covers the
// first 128 AMap pages and an FMap page every 496 after them; the header's initial FPMap covers the
// first 1024 PMap pages (8192 AMap pages) and an FPMap page every 3968 PMap pages after them.
// Each such page lies in the range of the AMap page that opens the range it covers, each kind in
// its own slot there: PMap one page after the AMap page, FMap two, FPMap three (as the first range
// has them at 0x4600, 0x4800 and 0x4A00), so the first FPMap page is at 0x7C004A00.
constexpr uint64_t kFirstAMap = 0x4400;
constexpr uint64_t kSlot = 64;
constexpr uint64_t kSlotsPerAMap = 3968;
constexpr uint64_t kAMapPeriod = kSlotsPerAMap * kSlot;
constexpr uint64_t kAMapsPerPMap = 8;
constexpr uint64_t kAMapsInHeaderFMap = 128;
constexpr uint64_t kAMapsPerFMap = 496;
// A header map of 128 bytes has 1024 bits, one per PMap page, and a PMap page stands for 8 AMap
// pages. An FPMap page has 496 * 8 = 3968 bits, hence 31744 AMap pages for each further one.
constexpr uint64_t kAMapsInHeaderFPMap = 1024 * kAMapsPerPMap;
constexpr uint64_t kAMapsPerFPMap = 496 * 8 * kAMapsPerPMap;
static_assert(kAMapPeriod == 0x3E000);

// DLISTPAGE: bFlags, cEntDList, wPadding, ulCurrentPage, then 476 bytes of entries (119), 12 bytes
// of padding, the trailer.
constexpr uint64_t kDListOffset = 0x4200;
constexpr size_t kDListEntriesAt = 8;
constexpr size_t kDListMaxEntries = 119;
static_assert(kDListEntriesAt + 4 * kDListMaxEntries + 12 == kPageBody);

// BTPAGE.
constexpr size_t kBtCount = 488;
constexpr size_t kBtCountMax = 489;
constexpr size_t kBtEntrySize = 490;
constexpr size_t kBtLevel = 491;
constexpr size_t kBtPadding = 492;
// 15 entries of 32 bytes and 20 entries of 24 bytes both take 480 bytes, which stays below the
// entry count at byte 488. A count within these limits therefore keeps entry reads inside the
// page.
constexpr size_t kNbtLeafMax = 15;  // NBTENTRY: 32 bytes
constexpr size_t kBbtLeafMax = 20;  // BBTENTRY: 24 bytes
constexpr size_t kNonleafMax = 20;  // BTENTRY: 24 bytes
// Also serves as the expected level of a root that has not been read yet, which works because a
// root claiming this level or more is refused.
constexpr size_t kDeepestTree = 8;  // more levels than any file of the format can need

// Blocks: data, padding to a multiple of 64 with the BLOCKTRAILER (cb, wSig, dwCRC, bid).
constexpr uint64_t kBlockTrailer = 16;
constexpr uint64_t kBlockAlign = 64;
// With the 16-byte trailer this makes 8192 bytes, already a multiple of 64, so the largest block
// has no padding.
constexpr uint64_t kMaxBlockData = 8176;
constexpr uint64_t kBidInternal = 2;
constexpr uint8_t kXBlockType = 0x01;
constexpr uint8_t kSubnodeBlockType = 0x02;

// Node ids: the type in the low 5 bits.
constexpr uint32_t kNidTypeMask = 0x1F;
constexpr uint32_t kNidTypeNormalFolder = 0x02;
constexpr uint32_t kNidTypeMessage = 0x04;
constexpr uint32_t kNidTypeAssocMessage = 0x08;
constexpr uint32_t kNidTypeHierarchyTable = 0x0D;
constexpr uint32_t kNidTypeContentsTable = 0x0E;
constexpr uint32_t kNidTypeAssocContentsTable = 0x0F;
constexpr uint32_t kNidTypeSearchContentsTable = 0x10;

// Heap-on-node, B-tree-on-heap, property and table contexts.
constexpr uint8_t kHeapSignature = 0xEC;
constexpr uint8_t kClientPropertyContext = 0xBC;
constexpr uint8_t kClientTableContext = 0x7C;
constexpr uint8_t kClientBTree = 0xB5;
constexpr size_t kTcColumnsAt = 22;  // TCINFO: rgTCOLDESC, 8 bytes each
constexpr size_t kDeepestHeapTree = 8;

// The name-to-id map.
constexpr uint32_t kNidNameToIdMap = 0x61;
constexpr uint16_t kPropNameidStreamEntry = 0x0003;
constexpr uint16_t kPropNameidStreamString = 0x0004;

// The nodes that every PST file must have: the message store, the name-to-id map, the search
// machinery, the table templates, the root folder with the top of the personal folders, the search
// root, the deleted items and the spam search folder, each with its tables.
const std::vector<uint32_t> kMandatoryNodes = {0x21,   0x61,   0x122,  0x12D,  0x12E,  0x12F,  0x1E1,  0x201,  0x261,
                                               0x281,  0x2A1,  0x321,  0x60D,  0x60E,  0x60F,  0x610,  0x671,  0x692,
                                               0x6B6,  0x8022, 0x802D, 0x802E, 0x802F, 0x8042, 0x804D, 0x804E, 0x804F,
                                               0x8062, 0x806D, 0x806E, 0x806F, 0x2223, 0x2226, 0x2227, 0x2230};

// The columns of the table templates.
const std::vector<uint32_t> kHierarchyColumns = {0x0E300003, 0x0E330014, 0x0E340102, 0x0E380003, 0x3001001F,
                                                 0x36020003, 0x36030003, 0x360A000B, 0x3613001F, 0x66350003,
                                                 0x66360003, 0x67F20003, 0x67F30003};
const std::vector<uint32_t> kContentsColumns = {
    0x00170003, 0x001A001F, 0x00360003, 0x0037001F, 0x00390040, 0x0042001F, 0x0057000B, 0x0058000B, 0x0070001F,
    0x00710102, 0x0E03001F, 0x0E04001F, 0x0E060040, 0x0E070003, 0x0E080003, 0x0E170003, 0x0E300003, 0x0E330014,
    0x0E340102, 0x0E380003, 0x0E3C0102, 0x0E3D0102, 0x10970003, 0x30080040, 0x65C60003, 0x67F20003, 0x67F30003};
const std::vector<uint32_t> kAssocContentsColumns = {0x001A001F, 0x0E070003, 0x0E170003, 0x3001001F, 0x0E300003,
                                                     0x0E330014, 0x0E340102, 0x0E380003, 0x70030003, 0x70040102,
                                                     0x70050102, 0x7006001F, 0x70070003, 0x67F20003, 0x67F30003};
const std::vector<uint32_t> kAttachmentColumns = {0x0E200003, 0x3704001F, 0x37050003,
                                                  0x370B0003, 0x67F20003, 0x67F30003};
const std::vector<uint32_t> kRecipientColumns = {0x0C150003, 0x0E0F000B, 0x0FF90102, 0x0FFE0003, 0x0FFF0102,
                                                 0x3001001F, 0x3002001F, 0x3003001F, 0x300B0102, 0x39000003,
                                                 0x39FF001F, 0x3A40000B, 0x67F20003, 0x67F30003};
// A search folder's contents table: a contents table's columns, with the folder each row is in.
std::vector<uint32_t> SearchContentsColumns() {
  // Works on a copy, because the plain contents columns are also checked on their own.
  std::vector<uint32_t> columns = kContentsColumns;
  columns.push_back(0x0E05001F);
  columns.push_back(0x67F10003);
  return columns;
}

// ---- Helpers ----

using Bytes = std::vector<uint8_t>;

// Little-endian: the bytes 01 02 give 0x0201. Width may be at most 8, and there is no bounds check
// here, so callers must compare sizes before loading.
uint64_t Load(const uint8_t* at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{at[i]} << (8 * i);
  return value;
}
uint64_t Load(const Bytes& bytes, size_t at, size_t width) { return Load(bytes.data() + at, width); }

// The format's CRC-32: the reflected polynomial 0xEDB88320 from 0, without the final inversion
// (zlib's crc32 inverts before and after).
uint32_t Crc(const uint8_t* bytes, size_t length) {
  uLong crc = crc32(0xFFFFFFFFul, bytes, static_cast<uInt>(length));
  return static_cast<uint32_t>(crc ^ 0xFFFFFFFFul);
}

// Folds the low 32 bits of offset XOR id into 16 bits. For offset 0x24400 and id 0x4 the XOR is
// 0x24404, and 0x0002 ^ 0x4404 gives 0x4406. Since the offset takes part, a page or block copied
// elsewhere with its trailer unchanged will generally no longer match.
uint16_t Signature(uint64_t ib, uint64_t bid) {
  const uint32_t x = static_cast<uint32_t>(ib) ^ static_cast<uint32_t>(bid);
  return static_cast<uint16_t>((x >> 16) ^ (x & 0xFFFF));
}

std::string Hex(uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << value;
  return out.str();
}

// Rounds up and leaves exact multiples alone: with unit 64, 116 becomes 128 and 64 stays 64.
uint64_t AlignUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

uint64_t AMapOffset(uint64_t k) { return kFirstAMap + k * kAMapPeriod; }

// The map pages that follow AMap page k, in file order.
std::vector<MapPageFound> MapPagesAfter(uint64_t k) {
  std::vector<MapPageFound> placed;
  const uint64_t amap = AMapOffset(k);
  // Page 0 is followed by a PMap page at 0x4600. Page 128 is the first with both a PMap and an
  // FMap page, and the next FMap page comes with page 624. The push order keeps offsets ascending
  // within one range.
  if (k % kAMapsPerPMap == 0) placed.push_back({kTypePMap, amap + kPageSize});
  if (k >= kAMapsInHeaderFMap && (k - kAMapsInHeaderFMap) % kAMapsPerFMap == 0)
    placed.push_back({kTypeFMap, amap + 2 * kPageSize});
  if (k >= kAMapsInHeaderFPMap && (k - kAMapsInHeaderFPMap) % kAMapsPerFPMap == 0)
    placed.push_back({kTypeFPMap, amap + 3 * kPageSize});
  return placed;
}

// Owns the descriptor for its whole life, so copying is disabled: two owners would close the same
// descriptor twice. The size is taken once, when the file is opened.
class RawFile {
 public:
  explicit RawFile(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Throws rather than reporting a fault, because no result exists yet; InspectPstFile turns the
    // exception into one.
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat status;
    if (fstat(fd_, &status) != 0) throw std::runtime_error("cannot stat " + path + ": " + std::strerror(errno));
    size_ = static_cast<uint64_t>(status.st_size);
  }
  ~RawFile() { close(fd_); }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  uint64_t size() const { return size_; }

  // `length` bytes at `offset`, or nothing when the file does not hold them.
  std::optional<Bytes> Read(uint64_t offset, uint64_t length) const {
    // Comparing the length with what remains after the offset avoids adding the two, which could
    // wrap around for a huge offset read from a damaged file.
    if (offset > size_ || length > size_ - offset) return std::nullopt;
    Bytes bytes(static_cast<size_t>(length));
    size_t done = 0;
    while (done < bytes.size()) {
      // pread may return fewer bytes than asked for, so the loop goes on from what has arrived. It
      // leaves the descriptor's position alone, which lets the method be const.
      const ssize_t got = pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      // Zero here means the file ended earlier than the size taken at opening, so a partly filled
      // buffer is not handed out.
      if (got <= 0) return std::nullopt;
      done += static_cast<size_t>(got);
    }
    return bytes;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// A node B-tree leaf entry without its key. Zero in data, subnodes or parent means that the node
// has none, and the reference checks skip it.
struct NodeEntry {
  uint64_t data = 0;
  uint64_t subnodes = 0;
  uint32_t parent = 0;
};

// A block B-tree leaf entry without its key. cb counts the data alone; the space taken in the file
// also includes padding and the trailer.
struct BlockEntry {
  uint64_t ib = 0;
  uint16_t cb = 0;
  uint16_t refs = 0;
};

// A heap-on-node: the blocks of a node's data tree.
struct Heap {
  // Kept apart rather than joined, because a heap id names a block by its index and an offset
  // within that block.
  std::vector<Bytes> blocks;
  // The byte that tells a table context from a property context; user_root is the heap id where
  // that structure starts.
  uint8_t client = 0;
  uint32_t user_root = 0;
};

// Holds the state of one check. Each step leaves its findings in members that later steps read, so
// the methods rely on the order in Run, and the result is moved out at the end: an object is good
// for one Run.
class Checker {
 public:
  Checker(const std::string& path, const PstCheckOptions& options) : file_(path), options_(options) {}

  PstCheckResult Run() {
    // Without a usable header there are no roots and no map count, so the faults found so far are
    // the whole result.
    if (!CheckHeader()) return std::move(result_);
    WalkTree(true);
    WalkTree(false);
    // Needs the block table of the second walk. It adds the block extents that CheckMaps compares
    // with the bitmaps, and CheckMaps in turn fills the free-slot counts that CheckDList compares
    // with its entries.
    CheckBlocks();
    CheckNodeReferences();
    CheckMaps();
    CheckDList();
    // A file made by a test of the lower layers may lack the standard folders and tables, so these
    // checks run on request. The name-to-id check below skips itself when its node is absent.
    if (options_.complete_store) {
      CheckMandatoryNodes();
      CheckTables();
    }
    CheckNameToIdMap();
    // Added directly, because Fault would count this line as dropped once the list is full. A run
    // with 205 faults thus returns 200 of them and a line saying 5 more.
    if (dropped_ > 0) result_.faults.push_back("... and " + std::to_string(dropped_) + " more faults");
    return std::move(result_);
  }

 private:
  static constexpr size_t kMostFaults = 200;

  // Keeps the first 200 faults and merely counts the rest, so that a badly damaged file does not
  // fill memory with messages. The earliest ones, nearest to the cause, are kept.
  void Fault(const std::string& what) {
    if (result_.faults.size() < kMostFaults) {
      result_.faults.push_back(what);
    } else {
      ++dropped_;
    }
  }

  // ---- Header ----

  bool CheckHeader() {
    // Returns false just where the later steps could not go on: a short file, another version,
    // whose header has other offsets, or a last AMap offset that gives no page count. Other faults
    // are noted and the check continues.
    const std::optional<Bytes> read = file_.Read(0, kHeaderSize);
    if (!read) {
      Fault("the file is shorter than a Unicode header");
      return false;
    }
    header_ = *read;
    if (Load(header_, 0, 4) != kMagic) Fault("header: dwMagic is not \"!BDN\"");
    if (Load(header_, kHeaderMagicClient, 2) != kMagicClientPst) Fault("header: wMagicClient is not \"SM\"");
    const uint64_t version = Load(header_, kHeaderVersion, 2);
    if (version != kUnicodeVersion) {
      Fault("header: wVer " + std::to_string(version) + " is not that of a Unicode PST file (23)");
      return false;
    }
    const uint32_t partial = Crc(header_.data() + kHeaderCrcFrom, kHeaderCrcPartialLength);
    if (Load(header_, kHeaderCrcPartialAt, 4) != partial) Fault("header: dwCRCPartial is wrong");
    const uint32_t full = Crc(header_.data() + kHeaderCrcFrom, kHeaderCrcFullLength);
    if (Load(header_, kHeaderCrcFullAt, 4) != full) Fault("header: dwCRCFull is wrong");
    // One fault stands for the whole area; without the break a zeroed area would use up 256
    // faults.
    for (size_t i = 0; i < kHeaderFreeMapsSize; ++i) {
      if (header_[kHeaderFreeMaps + i] != 0xFF) {
        Fault("header: the deprecated rgbFM and rgbFP are not all 0xFF");
        break;
      }
    }
    if (header_[kHeaderSentinel] != 0x80) Fault("header: bSentinel is not 0x80");
    crypt_ = header_[kHeaderCryptMethod];
    if (crypt_ != pstcore::crypt_method_none && crypt_ != pstcore::crypt_method_permute &&
        crypt_ != pstcore::crypt_method_cyclic)
      Fault("header: bCryptMethod " + std::to_string(crypt_) + " is not an encoding of the format");
    if (header_[kHeaderAMapValid] != kAMapValid2) Fault("header: fAMapValid is not VALID_AMAP2");
    file_eof_ = Load(header_, kHeaderFileEof, 8);
    amap_last_ = Load(header_, kHeaderAMapLast, 8);
    // The rest of the check takes its bounds from the header's value, so a mismatch is reported
    // here, once, and not for each page or block.
    if (file_eof_ != file_.size())
      Fault("header: ibFileEof " + Hex(file_eof_) + " is not the file's size " + Hex(file_.size()));
    // The first comparison must come first: the values are unsigned, so an offset below 0x4400
    // would wrap in the subtraction.
    if (amap_last_ < kFirstAMap || (amap_last_ - kFirstAMap) % kAMapPeriod != 0) {
      Fault("header: ibAMapLast " + Hex(amap_last_) + " is not the offset of an AMap page");
      return false;
    }
    // A last page at 0x42400 lies one period of 0x3E000 after 0x4400, which gives 2 AMap pages,
    // and the file should then end at 0x80400.
    amap_count_ = (amap_last_ - kFirstAMap) / kAMapPeriod + 1;
    result_.amap_pages = amap_count_;
    if (file_eof_ != amap_last_ + kAMapPeriod)
      Fault("header: ibFileEof " + Hex(file_eof_) + " is not the end of what the last AMap page maps");
    next_pid_ = Load(header_, kHeaderNextPid, 8);
    next_bid_ = Load(header_, kHeaderNextBid, 8);
    return true;
  }

  // ---- Pages ----

  // The page at `ib`, with its trailer checked: type `type` (twice), page id `bid`, the signature
  // (`signed_page`; else 0) and the CRC. Nothing when it cannot be read.
  std::optional<Bytes> ReadPage(uint64_t ib, uint64_t bid, uint8_t type, bool signed_page, const std::string& what) {
    // A misplaced, unreadable or wrongly typed page gives nothing, as its bytes could not be
    // interpreted. A wrong id, signature or CRC is reported but the page is still returned, so
    // that one bad trailer field does not hide the subtree below it.
    if (ib % kPageSize != 0) {
      Fault(what + " at " + Hex(ib) + " does not lie on a page boundary");
      return std::nullopt;
    }
    if (ib + kPageSize > file_eof_) {
      Fault(what + " at " + Hex(ib) + " lies beyond ibFileEof");
      return std::nullopt;
    }
    std::optional<Bytes> page = file_.Read(ib, kPageSize);
    if (!page) {
      Fault(what + " at " + Hex(ib) + " cannot be read");
      return std::nullopt;
    }
    const Bytes& p = *page;
    if (p[kTrailerType] != type || p[kTrailerTypeRepeat] != type) {
      Fault(what + " at " + Hex(ib) + " has the page type " + Hex(p[kTrailerType]) + "/" + Hex(p[kTrailerTypeRepeat]) +
            ", not " + Hex(type));
      return std::nullopt;
    }
    if (Load(p, kTrailerBid, 8) != bid)
      Fault(what + " at " + Hex(ib) + " has the page id " + Hex(Load(p, kTrailerBid, 8)) + ", not " + Hex(bid));
    // Map pages are read with signed_page false and must hold 0 here; B-tree pages and the density
    // list page carry a real signature.
    const uint16_t sig = signed_page ? Signature(ib, bid) : 0;
    if (Load(p, kTrailerSig, 2) != sig)
      Fault(what + " at " + Hex(ib) + " has the signature " + Hex(Load(p, kTrailerSig, 2)) + ", not " + Hex(sig));
    if (Load(p, kTrailerCrc, 4) != Crc(p.data(), kPageBody)) Fault(what + " at " + Hex(ib) + " has a wrong CRC");
    return page;
  }

  // Catches two things that start at the same offset; the first one keeps the place. Overlaps with
  // different starts show up later, when CheckMaps marks the slots.
  void AddExtent(uint64_t ib, uint64_t size, const std::string& what) {
    if (!extents_.emplace(ib, std::make_pair(size, what)).second)
      Fault(what + " at " + Hex(ib) + " lies where " + extents_[ib].second + " lies");
  }

  // ---- B-trees ----

  struct PendingPage {
    uint64_t bid;
    uint64_t ib;
    size_t level;
    uint64_t low;   // every key of the page is at least this
    uint64_t high;  // and below this (0: no bound)
  };

  // Walks one tree with a stack instead of recursion. Each child must be one level below its
  // parent, so a page that points back to itself or to an ancestor is refused and the walk ends.
  // Leaf entries go to nodes_ or blocks_, and page and entry counts per level to the shape.
  void WalkTree(bool nbt) {
    BTreeShape& shape = nbt ? result_.nbt : result_.bbt;
    const std::string name = nbt ? "node B-tree page" : "block B-tree page";
    const uint8_t type = nbt ? kTypeNbt : kTypeBbt;
    const size_t leaf_size = nbt ? 32 : 24;
    shape.leaf_capacity = nbt ? kNbtLeafMax : kBbtLeafMax;
    shape.nonleaf_capacity = kNonleafMax;
    const uint64_t root_bid = Load(header_, nbt ? kHeaderNbtBid : kHeaderBbtBid, 8);
    const uint64_t root_ib = Load(header_, nbt ? kHeaderNbtIb : kHeaderBbtIb, 8);
    // The pages in key order, depth first, without recursion.
    std::vector<PendingPage> stack{{root_bid, root_ib, kDeepestTree, 0, 0}};
    // Carried over from leaf to leaf, so that order is checked across the whole tree and not just
    // within a page.
    std::optional<uint64_t> last_key;
    while (!stack.empty()) {
      const PendingPage at = stack.back();
      stack.pop_back();
      const bool is_root = at.level == kDeepestTree;
      if (at.bid >= next_pid_) Fault(name + " at " + Hex(at.ib) + " has a page id at or above bidNextP");
      // Recorded before the page is read, so that its space counts as used even when its contents
      // turn out to be bad.
      AddExtent(at.ib, kPageSize, name);
      const std::optional<Bytes> read = ReadPage(at.ib, at.bid, type, true, name);
      if (!read) continue;
      const Bytes& p = *read;
      const size_t count = p[kBtCount];
      const size_t level = p[kBtLevel];
      const std::string where = name + " at " + Hex(at.ib);
      if (is_root) {
        if (level >= kDeepestTree) {
          Fault(where + " has the level " + std::to_string(level));
          return;
        }
        // The root's own level fixes the height. Pages below it are accepted only at lower levels,
        // so indexing levels by a page's level stays in range.
        shape.levels.assign(level + 1, BTreeLevel{});
      } else if (level != at.level) {
        Fault(where + " has the level " + std::to_string(level) + " below a page of level " +
              std::to_string(at.level + 1));
        continue;
      }
      const size_t capacity = level == 0 ? shape.leaf_capacity : kNonleafMax;
      // Entries are stepped through with the format's size and not with the page's cbEnt, so a
      // wrong cbEnt gives a fault without shifting the reads.
      const size_t entry_size = level == 0 ? leaf_size : 24;
      if (p[kBtCountMax] != capacity)
        Fault(where + " has cEntMax " + std::to_string(p[kBtCountMax]) + ", not " + std::to_string(capacity));
      if (p[kBtEntrySize] != entry_size)
        Fault(where + " has cbEnt " + std::to_string(p[kBtEntrySize]) + ", not " + std::to_string(entry_size));
      if (Load(p, kBtPadding, 4) != 0) Fault(where + " has padding that is not zero");
      // Must come before the entry loop, which would otherwise read past the entry area into the
      // page's count fields and trailer.
      if (count > capacity) {
        Fault(where + " has " + std::to_string(count) + " entries, more than it has room for");
        continue;
      }
      // Only the root of an empty tree has no entries.
      if (count == 0 && !(is_root && level == 0)) Fault(where + " has no entries");
      shape.levels[level].pages += 1;
      shape.levels[level].entries += count;
      std::vector<PendingPage> children;
      for (size_t i = 0; i < count; ++i) {
        const size_t e = i * entry_size;
        const uint64_t key = Load(p, e, 8);
        if (nbt && key > 0xFFFFFFFFull) Fault(where + ": entry " + std::to_string(i) + " has a node id over 32 bits");
        // The lower bound is inclusive, since a child's first key may equal the key of its parent
        // entry; the upper bound is exclusive, and 0 stands for none.
        if (key < at.low || (at.high != 0 && key >= at.high))
          Fault(where + ": key " + Hex(key) + " lies outside the range its parent entry gives");
        if (level > 0) {
          // A child's range ends at the next entry's key, and the last child inherits the page's
          // own bound. Keys 0x21 and 0x122 in a page bounded by 0x800 give the ranges 0x21 to
          // below 0x122 and 0x122 to below 0x800.
          const uint64_t next = i + 1 < count ? Load(p, e + entry_size, 8) : at.high;
          if (i + 1 < count && next <= key) Fault(where + ": keys do not ascend at entry " + std::to_string(i + 1));
          children.push_back({Load(p, e + 8, 8), Load(p, e + 16, 8), level - 1, key, next});
          continue;
        }
        if (last_key && key <= *last_key) Fault(where + ": key " + Hex(key) + " does not ascend");
        last_key = key;
        ++shape.entries;
        if (nbt) {
          NodeEntry node{Load(p, e + 8, 8), Load(p, e + 16, 8), static_cast<uint32_t>(Load(p, e + 24, 4))};
          if (Load(p, e + 28, 4) != 0) Fault(where + ": entry " + std::to_string(i) + " has padding that is not zero");
          // A repeated key has already been reported above; the later entry then replaces the
          // earlier one.
          nodes_[static_cast<uint32_t>(key)] = node;
        } else {
          BlockEntry block{Load(p, e + 8, 8), static_cast<uint16_t>(Load(p, e + 16, 2)),
                           static_cast<uint16_t>(Load(p, e + 18, 2))};
          if (Load(p, e + 20, 4) != 0) Fault(where + ": entry " + std::to_string(i) + " has padding that is not zero");
          blocks_[key] = block;
        }
      }
      // Pushed in reverse so that the leftmost child is popped first. Leaves are then reached in
      // key order, which the last_key comparison depends on.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
  }

  // ---- Blocks ----

  void CheckBlocks() {
    // Checks the entries of the block B-tree and records where the blocks lie. A block of 100
    // bytes needs 116 with its trailer and so takes 128, or two slots.
    for (const auto& [bid, block] : blocks_) {
      const std::string where = "block " + Hex(bid);
      if ((bid & 1) != 0) Fault(where + " has the reserved bit 0 set");
      if (bid >= next_bid_) Fault(where + " has an id at or above bidNextB");
      if (block.refs == 0) Fault(where + " has no references");
      if (block.cb > kMaxBlockData)
        Fault(where + " holds " + std::to_string(block.cb) + " bytes, more than a block can");
      const uint64_t size = AlignUp(uint64_t{block.cb} + kBlockTrailer, kBlockAlign);
      // A block with an impossible place is neither recorded nor read, since its extent would only
      // cause further faults in the map comparison.
      if (block.ib % kBlockAlign != 0 || block.ib < kFirstAMap || block.ib + size > file_eof_) {
        Fault(where + " lies at " + Hex(block.ib) + ", not in the file's mapped area on a 64-byte boundary");
        continue;
      }
      AddExtent(block.ib, size, where);
      // With this option off, trailers are still checked for the blocks that ReadBlock fetches,
      // though not for the others.
      if (!options_.read_every_block) continue;
      const std::optional<Bytes> read = file_.Read(block.ib, size);
      if (!read) {
        Fault(where + " cannot be read");
        continue;
      }
      CheckBlockTrailer(bid, block, *read);
    }
  }

  bool CheckBlockTrailer(uint64_t bid, const BlockEntry& block, const Bytes& image) {
    const std::string where = "block " + Hex(bid) + " at " + Hex(block.ib);
    // The trailer fills the last 16 bytes of the rounded size and not the bytes right after the
    // data: for 100 data bytes the image is 128 bytes, the padding 100 to 111 and the trailer
    // starts at 112.
    const size_t trailer = image.size() - kBlockTrailer;
    bool good = true;
    if (Load(image, trailer, 2) != block.cb) {
      Fault(where + ": its trailer's cb is not the block B-tree's");
      good = false;
    }
    if (Load(image, trailer + 2, 2) != Signature(block.ib, bid)) {
      Fault(where + ": its trailer's signature is wrong");
      good = false;
    }
    // The CRC covers the data as stored, before decoding, and leaves out the padding, so this must
    // run on the raw image.
    if (Load(image, trailer + 4, 4) != Crc(image.data(), block.cb)) {
      Fault(where + ": its trailer's CRC is wrong");
      good = false;
    }
    if (Load(image, trailer + 8, 8) != bid) {
      Fault(where + ": its trailer's id is " + Hex(Load(image, trailer + 8, 8)));
      good = false;
    }
    return good;
  }

  // The data of block `bid` as stored (internal blocks) or decoded (external blocks).
  std::optional<Bytes> ReadBlock(uint64_t bid) {
    // Bit 0 is reserved and does not belong to the identity of a block, so it is cleared before
    // the lookup. References elsewhere in this class are compared in the same way.
    const auto found = blocks_.find(bid & ~uint64_t{1});
    if (found == blocks_.end()) return std::nullopt;
    const BlockEntry& block = found->second;
    std::optional<Bytes> image = file_.Read(block.ib, AlignUp(uint64_t{block.cb} + kBlockTrailer, kBlockAlign));
    // A trailer that fails adds its own fault here, and the caller adds another that says what the
    // block was needed for.
    if (!image || !CheckBlockTrailer(found->first, block, *image)) return std::nullopt;
    Bytes data(image->begin(), image->begin() + block.cb);
    // Internal blocks hold ids and counts and are stored unencoded; decoding them would destroy
    // the references. External data is decoded in place, after the CRC check has passed on the
    // stored bytes.
    if ((bid & kBidInternal) == 0) pstcore::decode_block_data(data.data(), data.size(), crypt_, found->first);
    return data;
  }

  // Runs after both trees are complete, since a node may refer to any block and its parent may
  // have a higher id than the node itself.
  void CheckNodeReferences() {
    for (const auto& [nid, node] : nodes_) {
      const std::string where = "node " + Hex(nid);
      if (nid == 0) Fault("a node has the id 0");
      if (node.data != 0 && blocks_.count(node.data & ~uint64_t{1}) == 0)
        Fault(where + ": its data block " + Hex(node.data) + " is not in the block B-tree");
      if (node.subnodes != 0) {
        if ((node.subnodes & kBidInternal) == 0) Fault(where + ": its subnode block is not an internal block");
        if (blocks_.count(node.subnodes & ~uint64_t{1}) == 0)
          Fault(where + ": its subnode block " + Hex(node.subnodes) + " is not in the block B-tree");
      }
      if (node.parent != 0 && nodes_.count(node.parent) == 0)
        Fault(where + ": its parent " + Hex(node.parent) + " is not in the node B-tree");
      // rgnid holds, per node type, the last index handed out. A test's node database chooses its
      // ids itself.
      const uint32_t type = nid & kNidTypeMask;
      if (options_.complete_store &&
          (type == kNidTypeNormalFolder || type == kNidTypeMessage || type == kNidTypeAssocMessage)) {
        // Node 0x8022 has type 2 and index 0x401, so the counter at header byte 44 + 4 * 2 = 52
        // must be at least 0x401.
        const uint64_t counter = Load(header_, kHeaderNidCounters + 4 * type, 4);
        if ((nid >> 5) > counter) Fault(where + " has an index beyond the header's rgnid counter for its type");
      }
    }
  }

  // ---- Allocation maps ----

  // The longest run of clear bits among the slots of an AMap bitmap, and the clear bits.
  static std::pair<uint64_t, uint64_t> FreeRuns(const uint8_t* bitmap) {
    uint64_t longest = 0, run = 0, free = 0;
    for (uint64_t slot = 0; slot < kSlotsPerAMap; ++slot) {
      // Whole bytes free or taken at once.
      if (slot % 8 == 0 && (bitmap[slot / 8] == 0 || bitmap[slot / 8] == 0xFF)) {
        const bool clear = bitmap[slot / 8] == 0;
        run = clear ? run + 8 : 0;
        free += clear ? 8 : 0;
        longest = std::max(longest, run);
        // Adds 7 because the loop header adds the eighth, which keeps the slot on a byte boundary.
        slot += 7;
        continue;
      }
      if ((bitmap[slot / 8] & (0x80 >> (slot % 8))) == 0) {
        ++free;
        longest = std::max(longest, ++run);
      } else {
        run = 0;
      }
    }
    return {longest, free};
  }

  void CheckMaps() {
    // Every map page the format places, with the slots it takes.
    for (uint64_t k = 0; k < amap_count_; ++k) {
      result_.map_pages.push_back({kTypeAMap, AMapOffset(k)});
      for (const MapPageFound& placed : MapPagesAfter(k)) result_.map_pages.push_back(placed);
    }
    for (const MapPageFound& placed : result_.map_pages) {
      if (placed.offset + kPageSize > file_eof_) {
        Fault("map page " + Hex(placed.type) + " at " + Hex(placed.offset) + " lies beyond ibFileEof");
        continue;
      }
      AddExtent(placed.offset, kPageSize, "map page " + Hex(placed.type));
    }
    uint64_t free_total = 0;
    amap_free_.assign(amap_count_, 0);
    amap_longest_.assign(amap_count_, 0);
    // Shared by the iterations below: extents are sorted by offset and so are the AMap ranges, so
    // one pass hands each extent to its range.
    auto extent = extents_.begin();
    for (uint64_t k = 0; k < amap_count_; ++k) {
      const uint64_t base = AMapOffset(k);
      // The slots that pages and blocks take.
      Bytes expected(kPageBody, 0);
      for (; extent != extents_.end() && extent->first < base + kAMapPeriod; ++extent) {
        const auto& [ib, what] = *extent;
        // Possible for what lies before the first AMap page, as a B-tree page at a low offset
        // would. The density list page at 0x4200 is not recorded as an extent and so is not
        // reported here.
        if (ib < base) {
          Fault(what.second + " at " + Hex(ib) + " lies where no AMap page maps");
          continue;
        }
        const uint64_t first = (ib - base) / kSlot;
        // The -1 gives the last byte, so that an exact fit does not claim one slot more. In the
        // range at 0x4400, 128 bytes at 0x5000 take slots 48 and 49, the top two bits of byte 6.
        const uint64_t last = (ib + what.first - 1 - base) / kSlot;
        if (last >= kSlotsPerAMap) {
          Fault(what.second + " at " + Hex(ib) + " runs past the range of its AMap page");
          continue;
        }
        for (uint64_t slot = first; slot <= last; ++slot) {
          if (expected[slot / 8] & (0x80 >> (slot % 8)))
            Fault(what.second + " at " + Hex(ib) + " overlaps another page or block");
          expected[slot / 8] |= static_cast<uint8_t>(0x80 >> (slot % 8));
        }
      }
      // Read after the extent loop, so that the iterator has moved past this range even when the
      // page cannot be read.
      const std::optional<Bytes> page = ReadPage(base, base, kTypeAMap, false, "AMap page");
      // The counts of an unreadable page stay 0, so the header total and the later FMap and
      // density list checks treat it as having no free slots.
      if (!page) continue;
      for (size_t byte = 0; byte < kPageBody; ++byte) {
        const uint8_t actual = (*page)[byte];
        if (actual == expected[byte]) continue;
        // One byte of the map stands for 8 slots or 512 bytes of file, so a fault names the start
        // of such a stretch and not the exact slot.
        const uint64_t offset = base + byte * 8 * kSlot;
        if ((actual & ~expected[byte]) != 0)
          Fault("AMap page " + Hex(base) + " marks slots at " + Hex(offset) + " in use that nothing uses");
        if ((expected[byte] & ~actual) != 0)
          Fault("AMap page " + Hex(base) + " marks slots at " + Hex(offset) + " free that are in use");
      }
      const auto [longest, free] = FreeRuns(page->data());
      amap_free_[k] = free;
      amap_longest_[k] = longest;
      free_total += free * kSlot;
    }
    for (; extent != extents_.end(); ++extent)
      Fault(extent->second.second + " at " + Hex(extent->first) + " lies beyond the last AMap page");
    // The header counts bytes while amap_free_ counts slots, hence the multiplication by 64 in the
    // sum above.
    if (Load(header_, kHeaderAMapFree, 8) != free_total)
      Fault("header: cbAMapFree " + Hex(Load(header_, kHeaderAMapFree, 8)) +
            " is not the free space of the AMap pages " + Hex(free_total));
    CheckOtherMapPages();
  }

  void CheckOtherMapPages() {
    for (const MapPageFound& placed : result_.map_pages) {
      // AMap pages were compared in CheckMaps, and pages beyond the end were reported there, so
      // both are passed over.
      if (placed.type == kTypeAMap || placed.offset + kPageSize > file_eof_) continue;
      const std::optional<Bytes> page = ReadPage(placed.offset, placed.offset, placed.type, false, "map page");
      if (!page) continue;
      const std::string where = "map page " + Hex(placed.type) + " at " + Hex(placed.offset);
      if (placed.type == kTypePMap || placed.type == kTypeFPMap) {
        // Deprecated: every page counts as taken.
        if (std::any_of(page->begin(), page->begin() + kPageBody, [](uint8_t b) { return b != 0xFF; }))
          Fault(where + " is not all 0xFF");
        continue;
      }
      // An FMap byte holds the longest run of free slots of its AMap page, as far as a byte goes.
      const uint64_t first = kAMapsInHeaderFMap + (placed.offset - AMapOffset(kAMapsInHeaderFMap) - 2 * kPageSize) /
                                                      (kAMapsPerFMap * kAMapPeriod) * kAMapsPerFMap;
      for (uint64_t i = 0; i < kAMapsPerFMap && first + i < amap_count_; ++i) {
        // A longest run of 300 slots is stored as 255, the most a byte can hold.
        const uint64_t want = std::min<uint64_t>(amap_longest_[first + i], 0xFF);
        if ((*page)[i] != want) {
          Fault(where + ": the byte of AMap page " + Hex(AMapOffset(first + i)) + " is " + std::to_string((*page)[i]) +
                ", not its longest run of free slots " + std::to_string(want));
          // Stops at the first wrong byte, since a shifted or stale map would otherwise give up to
          // 496 faults.
          break;
        }
      }
    }
  }

  // ---- Density list ----

  void CheckDList() {
    // Read once without checks to learn the page id, because ReadPage needs an id to test the
    // signature against. The id itself is then compared with the header's next page id.
    const std::optional<Bytes> read = file_.Read(kDListOffset, kPageSize);
    if (!read) {
      Fault("the density list page cannot be read");
      return;
    }
    const Bytes& p = *read;
    const uint64_t bid = Load(p, kTrailerBid, 8);
    const std::optional<Bytes> page = ReadPage(kDListOffset, bid, kTypeDList, true, "density list page");
    if (!page) return;
    // The format leaves the page id open; Outlook writes the header's next page id.
    if (bid != next_pid_) Fault("density list page: its page id " + Hex(bid) + " is not bidNextP " + Hex(next_pid_));
    if (p[0] > 1) Fault("density list page: bFlags " + std::to_string(p[0]) + " has undefined bits");
    const size_t count = p[1];
    result_.dlist_entries = count;
    if (Load(p, 2, 2) != 0) Fault("density list page: wPadding is not zero");
    if (Load(p, 4, 4) >= amap_count_) Fault("density list page: ulCurrentPage names no AMap page");
    // Must precede the loops below: 119 entries end at byte 484, and a larger count would run into
    // the padding and the trailer.
    if (count > kDListMaxEntries) {
      Fault("density list page: cEntDList " + std::to_string(count) + " is more than its 119 entries have room for");
      return;
    }
    for (size_t at = kDListEntriesAt + 4 * count; at < kPageBody; ++at) {
      if (p[at] != 0) {
        Fault("density list page: byte " + std::to_string(at) + " after the entries is not zero");
        break;
      }
    }
    std::set<uint64_t> named;
    // Starts at the largest value so that the first entry passes; after that, free counts may stay
    // equal or fall, but not rise.
    uint64_t previous_free = ~uint64_t{0};
    for (size_t i = 0; i < count; ++i) {
      const uint64_t entry = Load(p, kDListEntriesAt + 4 * i, 4);
      // The low 20 bits are the AMap page number and the high 12 bits its free slots: 0x1F400003
      // means page 3 with 500 free slots. Twelve bits reach 4095, enough for the 3968 slots of a
      // page.
      const uint64_t page_num = entry & 0xFFFFF;
      const uint64_t free = entry >> 20;
      const std::string where = "density list page: entry " + std::to_string(i);
      if (!named.insert(page_num).second) Fault(where + " names AMap page " + std::to_string(page_num) + " again");
      // Skipped before amap_free_ is indexed, which holds one count per AMap page of the file.
      if (page_num >= amap_count_) {
        Fault(where + " names AMap page " + std::to_string(page_num) + ", which the file does not have");
        continue;
      }
      if (free != amap_free_[page_num])
        Fault(where + " gives AMap page " + std::to_string(page_num) + " " + std::to_string(free) +
              " free slots, not " + std::to_string(amap_free_[page_num]));
      if (free > previous_free) Fault(where + " has more free slots than the entry before it");
      previous_free = free;
    }
  }

  // ---- Nodes ----

  void CheckMandatoryNodes() {
    for (uint32_t nid : kMandatoryNodes)
      if (nodes_.count(nid) == 0) Fault("the file has no node " + Hex(nid) + ", which every PST file must have");
  }

  // The blocks of the data tree at `bid`. Nothing (with a fault) when it cannot be read.
  std::optional<std::vector<Bytes>> ReadDataTree(uint64_t bid, const std::string& what) {
    std::vector<Bytes> blocks;
    // A node without data is valid and gives an empty list, which callers must tell apart from the
    // missing value that means failure.
    if (bid == 0) return blocks;
    // (block id, level) pairs still to read, in order; an extended block holds at most two levels.
    std::vector<std::pair<uint64_t, int>> pending{{bid, 3}};
    while (!pending.empty()) {
      const auto [at, most] = pending.back();
      pending.pop_back();
      std::optional<Bytes> data = ReadBlock(at);
      if (!data) {
        Fault(what + ": block " + Hex(at) + " of its data cannot be read");
        return std::nullopt;
      }
      if ((at & kBidInternal) == 0) {
        blocks.push_back(std::move(*data));
        continue;
      }
      const Bytes& x = *data;
      if (x.size() < 8 || x[0] != kXBlockType || x[1] == 0 || x[1] >= most) {
        Fault(what + ": block " + Hex(at) + " is not an extended block of its data tree");
        return std::nullopt;
      }
      const size_t count = static_cast<size_t>(Load(x, 2, 2));
      // Compared before the child ids are loaded: 8 bytes of header and 8 per child must fit in
      // the block.
      if (8 + 8 * count > x.size()) {
        Fault(what + ": extended block " + Hex(at) + " names more children than it holds");
        return std::nullopt;
      }
      // Pushed from last to first, since the stack pops the latest entry first and the data blocks
      // must come out in file order.
      for (size_t i = count; i-- > 0;) pending.emplace_back(Load(x, 8 + 8 * i, 8), x[1]);
    }
    return blocks;
  }

  // The subnodes under the subnode block `bid`: nid -> data block.
  std::optional<std::map<uint32_t, uint64_t>> ReadSubnodes(uint64_t bid, const std::string& what) {
    std::map<uint32_t, uint64_t> found;
    if (bid == 0) return found;
    // As in ReadDataTree, the number is the level a block must stay below: the root may be a leaf
    // or one level above the leaves, and what it names must be leaves.
    std::vector<std::pair<uint64_t, int>> pending{{bid, 2}};
    while (!pending.empty()) {
      const auto [at, most] = pending.back();
      pending.pop_back();
      std::optional<Bytes> data = ReadBlock(at);
      if (!data || data->size() < 8 || (*data)[0] != kSubnodeBlockType || (*data)[1] >= most) {
        Fault(what + ": subnode block " + Hex(at) + " cannot be read as one");
        return std::nullopt;
      }
      const Bytes& s = *data;
      const size_t count = static_cast<size_t>(Load(s, 2, 2));
      // Leaf entries have a third 8-byte field, which is not read here; entries of the upper level
      // hold just a key and a block id.
      const size_t entry = s[1] == 0 ? 24 : 16;
      if (8 + entry * count > s.size()) {
        Fault(what + ": subnode block " + Hex(at) + " names more entries than it holds");
        return std::nullopt;
      }
      for (size_t i = 0; i < count; ++i) {
        const uint64_t nid = Load(s, 8 + entry * i, 8);
        const uint64_t child = Load(s, 8 + entry * i + 8, 8);
        if (s[1] == 0) {
          found[static_cast<uint32_t>(nid)] = child;
        } else {
          // Order does not matter here, unlike in a data tree, because the results go into a map
          // sorted by node id.
          pending.emplace_back(child, s[1]);
        }
      }
    }
    return found;
  }

  std::optional<Heap> ReadHeap(uint32_t nid, const std::string& what) {
    const auto node = nodes_.find(nid);
    // A missing node gives no fault here: the table templates are among the mandatory nodes,
    // reported already, and the other callers take ids that are in nodes_.
    if (node == nodes_.end()) return std::nullopt;
    std::optional<std::vector<Bytes>> blocks = ReadDataTree(node->second.data, what);
    if (!blocks) return std::nullopt;
    if (blocks->empty() || (*blocks)[0].size() < 12 || (*blocks)[0][2] != kHeapSignature) {
      Fault(what + " is not a heap-on-node");
      return std::nullopt;
    }
    Heap heap;
    heap.client = (*blocks)[0][3];
    heap.user_root = static_cast<uint32_t>(Load((*blocks)[0], 4, 4));
    // Moved last, after the header fields have been read from the first block.
    heap.blocks = std::move(*blocks);
    return heap;
  }

  // The item `hid` of a heap: nothing (with a fault) when the heap does not hold it.
  std::optional<Bytes> HeapItem(const Heap& heap, uint32_t hid, const std::string& what) {
    // A heap id is made of the block index in the high 16 bits, an 11-bit item number that starts
    // at 1, and 5 zero bits. So 0x20 is item 1 of block 0, and 0x10040 is item 2 of block 1.
    const size_t block = hid >> 16;
    const size_t index = (hid >> 5) & 0x7FF;
    if ((hid & kNidTypeMask) != 0 || index == 0 || block >= heap.blocks.size()) {
      Fault(what + ": " + Hex(hid) + " is not an item of its heap");
      return std::nullopt;
    }
    const Bytes& b = heap.blocks[block];
    // The first two bytes of a heap block give the offset of its page map. A block too short for
    // them takes its own size as the offset, which makes the next test fail as intended.
    const uint64_t map = b.size() >= 2 ? Load(b, 0, 2) : b.size();
    if (map + 4 > b.size()) {
      Fault(what + ": heap block " + std::to_string(block) + " has no page map");
      return std::nullopt;
    }
    const uint64_t allocations = Load(b, map, 2);
    // The map holds one offset more than there are items, because an item ends where the next
    // begins; the last item needs the extra one.
    if (index > allocations || map + 4 + 2 * (allocations + 1) > b.size()) {
      Fault(what + ": " + Hex(hid) + " is not an item of its heap");
      return std::nullopt;
    }
    // With the map at 0x100, item 1 has its start at 0x104 and its end at 0x106. Equal values are
    // accepted and give an empty item.
    const uint64_t begin = Load(b, map + 4 + 2 * (index - 1), 2);
    const uint64_t end = Load(b, map + 4 + 2 * index, 2);
    if (begin > end || end > map) {
      Fault(what + ": item " + Hex(hid) + " lies outside its heap block");
      return std::nullopt;
    }
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(begin), b.begin() + static_cast<std::ptrdiff_t>(end));
  }

  // The columns of the table context `nid`.
  std::optional<std::vector<uint32_t>> TableColumns(uint32_t nid) {
    // Goes from the node to its heap, from there to the item user_root names, and takes the first
    // 4 bytes of each column description as the tag: the property id above, the type in the low 16
    // bits.
    const std::string what = "table " + Hex(nid);
    const std::optional<Heap> heap = ReadHeap(nid, what);
    if (!heap) return std::nullopt;
    if (heap->client != kClientTableContext) {
      Fault(what + " is not a table context");
      return std::nullopt;
    }
    const std::optional<Bytes> info = HeapItem(*heap, heap->user_root, what);
    if (!info) return std::nullopt;
    // The size is tested before the column count is read, and then again with that count: 13
    // columns need 22 + 8 * 13 = 126 bytes.
    if (info->size() < kTcColumnsAt || (*info)[0] != kClientTableContext ||
        info->size() < kTcColumnsAt + 8 * size_t{(*info)[1]}) {
      Fault(what + ": its TCINFO is damaged");
      return std::nullopt;
    }
    std::vector<uint32_t> columns;
    for (size_t i = 0; i < (*info)[1]; ++i)
      columns.push_back(static_cast<uint32_t>(Load(*info, kTcColumnsAt + 8 * i, 4)));
    return columns;
  }

  // A template's columns are exactly `specified`; any other table of its kind has them all.
  void CheckColumns(uint32_t nid, const std::vector<uint32_t>& specified, bool exact) {
    const std::optional<std::vector<uint32_t>> columns = TableColumns(nid);
    // TableColumns has reported why it failed, except for a missing node, so nothing is added
    // here.
    if (!columns) return;
    // Compared as sets, so neither the order of the columns nor a repeated tag matters.
    const std::set<uint32_t> have(columns->begin(), columns->end());
    const std::set<uint32_t> want(specified.begin(), specified.end());
    for (uint32_t tag : want)
      if (have.count(tag) == 0) Fault("table " + Hex(nid) + " lacks the column " + Hex(tag));
    if (!exact) return;
    for (uint32_t tag : have)
      if (want.count(tag) == 0)
        Fault("table template " + Hex(nid) + " has the column " + Hex(tag) + ", not one of its own");
  }

  // The templates must match exactly, while the tables made from them may have gained columns.
  // Tables are found by the type bits of their node id.
  void CheckTables() {
    CheckColumns(0x60D, kHierarchyColumns, true);
    CheckColumns(0x60E, kContentsColumns, true);
    CheckColumns(0x60F, kAssocContentsColumns, true);
    CheckColumns(0x610, SearchContentsColumns(), true);
    CheckColumns(0x671, kAttachmentColumns, true);
    CheckColumns(0x692, kRecipientColumns, true);
    for (const auto& [nid, node] : nodes_) {
      // Their ids carry the same type bits as real tables, so without this they would be checked
      // twice. The templates 0x671 and 0x692 have types the switch does not handle.
      if (nid >= 0x60D && nid <= 0x610) continue;  // the templates
      switch (nid & kNidTypeMask) {
        case kNidTypeHierarchyTable:
          CheckColumns(nid, kHierarchyColumns, false);
          break;
        case kNidTypeContentsTable:
          CheckColumns(nid, kContentsColumns, false);
          break;
        case kNidTypeAssocContentsTable:
          CheckColumns(nid, kAssocContentsColumns, false);
          break;
        case kNidTypeSearchContentsTable:
          CheckColumns(nid, SearchContentsColumns(), false);
          break;
        default:
          break;
      }
    }
  }

  // ---- The name-to-id map ----

  // The value of property `id` (a binary property) of the property context `nid`.
  std::optional<Bytes> BinaryProperty(uint32_t nid, uint16_t id, const std::string& what) {
    // Descends the heap's property B-tree to the record of the property. An absent property gives
    // nothing and no fault, while a value id of 0 gives an empty value, so callers can tell the
    // two apart.
    const std::optional<Heap> heap = ReadHeap(nid, what);
    if (!heap) return std::nullopt;
    if (heap->client != kClientPropertyContext) {
      Fault(what + " is not a property context");
      return std::nullopt;
    }
    const std::optional<Bytes> header = HeapItem(*heap, heap->user_root, what);
    // Property ids are 2-byte keys, and the 6 data bytes of a leaf record are a 2-byte type and a
    // 4-byte value or reference. Another layout would make the record sizes below wrong.
    if (!header || header->size() < 8 || (*header)[0] != kClientBTree || (*header)[1] != 2 || (*header)[2] != 6) {
      Fault(what + ": its property B-tree header is damaged");
      return std::nullopt;
    }
    uint32_t hid = static_cast<uint32_t>(Load(*header, 4, 4));
    size_t levels = (*header)[3];
    if (levels > kDeepestHeapTree || hid == 0) return std::nullopt;
    for (;;) {
      const std::optional<Bytes> records = HeapItem(*heap, hid, what);
      if (!records) return std::nullopt;
      const size_t size = levels == 0 ? 8 : 6;
      std::optional<size_t> chosen;
      for (size_t at = 0; at + size <= records->size(); at += size) {
        const uint64_t key = Load(*records, at, 2);
        // In an index level the last key not above the id wins, as its child covers the range up
        // to the next key: with keys 3 and 0x1000, id 4 follows the first. In a leaf only an equal
        // key counts.
        if (levels == 0 ? key == id : key <= id) chosen = at;
      }
      if (!chosen) return std::nullopt;
      if (levels == 0) {
        const uint32_t hnid = static_cast<uint32_t>(Load(*records, *chosen + 4, 4));
        if (hnid == 0) return Bytes{};
        // The type bits decide where the value lies: zero marks an item of this heap, anything
        // else a subnode whose data tree holds the value.
        if ((hnid & kNidTypeMask) == 0) return HeapItem(*heap, hnid, what);
        // The lookup cannot insert a node, since ReadHeap has already found this id in nodes_.
        const std::optional<std::map<uint32_t, uint64_t>> subnodes = ReadSubnodes(nodes_[nid].subnodes, what);
        if (!subnodes || subnodes->count(hnid) == 0) {
          Fault(what + ": its subnode " + Hex(hnid) + " is missing");
          return std::nullopt;
        }
        std::optional<std::vector<Bytes>> blocks = ReadDataTree(subnodes->at(hnid), what);
        if (!blocks) return std::nullopt;
        Bytes value;
        // A value spread over several data blocks is joined in tree order into one buffer.
        for (const Bytes& b : *blocks) value.insert(value.end(), b.begin(), b.end());
        return value;
      }
      hid = static_cast<uint32_t>(Load(*records, *chosen + 2, 4));
      // Falls by one each time round, so the loop ends after at most nine rounds even if the heap
      // ids form a circle.
      --levels;
    }
  }

  // First collects the offsets where names start in the string stream, then tests that each
  // string-named entry points to one of them. An offset into the middle of a name is thus caught
  // even if it is aligned.
  void CheckNameToIdMap() {
    if (nodes_.count(kNidNameToIdMap) == 0) return;
    const std::string what = "name-to-id map";
    const std::optional<Bytes> strings = BinaryProperty(kNidNameToIdMap, kPropNameidStreamString, what);
    const std::optional<Bytes> entries = BinaryProperty(kNidNameToIdMap, kPropNameidStreamEntry, what);
    if (!strings || !entries) return;
    // Each name: its length in bytes (u32), the UTF-16 name, zero bytes to the next 4-byte boundary.
    std::set<uint64_t> names;
    uint64_t at = 0;
    while (at < strings->size()) {
      if (at + 4 > strings->size()) {
        Fault(what + ": the string stream ends inside the length of a name at " + Hex(at));
        break;
      }
      // A 10-byte name at offset 0 ends at 14 and is padded to 16, so the next may start at 16.
      // Each step moves at least 4 bytes, so a length of 0 cannot stall the loop.
      const uint64_t end = at + 4 + Load(*strings, at, 4);
      if (end > strings->size()) {
        Fault(what + ": the name at " + Hex(at) + " runs past the string stream");
        // A wrong length leaves no way to find the next name, so the scan stops. Later names are
        // then unknown, and entries that point to them are reported as well.
        break;
      }
      names.insert(at);
      const uint64_t next = AlignUp(end, 4);
      // The last name needs its padding too: a stream of 14 bytes with that single name would be
      // reported.
      if (next > strings->size()) {
        Fault(what + ": the string stream ends before the padding of the name at " + Hex(at));
        break;
      }
      for (uint64_t pad = end; pad < next; ++pad) {
        if ((*strings)[pad] != 0) Fault(what + ": the padding after the name at " + Hex(at) + " is not zero");
      }
      at = next;
    }
    for (size_t e = 0; e + 8 <= entries->size(); e += 8) {
      // Bit 0 of the 2-byte field at offset 4 says whether the first field is a string offset or a
      // number. Numeric names have nothing in the string stream to check.
      const bool string_name = (Load(*entries, e + 4, 2) & 1) != 0;
      const uint64_t offset = Load(*entries, e, 4);
      if (!string_name) continue;
      if (offset % 4 != 0) {
        Fault(what + ": entry " + std::to_string(e / 8) + "'s name at " + Hex(offset) +
              " does not start on a 4-byte boundary");
      } else if (names.count(offset) == 0) {
        Fault(what + ": entry " + std::to_string(e / 8) + "'s name at " + Hex(offset) +
              " is not where a name of the string stream starts");
      }
    }
  }

  // Declared first, so the file is opened before the other members exist; a failure there ends the
  // construction.
  RawFile file_;
  PstCheckOptions options_;
  PstCheckResult result_;
  size_t dropped_ = 0;
  Bytes header_;
  uint8_t crypt_ = 0;
  // The end as the header states it. Pages, blocks and map pages are bounded by this value, and
  // RawFile guards the real size separately.
  uint64_t file_eof_ = 0;
  uint64_t amap_last_ = 0;
  uint64_t amap_count_ = 0;
  // Page ids and block ids in use must lie below these two counters of the header.
  uint64_t next_pid_ = 0;
  uint64_t next_bid_ = 0;
  std::map<uint32_t, NodeEntry> nodes_;
  std::map<uint64_t, BlockEntry> blocks_;
  // Offset -> (size, what lies there): every page and block the file uses.
  std::map<uint64_t, std::pair<uint64_t, std::string>> extents_;
  // Free slots per AMap page and, below, the longest free run, both in slots of 64 bytes and
  // indexed by AMap page number. CheckMaps sizes and fills them.
  std::vector<uint64_t> amap_free_;
  std::vector<uint64_t> amap_longest_;
};

}  // namespace

// The fewest levels that could hold the entries with full pages. For 400 entries, 15 to a leaf and
// 20 to an upper page, 27 leaves need 2 pages above them and those need a root, so the depth is 3.
// An empty tree counts one page; a shape without capacities, as when no tree was walked, gives 0.
size_t BTreeShape::LeastDepth() const {
  if (leaf_capacity == 0 || nonleaf_capacity == 0) return 0;
  uint64_t pages = std::max<uint64_t>(1, (entries + leaf_capacity - 1) / leaf_capacity);
  size_t depth = 1;
  while (pages > 1) {
    pages = (pages + nonleaf_capacity - 1) / nonleaf_capacity;
    ++depth;
  }
  return depth;
}

// The share of entry places in use over the pages of one level, with level 0 for the leaves: 24
// entries in 2 leaves of 15 give 0.8. A level that does not exist gives 0 and avoids a division by
// zero.
double BTreeShape::Fill(size_t level) const {
  if (level >= levels.size() || levels[level].pages == 0) return 0;
  const size_t capacity = level == 0 ? leaf_capacity : nonleaf_capacity;
  return static_cast<double>(levels[level].entries) / static_cast<double>(levels[level].pages * capacity);
}

// Turns an exception, such as a file that cannot be opened, into a result with a single fault.
// Faults gathered before the exception are lost with the checker.
PstCheckResult InspectPstFile(const std::string& path, const PstCheckOptions& options) {
  try {
    return Checker(path, options).Run();
  } catch (const std::exception& e) {
    PstCheckResult result;
    result.faults.push_back(std::string("the file cannot be checked: ") + e.what());
    return result;
  }
}

// Uses the default options and drops the measurements; an empty list means that the checks found
// no fault.
std::vector<std::string> CheckPstFile(const std::string& path) { return InspectPstFile(path).faults; }

}  // namespace pst_testing
