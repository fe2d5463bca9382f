// The engine's COM-style interfaces. Every interface begins with the three IMorkUnknown slots;
// operations that take an environment resolve it first (MkEnv::FromMkEnv) and return the
// environment's error code unless their class says otherwise. An object handed out through an
// "acq" out pointer carries one new reference for the caller.
#pragma once

#include <cstdint>

#include "mork/MkTypes.h"

// Declares the abstract calls through which a client opens, reads and changes a Mork database; the
// behaviour lives in the classes that implement them. The path starts at the factory: MakeEnv
// gives the environment that later calls take as mev, OpenFile gives a file, and OpenFileStore
// turns that file into a thumb. The thumb is driven with DoMore, and ThumbToOpenStore then
// exchanges it for the store. From the store the caller goes down to tables, rows and cells, by
// id, by token or through cursors, and changes go back to the file through the commit calls, which
// hand out thumbs again.
class IMorkEnv;
class IMorkFactory;
class IMorkFile;
class IMorkStore;
class IMorkTable;
class IMorkRow;
class IMorkCell;
class IMorkThumb;
class IMorkRowCellCursor;
class IMorkTableRowCursor;
class IMorkPortTableCursor;

// The standard COM id of IUnknown, 00000000-0000-0000-C000-000000000046. The collection, blob,
// port, heap and error hook classes have no id in this list, so a caller reaches their methods
// through a derived interface or a typed pointer, not by asking QueryInterface for them by name.
inline constexpr MkIid kIID_IMorkUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr MkIid kIID_IMorkObject = {
    0x6d5b611c, 0x0134, 0x48a6, {0xad, 0xc5, 0x3c, 0xbc, 0xd6, 0x13, 0x42, 0xa6}};
inline constexpr MkIid kIID_IMorkEnv = {0xab1697ef, 0x22b5, 0x4cdd, {0xb5, 0x25, 0x45, 0xa3, 0x92, 0x00, 0x6d, 0x66}};
inline constexpr MkIid kIID_IMorkFile = {0x8a3ec1fc, 0xcc3b, 0x4d5b, {0xae, 0x71, 0x2a, 0x52, 0x0c, 0x04, 0xfe, 0xb7}};
// With one value for two interfaces, the object that is asked decides which one the answer is. The
// pointer must be cast to match: counting from 0, slot 3 is Tell in IMorkFile but OpenFile in
// IMorkFactory, so a wrong cast calls a different method with the wrong arguments.
inline constexpr MkIid kIID_IMorkFactory = kIID_IMorkFile;  // the same value
inline constexpr MkIid kIID_IMorkThumb = {0x5fa77ef3, 0x0e15, 0x4a52, {0xb6, 0x79, 0xd2, 0xd8, 0x90, 0xbf, 0x80, 0x7f}};
inline constexpr MkIid kIID_IMorkStore = {0x1e5153a7, 0xc908, 0x46ed, {0xbf, 0x2f, 0x82, 0x64, 0xcc, 0x20, 0x60, 0xb3}};
inline constexpr MkIid kIID_IMorkTable = {0x64d194af, 0x270f, 0x444f, {0x97, 0x6f, 0xfe, 0x5a, 0xa3, 0x18, 0xbb, 0xce}};
inline constexpr MkIid kIID_IMorkRow = {0x772f137d, 0x2ab0, 0x4ead, {0xad, 0x1e, 0x3d, 0xf3, 0x2e, 0x5e, 0x9a, 0xd4}};
inline constexpr MkIid kIID_IMorkCell = {0x7e521c7f, 0x07e9, 0x4171, {0xa5, 0x38, 0xc6, 0xfe, 0xaa, 0x09, 0x56, 0xcd}};
// As with the factory and the file, the id alone does not tell a cell from a row cursor. Slot 3 is
// SetYarn in a cell and GetTable in a row cursor, so the caller has to know which kind of object
// it asked.
inline constexpr MkIid kIID_IMorkTableRowCursor = kIID_IMorkCell;  // the same value
inline constexpr MkIid kIID_IMorkCursor = {
    0x80b9e4a2, 0x9d85, 0x47b2, {0xa3, 0xf2, 0x8c, 0x8e, 0xf3, 0xa1, 0xf7, 0x45}};
