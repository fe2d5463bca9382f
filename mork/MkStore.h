// One open Mork database: its file and the builder that parses it, its atom and row spaces keyed
// by scope, the zone and pool holding every row, cell and atom, and a staging atom for lookups.
//
// A store is reached as an engine node, through IMorkObject and through IMorkStore. While an open
// job parses the file the store can neither dirty nor give atoms ids of its own; handing the
// opened store out turns both on.
#pragma once

#include <new>

#include "mork/MkAtom.h"
#include "mork/MkEnv.h"
#include "mork/MkHeap.h"
#include "mork/MkObject.h"
#include "mork/MkRow.h"

class MkBuilder;
class MkFactory;
class MkStream;
class MkTable;

class MkStore : public MkObject, public IMorkStore {
 public:
  MkStore(MkEnv* ev, MkUsage usage, IMorkHeap* nodeHeap, MkFactory* factory, IMorkHeap* portHeap);
  ~MkStore() override;
  void CloseNode(MkEnv* ev) override;
  void CloseStore(MkEnv* ev);
  MkResult CloseOrCut(MkEnv* ev) override;

  bool OpenStoreFile(MkEnv* ev, bool frozen, IMorkFile* file, const MkOpenPolicy* policy);
  bool CreateStoreFile(MkEnv* ev, IMorkFile* file, const MkOpenPolicy* policy);
  MkBuilder* LazyGetBuilder(MkEnv* ev);
  void ForgetBuilder(MkEnv* ev);
  void SetStoreAndAllSpacesCanDirty(MkEnv* ev, bool canDirty);

  uint32_t StringToToken(MkEnv* ev, const char* name);
  uint32_t QueryToken(MkEnv* ev, const char* name);
  uint32_t BufToToken(MkEnv* ev, const MkBuf* buf);
  void TokenToString(MkEnv* ev, uint32_t token, MkYarn* yarn);
  uint32_t CopyToken(MkEnv* ev, uint32_t token, MkStore* other);

  // The atom for the yarn's bytes: an interned book atom up to 1024 bytes, an anonymous atom
  // beyond. While the store cannot give ids of its own, bytes no dictionary defined become an
  // anonymous atom.
  MkAtom* YarnToAtom(MkEnv* ev, const MkYarn* yarn, bool create);
  // YarnToAtom(create) of a literal cell value as a file being read holds it (`body` not nil). The
  // values no dictionary text is as short as, nearly all of a file's, are made here inline.
  MkAtom* TextToAtom(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form) {
    MkAtomSpace* space = mStore_GroundAtomSpace;
    if (space && ev->Good() && !mStore_CanAutoAssignAtomIdentity && size <= kMaxTokenOrInternSize &&
        !space->mAtomSpace_AtomBodies.MightHoldSize(size))
      return NewLiteralAtom(ev, body, size, form);
    MkYarn yarn;
    yarn.mYarn_Buf = const_cast<uint8_t*>(body);
    yarn.mYarn_Fill = yarn.mYarn_Size = size;
    yarn.mYarn_Form = form;
    return YarnToAtom(ev, &yarn, true);
  }
  MkAtom* CopyAtom(MkEnv* ev, const MkAtom* atom);
  MkBookAtom* AddAlias(MkEnv* ev, const MkMid& mid, uint32_t form);
  bool MidToOid(MkEnv* ev, const MkMid& mid, MkOid* outOid);
  bool MidToYarn(MkEnv* ev, const MkMid& mid, MkYarn* outYarn);
  MkBookAtom* MidToAtom(MkEnv* ev, const MkMid& mid);
  MkRow* MidToRow(MkEnv* ev, const MkMid& mid);
  MkRow* OidToRow(MkEnv* ev, const MkOid* oid);
  MkTable* MidToTable(MkEnv* ev, const MkMid& mid);
  MkTable* OidToTable(MkEnv* ev, const MkOid* oid, const MkOid* optionalMetaRowOid);
  MkRow* GetRow(MkEnv* ev, const MkOid* oid);
  MkRow* NewRow(MkEnv* ev, uint32_t rowScope);
  MkRow* NewRowWithOid(MkEnv* ev, const MkOid* oid);
  MkRowSpace* LazyGetRowSpace(MkEnv* ev, uint32_t scope);
  MkAtomSpace* LazyGetAtomSpace(MkEnv* ev, uint32_t scope);
  // The atom space of the scope, or nil; never made here.
  MkAtomSpace* FindAtomSpace(MkEnv* ev, uint32_t scope);
  MkAtomSpace* LazyGetGroundAtomSpace(MkEnv* ev);
  MkAtomSpace* LazyGetGroundColumnSpace(MkEnv* ev);
  IMorkStore* AcquireStoreHandle(MkEnv*) { return this; }
  void RenumberAllCollectableContent(MkEnv*) {}

