// Vocabulary shared by every part of the Mork engine: result codes, interface identifiers, object
// ids, yarns, node usages, access states and class tags.
//
// The engine never throws. Every operation reports into an environment (MkEnv) and interface
// operations return one of the result codes below.
#pragma once

#include <cstdint>
#include <cstring>

using MkResult = uint32_t;

inline constexpr MkResult kMkResult_Ok = 0;
inline constexpr MkResult kMkResult_Failure = 0x80004005;         // mEnv_ErrorCode after any error
inline constexpr MkResult kMkResult_NilOut = 0x80070057;          // a required out pointer is nil
inline constexpr MkResult kMkResult_NoInterface = 0x80004002;     // QueryInterface found nothing
inline constexpr MkResult kMkResult_NotImplemented = 0x80004001;  // a stub slot
inline constexpr MkResult kMkResult_OutOfMemory = 0x8007000E;
inline constexpr MkResult kMkResult_FactoryNotReady = 0x800401F8;  // MakeEnv on a dead factory

// A 16-byte interface identifier, compared byte for byte.
struct MkIid {
  uint32_t d1;
  uint16_t d2;
  uint16_t d3;
  uint8_t d4[8];
  bool operator==(const MkIid& other) const { return std::memcmp(this, &other, sizeof(MkIid)) == 0; }
};

// The id of a row or table: a scope token and an id within it.
struct MkOid {
  uint32_t mOid_Scope = 0;
  uint32_t mOid_Id = 0xFFFFFFFF;
  bool operator==(const MkOid&) const = default;
};
inline constexpr uint32_t kMkId_Absent = 0xFFFFFFFF;  // "minus one": no row or table

struct MkYarn;
// Lets the owner of a yarn enlarge its buffer before the yarn is filled.
using MkYarnGrow = void (*)(MkYarn* yarn, uint32_t wantedSize);

// A caller's byte buffer, used to hand values in and out.
struct MkYarn {
  void* mYarn_Buf = nullptr;
  uint32_t mYarn_Fill = 0;  // bytes in use
  uint32_t mYarn_Size = 0;  // capacity of the buffer
  uint32_t mYarn_More = 0;  // bytes that did not fit when the yarn was filled
  uint32_t mYarn_Form = 0;  // form token of the bytes, 0 for none
  MkYarnGrow mYarn_Grow = nullptr;
};

// How a node's storage is managed.
using MkUsage = uint8_t;
inline constexpr MkUsage MkUsage_kHeap = 'h';    // from mNode_Heap, freed there with the last reference
inline constexpr MkUsage MkUsage_kMember = 'm';  // embedded in another object
inline constexpr MkUsage MkUsage_kGlobal = 'g';  // managed outside the node system
inline constexpr MkUsage MkUsage_kStack = 's';   // a temporary on the stack
inline constexpr MkUsage MkUsage_kNone = 'n';    // after destruction

inline constexpr uint8_t MkAccess_kOpen = 'o';
inline constexpr uint8_t MkAccess_kClosing = 'c';
inline constexpr uint8_t MkAccess_kShut = 's';
inline constexpr uint8_t MkAccess_kDead = 'd';

inline constexpr uint8_t MkMutable_kMutable = 'U';
inline constexpr uint8_t MkMutable_kImmutable = 0xAA;
inline constexpr uint8_t MkDirty_kClean = 0x22;
inline constexpr uint8_t MkDirty_kDirty = 0xDD;

inline constexpr uint16_t MkMaxCount16 = 0xFFFF;

// Two-character class tags, checked by typed operations.
inline constexpr uint16_t MkTag_kNode = 0x4E64;             // 'Nd' on every live node
inline constexpr uint16_t MkTag_kEnv = 0x4576;              // 'Ev'
inline constexpr uint16_t MkTag_kFactory = 0x4663;          // 'Fc'
inline constexpr uint16_t MkTag_kFile = 0x4669;             // 'Fi'
inline constexpr uint16_t MkTag_kStream = 0x7A74;           // 'zt'
inline constexpr uint16_t MkTag_kThumb = 0x5468;            // 'Th'
inline constexpr uint16_t MkTag_kBead = 0x426F;             // 'Bo'
inline constexpr uint16_t MkTag_kObject = 0x6F42;           // 'oB'
inline constexpr uint16_t MkTag_kZone = 0x5A6E;             // 'Zn'
inline constexpr uint16_t MkTag_kPool = 0x706C;             // 'pl'
inline constexpr uint16_t MkTag_kArray = 0x4179;            // 'Ay'
inline constexpr uint16_t MkTag_kMap = 0x4D70;              // 'Mp'
inline constexpr uint16_t MkTag_kIntMap = 0x694D;           // 'iM'
inline constexpr uint16_t MkTag_kNodeMap = 0x6E4D;          // 'nM'
inline constexpr uint16_t MkTag_kAtomSpaceMap = 0x615A;     // 'aZ'
inline constexpr uint16_t MkTag_kAtomRowMap = 0x6152;       // 'aR'
inline constexpr uint16_t MkTag_kAtomAidMap = 0x6141;       // 'aA'
inline constexpr uint16_t MkTag_kAtomBodyMap = 0x6142;      // 'aB'
inline constexpr uint16_t MkTag_kBeadMap = 0x744D;          // 'tM'
inline constexpr uint16_t MkTag_kTableMap = 0x744D;         // 'tM'
inline constexpr uint16_t MkTag_kRowMap = 0x724D;           // 'rM'
inline constexpr uint16_t MkTag_kRowSpaceMap = 0x725A;      // 'rZ'
inline constexpr uint16_t MkTag_kSpace = 0x5370;            // 'Sp'
inline constexpr uint16_t MkTag_kAtomSpace = 0x6153;        // 'aS'
inline constexpr uint16_t MkTag_kRowSpace = 0x7253;         // 'rS'
inline constexpr uint16_t MkTag_kTable = 0x5462;            // 'Tb'
inline constexpr uint16_t MkTag_kStore = 0x7354;            // 'sT'
inline constexpr uint16_t MkTag_kRowObject = 0x724F;        // 'rO'
inline constexpr uint16_t MkTag_kCellObject = 0x634F;       // 'cO'
inline constexpr uint16_t MkTag_kCursor = 0x4375;           // 'Cu'
inline constexpr uint16_t MkTag_kTableRowCursor = 0x7243;   // 'rC'
inline constexpr uint16_t MkTag_kPortTableCursor = 0x7443;  // 'tC'
inline constexpr uint16_t MkTag_kRowCellCursor = 0x6343;    // 'cC'
inline constexpr uint16_t MkTag_kParser = 0x5072;           // 'Pr'
inline constexpr uint16_t MkTag_kBuilder = 0x4275;          // 'Bu'
inline constexpr uint16_t MkTag_kWriter = 0x5772;           // 'Wr'

// Well-known tokens and scopes.
inline constexpr uint32_t MkScope_kColumn = 'c';  // the column atom space
inline constexpr uint32_t MkScope_kValue = 'v';   // the value atom space
inline constexpr uint32_t MkScope_kRow = 'r';     // the default row scope
inline constexpr uint32_t MkScope_kMeta = 'm';    // the scope of meta rows made by tables
inline constexpr uint32_t MkToken_kNoKind = 'n';  // a table whose kind was not given yet