inline constexpr MkIid kIID_IMorkPortTableCursor = {
    0xee8bee5c, 0x9adb, 0x4f8b, {0x92, 0x5f, 0xda, 0xa3, 0xd2, 0x69, 0xdf, 0x4c}};
inline constexpr MkIid kIID_IMorkRowCellCursor = {
    0x97230371, 0x08c5, 0x42a8, {0x9b, 0x08, 0x2a, 0x23, 0x7e, 0xd8, 0x9b, 0x23}};

// Virtual slots follow the order of declaration, and derived interfaces continue after their base.
// Inserting, removing or reordering a method here or in another base class therefore moves the
// slots of all that derive from it, and every implementer and caller has to be rebuilt together.
class IMorkUnknown {
 public:
  // The result comes back untyped, so the caller must cast it to exactly the interface that iid
  // names. By the COM rule a successful answer carries a reference of its own, to be given back
  // with Release.
  virtual MkResult QueryInterface(const MkIid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  // After giving back its reference a caller must not use the pointer again, because this may have
  // been the last one. The returned count is useful for diagnosis, not for deciding whether the
  // object still lives.
  virtual uint32_t Release() = 0;

 protected:
  // Protected and not virtual: deleting an object through an interface pointer does not compile,
  // which leaves Release as the way to let go of it. It also takes no virtual slot. The derived
  // interfaces repeat this for the same reason.
  ~IMorkUnknown() = default;
};

// The other interfaces here do not derive from this one, so these calls cannot be made on a table
// or row pointer directly. The count operations report through MkResult and an out pointer, unlike
// AddRef and Release, which return the count itself.
class IMorkObject : public IMorkUnknown {
 public:
  virtual MkResult IsFrozenMkObject(IMorkEnv* mev, bool* outBool) = 0;
  virtual MkResult GetMkFactory(IMorkEnv* mev, IMorkFactory** acqFactory) = 0;
  virtual MkResult GetWeakRefCount(IMorkEnv* mev, uint32_t* outCount) = 0;
  virtual MkResult GetStrongRefCount(IMorkEnv* mev, uint32_t* outCount) = 0;
  virtual MkResult AddWeakRef(IMorkEnv* mev) = 0;
  virtual MkResult AddStrongRef(IMorkEnv* mev) = 0;
  virtual MkResult CutWeakRef(IMorkEnv* mev) = 0;
  virtual MkResult CutStrongRef(IMorkEnv* mev) = 0;
  virtual MkResult CloseMkObject(IMorkEnv* mev) = 0;
  virtual MkResult IsOpenMkObject(IMorkEnv* mev, bool* outOpen) = 0;

 protected:
  ~IMorkObject() = default;
};

// Receives the texts of errors and warnings; none is installed by this system.
class IMorkErrorHook : public IMorkUnknown {
 public:
  virtual MkResult OnErrorString(IMorkEnv* mev, const char* text) = 0;
  virtual MkResult OnWarningString(IMorkEnv* mev, const char* text) = 0;