  static void NonStoreTypeError(MkEnv* ev);
  static void NilStoreFileError(MkEnv* ev);
  bool IsStore() const { return IsClass(MkTag_kStore); }

  // IMorkUnknown
  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  // IMorkObject, answered by the store itself
  MkResult AddStrongRef(IMorkEnv* mev) override;
  MkResult CutStrongRef(IMorkEnv* mev) override;
  MkResult CloseMkObject(IMorkEnv* mev) override;
  using MkObject::AddStrongRef;
  using MkObject::CutStrongRef;
  // IMorkPort
  MkResult GetIsPortReadonly(IMorkEnv* mev, bool* outBool) override;
  MkResult GetIsStore(IMorkEnv* mev, bool* outBool) override;
  MkResult GetIsStoreAndDirty(IMorkEnv* mev, bool* outBool) override;
  MkResult GetUsagePolicy(IMorkEnv* mev, MkOpenPolicy* ioPolicy) override;
  MkResult SetUsagePolicy(IMorkEnv* mev, const MkOpenPolicy* policy) override;
  MkResult IdleMemoryPurge(IMorkEnv* mev, uint32_t* outEstimatedBytesFreed) override;
  MkResult SessionMemoryPurge(IMorkEnv* mev, uint32_t sizeWanted, uint32_t* outEstimatedBytesFreed) override;
  MkResult PanicMemoryPurge(IMorkEnv* mev, uint32_t* outEstimatedBytesFreed) override;
  MkResult GetPortFilePath(IMorkEnv* mev, MkYarn* outFilePath, MkYarn* outFormatVersion) override;
  MkResult GetPortFile(IMorkEnv* mev, IMorkFile** acqFile) override;
  MkResult BestExportFormat(IMorkEnv* mev, MkYarn* outFormatVersion) override;
  MkResult CanExportToFormat(IMorkEnv* mev, const char* formatVersion, bool* outCan) override;
  MkResult ExportToFormat(IMorkEnv* mev, IMorkFile* file, const char* formatVersion, IMorkThumb** acqThumb) override;
  MkResult TokenToString(IMorkEnv* mev, uint32_t token, MkYarn* outTokenName) override;
  MkResult StringToToken(IMorkEnv* mev, const char* tokenName, uint32_t* outToken) override;
  MkResult QueryToken(IMorkEnv* mev, const char* tokenName, uint32_t* outToken) override;
  MkResult HasRow(IMorkEnv* mev, const MkOid* oid, bool* outHas) override;
  MkResult GetRowRefCount(IMorkEnv* mev, const MkOid* oid, uint32_t* outRefCount) override;
  MkResult GetRow(IMorkEnv* mev, const MkOid* oid, IMorkRow** acqRow) override;
  MkResult FindRow(IMorkEnv* mev, uint32_t rowScope, uint32_t column, const MkYarn* targetCellValue, MkOid* outRowOid,
                   IMorkRow** acqRow) override;
  MkResult HasTable(IMorkEnv* mev, const MkOid* oid, bool* outHas) override;
  MkResult GetTable(IMorkEnv* mev, const MkOid* oid, IMorkTable** acqTable) override;
  MkResult HasTableKind(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind, uint32_t* outTableCount,
                        bool* outSupportsTable) override;
  MkResult GetTableKind(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind, uint32_t* outTableCount,
                        bool* outMustBeUnique, IMorkTable** acqTable) override;
  MkResult GetPortTableCursor(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind,
                              IMorkPortTableCursor** acqCursor) override;
  MkResult ShouldCompress(IMorkEnv* mev, uint32_t percentWanted, uint32_t* outPercentWasted, bool* outShould) override;
  // IMorkStore
  MkResult NewTable(IMorkEnv* mev, uint32_t rowScope, uint32_t tableKind, bool mustBeUnique,
                    const MkOid* optionalMetaRowOid, IMorkTable** acqTable) override;
  MkResult NewTableWithOid(IMorkEnv* mev, const MkOid* oid, uint32_t tableKind, bool mustBeUnique,
                           const MkOid* optionalMetaRowOid, IMorkTable** acqTable) override;
  MkResult RowScopeHasAssignedIds(IMorkEnv* mev, uint32_t rowScope, bool* outCallerAssigned,
                                  bool* outStoreAssigned) override;
  MkResult SetCallerAssignedIds(IMorkEnv* mev, uint32_t rowScope, bool* outCallerAssigned,
                                bool* outStoreAssigned) override;
  MkResult SetStoreAssignedIds(IMorkEnv* mev, uint32_t rowScope, bool* outCallerAssigned,
                               bool* outStoreAssigned) override;
  MkResult NewRowWithOid(IMorkEnv* mev, const MkOid* oid, IMorkRow** acqRow) override;
  MkResult NewRow(IMorkEnv* mev, uint32_t rowScope, IMorkRow** acqRow) override;
  MkResult ImportContent(IMorkEnv* mev, uint32_t rowScope, IMorkPort* port, IMorkThumb** acqThumb) override;
  MkResult ImportFile(IMorkEnv* mev, IMorkFile* file, IMorkThumb** acqThumb) override;
  MkResult ShareAtomColumnsHint(IMorkEnv* mev, uint32_t scopeHint, const uint32_t* columns, uint32_t count) override;
  MkResult AvoidAtomColumnsHint(IMorkEnv* mev, const uint32_t* columns, uint32_t count) override;
  MkResult LargeCommit(IMorkEnv* mev, IMorkThumb** acqThumb) override;
  MkResult SessionCommit(IMorkEnv* mev, IMorkThumb** acqThumb) override;
  MkResult CompressCommit(IMorkEnv* mev, IMorkThumb** acqThumb) override;