 protected:
  ~IMorkErrorHook() = default;
};

// The allocator every engine byte comes from.
class IMorkHeap {
 public:
  // The 32-bit size limits one block to 4294967295 bytes, while GetUsedSize reports in 64 bits
  // because the sum of many blocks can be larger. A size computed in 64 bits must be checked
  // before it is passed here, or it is silently cut.
  virtual MkResult Alloc(IMorkEnv* mev, uint32_t size, void** outBlock) = 0;
  virtual MkResult Free(IMorkEnv* mev, void* block) = 0;
  virtual uint64_t GetUsedSize() = 0;
  // Public and virtual, unlike the destructors of the other classes: a heap has no AddRef or
  // Release, so its owner destroys it directly. No user can keep it alive by holding a reference,
  // so it must outlive every object whose memory came from it.
  virtual ~IMorkHeap() = default;
};

// These methods take no mev because the object is itself the environment. The error and warning
// counts it keeps are shared by all calls that are given the same environment, so errors left
// uncleared by one operation are still counted when a later one is checked.
class IMorkEnv : public IMorkUnknown {
 public:
  virtual MkResult GetErrorCount(uint32_t* outCount, bool* outShouldAbort) = 0;
  virtual MkResult GetWarningCount(uint32_t* outCount, bool* outShouldAbort) = 0;
  virtual MkResult GetVerbose(bool* outVerbose) = 0;
  virtual MkResult SetVerbose(bool verbose) = 0;
  virtual MkResult GetSpareFlag(uint8_t* outFlag) = 0;
  virtual MkResult SetSpareFlag(uint8_t flag) = 0;
  virtual MkResult GetAutoClear(bool* outAutoClear) = 0;
  virtual MkResult SetAutoClear(bool autoClear) = 0;
  virtual MkResult GetErrorHook(IMorkErrorHook** acqHook) = 0;
  virtual MkResult SetErrorHook(IMorkErrorHook* hook) = 0;
  // The out pointer is not an "acq" one: a heap is not counted, so the caller gets nothing to
  // release.
  virtual MkResult GetHeap(IMorkHeap** outHeap) = 0;
  virtual MkResult SetHeap(IMorkHeap* heap) = 0;
  virtual MkResult ClearErrors() = 0;
  virtual MkResult ClearWarnings() = 0;
  virtual MkResult ClearErrorsAndWarnings() = 0;

 protected:
  ~IMorkEnv() = default;
};

// Declared here, ahead of its definition, because IMorkCollection::GetCursor names it in its
// signature.
class IMorkCursor;

// The open policy handed to the factory; the engine never reads it.
struct MkOpenPolicy {
  uint32_t mOpenPolicy_Flags = 0;
};

class IMorkFile : public IMorkUnknown {
 public:
  // Positions and sizes are 32-bit throughout this interface, so the highest position that can be
  // expressed is 4294967295, one byte short of 4 GiB.
  virtual MkResult Tell(IMorkEnv* mev, uint32_t* outPos) = 0;
  virtual MkResult Seek(IMorkEnv* mev, uint32_t pos, uint32_t* outPos) = 0;
  // Gives a position, not a yes or no: the value to compare with the one from Tell.
  virtual MkResult Eof(IMorkEnv* mev, uint32_t* outPos) = 0;
  virtual MkResult Read(IMorkEnv* mev, void* buf, uint32_t size, uint32_t* outCount) = 0;
  // Takes the position as an argument, where Read works from the current one set by Seek. Put and
  // Write differ in the same way. A caller has to look at outCount as well as the result code,
  // since the count is reported apart from the requested size.
  virtual MkResult Get(IMorkEnv* mev, void* buf, uint32_t size, uint32_t pos, uint32_t* outCount) = 0;
  virtual MkResult Write(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t* outCount) = 0;
  virtual MkResult Put(IMorkEnv* mev, const void* buf, uint32_t size, uint32_t pos, uint32_t* outCount) = 0;
  virtual MkResult Flush(IMorkEnv* mev) = 0;
  virtual MkResult Path(IMorkEnv* mev, MkYarn* outFilePath) = 0;
  virtual MkResult DelegateTo(IMorkEnv* mev, IMorkFile* file) = 0;
  virtual MkResult GetDelegate(IMorkEnv* mev, IMorkFile** acqFile) = 0;
  // The order here is that of the slots, not that of the calls: BeginRewrite comes first and hands
  // out a second file through acqBud, which the caller must also release.
  virtual MkResult FinishRewrite(IMorkEnv* mev) = 0;
  virtual MkResult BeginRewrite(IMorkEnv* mev, IMorkHeap* heap, IMorkFile** acqBud) = 0;

 protected:
  ~IMorkFile() = default;
};

class IMorkCollection : public IMorkUnknown {
 public:
  // A cursor reports a seed of its own through IMorkCursor::GetSeed; comparing the two shows
  // whether the collection has changed under the cursor.
  virtual MkResult GetSeed(IMorkEnv* mev, uint32_t* outSeed) = 0;
  virtual MkResult GetCount(IMorkEnv* mev, uint32_t* outCount) = 0;
  // Typed as a store in spite of its name, so the caller can use the writing calls of IMorkStore
  // without a cast.
  virtual MkResult GetPort(IMorkEnv* mev, IMorkStore** acqPort) = 0;
  virtual MkResult GetCursor(IMorkEnv* mev, int32_t pos, IMorkCursor** acqCursor) = 0;
  virtual MkResult GetOid(IMorkEnv* mev, MkOid* outOid) = 0;

 protected:
  ~IMorkCollection() = default;
};

// Cells can be reached in two ways: as objects, through NewCell, GetCell and the cell cursor, each
// handing out a reference to release, or as values by column through the yarn calls, which hand
// out no object. Columns are numeric tokens; a name is turned into one with StringToToken on the
// store.
class IMorkRow : public IMorkCollection {
 public:
  virtual MkResult GetRowCellCursor(IMorkEnv* mev, int32_t pos, IMorkRowCellCursor** acqCursor) = 0;
  virtual MkResult AddColumn(IMorkEnv* mev, uint32_t column, const MkYarn* yarn) = 0;
  virtual MkResult CutColumn(IMorkEnv* mev, uint32_t column) = 0;
  virtual MkResult CutAllColumns(IMorkEnv* mev) = 0;
  virtual MkResult NewCell(IMorkEnv* mev, uint32_t column, IMorkCell** acqCell) = 0;
  virtual MkResult AddCell(IMorkEnv* mev, IMorkCell* cell) = 0;
  virtual MkResult GetCell(IMorkEnv* mev, uint32_t column, IMorkCell** acqCell) = 0;
  virtual MkResult EmptyAllCells(IMorkEnv* mev) = 0;
  virtual MkResult AddRow(IMorkEnv* mev, IMorkRow* sourceRow) = 0;
  virtual MkResult SetRow(IMorkEnv* mev, IMorkRow* sourceRow) = 0;
  virtual MkResult SetCellYarn(IMorkEnv* mev, uint32_t column, const MkYarn* yarn) = 0;
  virtual MkResult GetCellYarn(IMorkEnv* mev, uint32_t column, MkYarn* outYarn) = 0;
  virtual MkResult AliasCellYarn(IMorkEnv* mev, uint32_t column, MkYarn* outYarn) = 0;
  // The walk keeps its state in the caller's ioColumn, which is read and then written, so no
  // cursor has to be created or released. The variable must be passed on unchanged from one call
  // to the next.
  virtual MkResult NextCellYarn(IMorkEnv* mev, uint32_t* ioColumn, MkYarn* outYarn) = 0;
  virtual MkResult SeekCellYarn(IMorkEnv* mev, int32_t pos, uint32_t* outColumn, MkYarn* outYarn) = 0;

 protected:
  ~IMorkRow() = default;
};

class IMorkBlob : public IMorkUnknown {
 public:
  virtual MkResult SetYarn(IMorkEnv* mev, const MkYarn* yarn) = 0;
  virtual MkResult GetYarn(IMorkEnv* mev, MkYarn* outYarn) = 0;
  virtual MkResult AliasYarn(IMorkEnv* mev, MkYarn* outYarn) = 0;

 protected:
  ~IMorkBlob() = default;
};

class IMorkCell : public IMorkBlob {
 public:
  virtual MkResult GetColumn(IMorkEnv* mev, uint32_t* outColumn) = 0;
  virtual MkResult GetRow(IMorkEnv* mev, IMorkRow** acqRow) = 0;
  virtual MkResult GetPort(IMorkEnv* mev, IMorkStore** acqPort) = 0;
  // One id serves for both kinds of child, so outIsRow has to be read before the id is used: it
  // decides between GetRow and GetTable on the store.
  virtual MkResult GetChildOid(IMorkEnv* mev, MkOid* outOid, bool* outIsRow) = 0;

 protected:
  ~IMorkCell() = default;
};

class IMorkCursor : public IMorkUnknown {
 public:
  virtual MkResult GetCount(IMorkEnv* mev, uint32_t* outCount) = 0;
  virtual MkResult GetSeed(IMorkEnv* mev, uint32_t* outSeed) = 0;
  virtual MkResult SetPos(IMorkEnv* mev, int32_t pos) = 0;
  virtual MkResult GetPos(IMorkEnv* mev, int32_t* outPos) = 0;
  // Sets whether a changed seed makes the cursor fail instead of going on over a collection that
  // was altered during the walk.
  virtual MkResult SetFailOnSeedChange(IMorkEnv* mev, bool fail) = 0;
  virtual MkResult GetFailOnSeedChange(IMorkEnv* mev, bool* outFail) = 0;