  static constexpr uint32_t kMaxTokenOrInternSize = 1024;  // longer names give no token, longer values no book atom

  MkFactory* mPort_Factory = nullptr;  // weak
  IMorkHeap* mPort_Heap = nullptr;
  MkAtomSpace* mStore_GroundAtomSpace = nullptr;
  MkAtomSpace* mStore_GroundColumnSpace = nullptr;
  IMorkFile* mStore_File = nullptr;
  MkStream* mStore_InStream = nullptr;
  MkBuilder* mStore_Builder = nullptr;
  MkRowSpaceMap mStore_RowSpaces;
  MkAtomSpaceMap mStore_AtomSpaces;
  MkZone mStore_Zone;
  MkPool mStore_Pool;
  MkStagedBookAtom mStore_StagedAtom;
  uint32_t mStore_CommitGroupIdentity = 0;
  int32_t mStore_FirstCommitGroupPos = 0;
  int32_t mStore_SecondCommitGroupPos = 0;
  bool mStore_CanAutoAssignAtomIdentity = false;
  bool mStore_CanDirty = false;
  // The size of the file being read when it is big enough to size the maps for it (0 otherwise):
  // the value space and each row space made while it is read start with room for what a file of
  // that size usually holds, instead of doubling their way there.
  uint32_t mStore_ReadSizeHint = 0;

  static constexpr uint32_t kSizeHintFrom = 1u << 20;  // smaller files are read without a hint
  static constexpr uint32_t kBytesPerValueAtom = 64;   // a dict alias and its share of the rows using it
  static constexpr uint32_t kBytesPerRow = 256;

 private:
  // An anonymous atom of the bytes; the small ones nearly all are without a call.
  MkAtom* NewLiteralAtom(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form) {
    if (form != 0 || size > MkAtom_kMaxSmallSize) return NewLargeLiteralAtom(ev, body, size, form);
    void* piece =
        mStore_Zone.NewPackedPiece(ev, uint32_t(sizeof(MkSmallAnonAtom) + size + 1), alignof(MkSmallAnonAtom));
    if (!piece) return nullptr;
    auto* atom = new (piece) MkSmallAnonAtom();
    atom->SetSmallAnon(body, size);
    return atom;
  }
  MkAtom* NewLargeLiteralAtom(MkEnv* ev, const uint8_t* body, uint32_t size, uint32_t form);
  void MaybeDirtyStore() {
    if (mStore_CanDirty) SetNodeDirty();
  }
  MkAtomSpace* MakeGroundSpace(MkEnv* ev, uint32_t scope, MkAtomSpace** field);
  void StageBytes(MkEnv* ev, const void* bytes, uint32_t size, uint32_t form, MkAtomSpace* space);
  // The column-space token of a name of more than one byte (or one byte of 0x80 or more).
  uint32_t NameToColumnToken(MkEnv* ev, const void* bytes, uint32_t size, bool create, bool makeForever);
};