 protected:
  ~IMorkCursor() = default;
};

// Not derived from IMorkCursor, so there is no SetPos or GetCount here. The starting place is the
// pos given to IMorkTable::GetTableRowCursor, and a jump elsewhere needs a new cursor or PosToRow.
class IMorkTableRowCursor : public IMorkUnknown {
 public:
  virtual MkResult GetTable(IMorkEnv* mev, IMorkTable** acqTable) = 0;
  virtual MkResult CanHaveDuplicateRows(IMorkEnv* mev, bool* outCan) = 0;
  virtual MkResult MakeUniqueCursor(IMorkEnv* mev, IMorkTableRowCursor** acqCursor) = 0;
  virtual MkResult NextRowOid(IMorkEnv* mev, MkOid* outOid, int32_t* outPos) = 0;
  // Each row handed out carries its own reference, so a loop has to release one row per step
  // before it overwrites the pointer. NextRowOid walks with ids alone and leaves nothing to
  // release.
  virtual MkResult NextRow(IMorkEnv* mev, IMorkRow** acqRow, int32_t* outPos) = 0;
  virtual MkResult PrevRowOid(IMorkEnv* mev, MkOid* outOid, int32_t* outPos) = 0;
  virtual MkResult PrevRow(IMorkEnv* mev, IMorkRow** acqRow, int32_t* outPos) = 0;

 protected:
  ~IMorkTableRowCursor() = default;
};

// The row scope and table kind are the same two choices that GetPortTableCursor takes, and they
// can be changed later on the cursor.
class IMorkPortTableCursor : public IMorkUnknown {
 public:
  virtual MkResult GetPort(IMorkEnv* mev, IMorkStore** acqPort) = 0;
  virtual MkResult SetRowScope(IMorkEnv* mev, uint32_t scope) = 0;
  virtual MkResult GetRowScope(IMorkEnv* mev, uint32_t* outScope) = 0;
  virtual MkResult SetTableKind(IMorkEnv* mev, uint32_t kind) = 0;
  virtual MkResult GetTableKind(IMorkEnv* mev, uint32_t* outKind) = 0;
  // There is no count, position or "done" flag, so besides the result code the table pointer is
  // the one place where the end of the walk can show. Test it before use, and release each table
  // before asking for the next.
  virtual MkResult NextTable(IMorkEnv* mev, IMorkTable** acqTable) = 0;

 protected:
  ~IMorkPortTableCursor() = default;
};

class IMorkRowCellCursor : public IMorkUnknown {
 public:
  // Points the cursor at another row, so that one cursor can serve a walk over many rows.
  virtual MkResult SetRow(IMorkEnv* mev, IMorkRow* row) = 0;
  virtual MkResult GetRow(IMorkEnv* mev, IMorkRow** acqRow) = 0;
  virtual MkResult MakeCell(IMorkEnv* mev, uint32_t* outColumn, int32_t* outPos, IMorkCell** acqCell) = 0;
  virtual MkResult NextCell(IMorkEnv* mev, IMorkCell** acqCell, uint32_t* outColumn, int32_t* outPos) = 0;

 protected:
  ~IMorkRowCellCursor() = default;
};

// Rows are addressed by position, by id or by object, and PosToOid, OidToPos, PosToRow and
// RowToPos convert between these. Positions are signed 32-bit while GetCount is unsigned, so a
// count above 2147483647 could not be reached by position. A position describes the present order;
// keep the id when rows may be moved or cut.
class IMorkTable : public IMorkCollection {
 public:
  virtual MkResult SetTablePriority(IMorkEnv* mev, uint32_t priority) = 0;
  virtual MkResult GetTablePriority(IMorkEnv* mev, uint32_t* outPriority) = 0;
  virtual MkResult GetTableVerbose(IMorkEnv* mev, bool* outVerbose) = 0;
  virtual MkResult SetTableVerbose(IMorkEnv* mev, bool verbose) = 0;
  virtual MkResult GetTableUnique(IMorkEnv* mev, bool* outUnique) = 0;
  virtual MkResult GetTableKind(IMorkEnv* mev, uint32_t* outKind) = 0;
  virtual MkResult GetRowScope(IMorkEnv* mev, uint32_t* outScope) = 0;
  // The id passed in is optional and const; the id actually used comes back separately in outOid,
  // next to the row.
  virtual MkResult GetMetaRow(IMorkEnv* mev, const MkOid* optionalMetaRowOid, MkOid* outOid, IMorkRow** acqRow) = 0;
  virtual MkResult GetTableRowCursor(IMorkEnv* mev, int32_t pos, IMorkTableRowCursor** acqCursor) = 0;
  virtual MkResult PosToOid(IMorkEnv* mev, int32_t pos, MkOid* outOid) = 0;
  virtual MkResult OidToPos(IMorkEnv* mev, const MkOid* oid, int32_t* outPos) = 0;
  virtual MkResult PosToRow(IMorkEnv* mev, int32_t pos, IMorkRow** acqRow) = 0;
  virtual MkResult RowToPos(IMorkEnv* mev, IMorkRow* row, int32_t* outPos) = 0;
  virtual MkResult HasOid(IMorkEnv* mev, const MkOid* oid, bool* outHas) = 0;
  virtual MkResult CutOid(IMorkEnv* mev, const MkOid* oid) = 0;
  // ioOid goes both ways: the caller's value is read and may be replaced, so use the variable's
  // content after the call, not the id that was put in.
  virtual MkResult NewRow(IMorkEnv* mev, MkOid* ioOid, IMorkRow** acqRow) = 0;
  virtual MkResult AddRow(IMorkEnv* mev, IMorkRow* row) = 0;
  virtual MkResult HasRow(IMorkEnv* mev, IMorkRow* row, bool* outHas) = 0;
  virtual MkResult CutRow(IMorkEnv* mev, IMorkRow* row) = 0;
  virtual MkResult CutAllRows(IMorkEnv* mev) = 0;
  // hintFromPos is a hint about where the row stands now, and toPos is a wish; the place where the
  // row ended up is in outActualPos.
  virtual MkResult MoveOid(IMorkEnv* mev, const MkOid* oid, int32_t hintFromPos, int32_t toPos,
                           int32_t* outActualPos) = 0;
  virtual MkResult MoveRow(IMorkEnv* mev, IMorkRow* row, int32_t hintFromPos, int32_t toPos, int32_t* outActualPos) = 0;

 protected:
  ~IMorkTable() = default;
};

class IMorkPort : public IMorkUnknown {
 public:
  virtual MkResult GetIsPortReadonly(IMorkEnv* mev, bool* outBool) = 0;
  virtual MkResult GetIsStore(IMorkEnv* mev, bool* outBool) = 0;
  virtual MkResult GetIsStoreAndDirty(IMorkEnv* mev, bool* outBool) = 0;
  virtual MkResult GetUsagePolicy(IMorkEnv* mev, MkOpenPolicy* ioPolicy) = 0;
  virtual MkResult SetUsagePolicy(IMorkEnv* mev, const MkOpenPolicy* policy) = 0;
  virtual MkResult IdleMemoryPurge(IMorkEnv* mev, uint32_t* outEstimatedBytesFreed) = 0;
  virtual MkResult SessionMemoryPurge(IMorkEnv* mev, uint32_t sizeWanted, uint32_t* outEstimatedBytesFreed) = 0;
  virtual MkResult PanicMemoryPurge(IMorkEnv* mev, uint32_t* outEstimatedBytesFreed) = 0;
  virtual MkResult GetPortFilePath(IMorkEnv* mev, MkYarn* outFilePath, MkYarn* outFormatVersion) = 0;
  virtual MkResult GetPortFile(IMorkEnv* mev, IMorkFile** acqFile) = 0;
  virtual MkResult BestExportFormat(IMorkEnv* mev, MkYarn* outFormatVersion) = 0;
  virtual MkResult CanExportToFormat(IMorkEnv* mev, const char* formatVersion, bool* outCan) = 0;
  virtual MkResult ExportToFormat(IMorkEnv* mev, IMorkFile* file, const char* formatVersion, IMorkThumb** acqThumb) = 0;
  virtual MkResult TokenToString(IMorkEnv* mev, uint32_t token, MkYarn* outTokenName) = 0;
  // Scopes, kinds and columns are passed as 32-bit tokens everywhere in these interfaces, so a
  // client turns each name into its number first. Tokens belong to the store that gave them and
  // must not be carried over to another.
  virtual MkResult StringToToken(IMorkEnv* mev, const char* tokenName, uint32_t* outToken) = 0;
  virtual MkResult QueryToken(IMorkEnv* mev, const char* tokenName, uint32_t* outToken) = 0;
  virtual MkResult HasRow(IMorkEnv* mev, const MkOid* oid, bool* outHas) = 0;
  virtual MkResult GetRowRefCount(IMorkEnv* mev, const MkOid* oid, uint32_t* outRefCount) = 0;
  virtual MkResult GetRow(IMorkEnv* mev, const MkOid* oid, IMorkRow** acqRow) = 0;
  // Gives the match twice, as an id and as a row with a reference; a caller that wants the id
  // still has to release the row if one is handed out.
  virtual MkResult FindRow(IMorkEnv* mev, uint32_t rowScope, uint32_t column, const MkYarn* targetCellValue,
                           MkOid* outRowOid, IMorkRow** acqRow) = 0;
  virtual MkResult HasTable(IMorkEnv* mev, const MkOid* oid, bool* outHas) = 0;
  virtual MkResult GetTable(IMorkEnv* mev, const MkOid* oid, IMorkTable** acqTable) = 0;
  virtual MkResult HasTableKind(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind, uint32_t* outTableCount,
                                bool* outSupportsTable) = 0;
  // Hands out a single table even when outTableCount is above 1. To visit all tables of a scope
  // and kind, use GetPortTableCursor.
  virtual MkResult GetTableKind(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind, uint32_t* outTableCount,
                                bool* outMustBeUnique, IMorkTable** acqTable) = 0;
  virtual MkResult GetPortTableCursor(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind,
                                      IMorkPortTableCursor** acqCursor) = 0;
  // Answers the question without doing the work; CompressCommit, which is declared on IMorkStore,
  // is the call to make afterwards.
  virtual MkResult ShouldCompress(IMorkEnv* mev, uint32_t percentWanted, uint32_t* outPercentWasted,
                                  bool* outShould) = 0;

 protected:
  ~IMorkPort() = default;
};

// Adds the writing calls to those of the port. Its slots continue after the port's: counting from
// 0, ShouldCompress is 28 and NewTable 29, so one more method in IMorkPort would move NewTable to
// 30. A store pointer also converts to IMorkPort by itself, for instance as the source of
// ImportContent.
class IMorkStore : public IMorkPort {
 public:
  virtual MkResult NewTable(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind, bool mustBeUnique,
                            const MkOid* optionalMetaRowOid, IMorkTable** acqTable) = 0;
  virtual MkResult NewTableWithOid(IMorkEnv* mev, const MkOid* oid, uint32_t tableKind, bool mustBeUnique,
                                   const MkOid* optionalMetaRowOid, IMorkTable** acqTable) = 0;
  virtual MkResult RowScopeHasAssignedIds(IMorkEnv* mev, uint32_t rowScope, bool* outCallerAssigned,
                                          bool* outStoreAssigned) = 0;
  virtual MkResult SetCallerAssignedIds(IMorkEnv* mev, uint32_t rowScope, bool* outCallerAssigned,
                                        bool* outStoreAssigned) = 0;
  virtual MkResult SetStoreAssignedIds(IMorkEnv* mev, uint32_t rowScope, bool* outCallerAssigned,
                                       bool* outStoreAssigned) = 0;
  virtual MkResult NewRowWithOid(IMorkEnv* mev, const MkOid* oid, IMorkRow** acqRow) = 0;
  virtual MkResult NewRow(IMorkEnv* mev, uint32_t rowScope, IMorkRow** acqRow) = 0;
  virtual MkResult ImportContent(IMorkEnv* mev, uint32_t rowScope, IMorkPort* port, IMorkThumb** acqThumb) = 0;
  virtual MkResult ImportFile(IMorkEnv* mev, IMorkFile* file, IMorkThumb** acqThumb) = 0;
  virtual MkResult ShareAtomColumnsHint(IMorkEnv* mev, uint32_t scopeHint, const uint32_t* columns, uint32_t count) = 0;
  virtual MkResult AvoidAtomColumnsHint(IMorkEnv* mev, const uint32_t* columns, uint32_t count) = 0;
  // The three commits hand out a thumb, so a successful return code is not yet the word that the
  // work is finished. Drive the thumb with DoMore, check its flags, then release it.
  virtual MkResult LargeCommit(IMorkEnv* mev, IMorkThumb** acqThumb) = 0;
  virtual MkResult SessionCommit(IMorkEnv* mev, IMorkThumb** acqThumb) = 0;
  virtual MkResult CompressCommit(IMorkEnv* mev, IMorkThumb** acqThumb) = 0;

 protected:
  ~IMorkStore() = default;
};

// A long operation cut into steps, used for opening, importing, exporting and committing.
// GetProgress reports the same four values as DoMore without asking for another step.
class IMorkThumb : public IMorkUnknown {
 public:
  virtual MkResult GetProgress(IMorkEnv* mev, uint32_t* outTotal, uint32_t* outCurrent, bool* outDone,
                               bool* outBroken) = 0;
  // Done and broken are separate answers, so a loop has to leave on either one and on an error
  // code; waiting for outDone alone could run on after the operation has failed.
  virtual MkResult DoMore(IMorkEnv* mev, uint32_t* outTotal, uint32_t* outCurrent, bool* outDone, bool* outBroken) = 0;
  virtual MkResult CancelAndBreakThumb(IMorkEnv* mev) = 0;

 protected:
  ~IMorkThumb() = default;
};

// The entry point. MakeEnv is the one operation here without a mev, since no environment exists
// before it, and so it comes first.
class IMorkFactory : public IMorkUnknown {
 public:
  virtual MkResult OpenFile(IMorkEnv* mev, IMorkHeap* heap, const char* filePath, bool frozen, IMorkFile** acqFile) = 0;
  virtual MkResult CreateFile(IMorkEnv* mev, IMorkHeap* heap, const char* filePath, IMorkFile** acqFile) = 0;
  virtual MkResult MakeEnv(IMorkHeap* heap, IMorkEnv** acqEnv) = 0;
  virtual MkResult MakeHeap(IMorkEnv* mev, IMorkHeap** acqHeap) = 0;
  virtual MkResult CanOpenFilePort(IMorkEnv* mev, IMorkFile* file, bool* outCanOpen, MkYarn* outFormatVersion) = 0;
  virtual MkResult OpenFilePort(IMorkEnv* mev, IMorkHeap* heap, IMorkFile* file, const MkOpenPolicy* policy,
                                IMorkThumb** acqThumb) = 0;
  virtual MkResult ThumbToOpenPort(IMorkEnv* mev, IMorkThumb* thumb, IMorkStore** acqPort) = 0;
  // Two answers, because a file may be fit for opening as a port but not as a store. Check the one
  // that belongs to the open call that follows.
  virtual MkResult CanOpenFileStore(IMorkEnv* mev, IMorkFile* file, bool* outCanOpenAsStore, bool* outCanOpenAsPort,
                                    MkYarn* outFormatVersion) = 0;
  virtual MkResult OpenFileStore(IMorkEnv* mev, IMorkHeap* heap, IMorkFile* file, const MkOpenPolicy* policy,
                                 IMorkThumb** acqThumb) = 0;
  // The thumb comes from OpenFileStore and should have reported done, not broken, before it is
  // exchanged. The store has its own reference, and the caller still holds that of the thumb, so
  // both must be released.
  virtual MkResult ThumbToOpenStore(IMorkEnv* mev, IMorkThumb* thumb, IMorkStore** acqStore) = 0;
  // Unlike OpenFileStore this gives the store directly, so there is no thumb to drive.
  virtual MkResult CreateFileStore(IMorkEnv* mev, IMorkHeap* heap, IMorkFile* file, const MkOpenPolicy* policy,
                                   IMorkStore** acqStore) = 0;

 protected:
  ~IMorkFactory() = default;
};
