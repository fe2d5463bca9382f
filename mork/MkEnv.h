// The environment: collects errors and warnings instead of throwing, and carries the heap for an
// engine user's work. Most operations test `Good()` and return at once while an error is pending.
//
// With auto-clear on (the database handle turns it on) every interface call that resolves its
// environment through FromMkEnv starts with the counts and the error code cleared.
#pragma once

#include "mork/MkObject.h"

class MkFactory;
class MkPool;

class MkEnv : public MkObject, public IMorkEnv {
 public:
  // Holds auto-clear off while the engine calls an interface with the environment of a call in
  // progress, so that the inner call does not wipe the errors the outer call must see.
  class NoAutoClear {
   public:
    explicit NoAutoClear(MkEnv* ev) : ev_(ev), saved_(ev->mEnv_AutoClear) { ev->mEnv_AutoClear = MkMutable_kImmutable; }
    ~NoAutoClear() { ev_->mEnv_AutoClear = saved_; }
    NoAutoClear(const NoAutoClear&) = delete;
    NoAutoClear& operator=(const NoAutoClear&) = delete;

   private:
    MkEnv* ev_;
    uint8_t saved_;
  };

  // Without a slot heap the environment has no pool and no class tag.
  MkEnv(MkUsage usage, IMorkHeap* heap, MkFactory* factory, IMorkHeap* slotHeap);
  ~MkEnv() override;

  void CloseNode(MkEnv* ev) override;
  void CloseEnv(MkEnv* ev);

  void NewError(const char* text);
  void NewWarning(const char* text);
  void NilPointerError() { NewError("nil pointer"); }
  void NilPointerWarning() { NewWarning("nil pointer"); }
  void OutOfMemoryError() { NewError("out of memory"); }
  void StubMethodOnlyError() { NewError("method is stub only"); }
  void ClearMkErrorsAndWarnings();
  bool Good() const { return mEnv_ErrorCount == 0; }
  bool Bad() const { return mEnv_ErrorCount != 0; }
  IMorkEnv* AsMkEnv() { return this; }

  // The engine environment behind a face, or nil; clears old errors when auto-clear is on.
  static MkEnv* FromMkEnv(IMorkEnv* mev) {
    if (!mev) return nullptr;
    MkEnv* ev = static_cast<MkEnv*>(mev);
    if (!ev->IsClass(MkTag_kEnv)) return nullptr;
    if (ev->mEnv_AutoClear == MkMutable_kMutable) {
      ev->mEnv_ErrorCount = 0;
      ev->mEnv_WarningCount = 0;
      ev->mEnv_ErrorCode = 0;
    }
    return ev;
  }

  // Upper-case hex without leading zeros ("0" for 0) and a NUL; returns the digit count.
  static uint32_t TokenAsHex(char* buffer, uint32_t token);
  // The id as TokenAsHex, ':', then the scope (a name-start byte below 0x80 as itself, else '^'
  // and hex) and a NUL; returns the length without the NUL.
  static uint32_t OidAsHex(char* buffer, const MkOid& oid);
  // (first x 16 + second) mod 256, each character counted as a hex digit (others as 0).
  static uint8_t HexToByte(int first, int second);
  void StringToYarn(const char* text, MkYarn* yarn);
  char* CopyString(IMorkHeap* heap, const char* text);
  void FreeString(IMorkHeap* heap, char* text);

  // IMorkUnknown
  MkResult QueryInterface(const MkIid& iid, void** out) override;
  uint32_t AddRef() override { return MkObject::AddRef(); }
  uint32_t Release() override { return MkObject::Release(); }
  // IMorkEnv
  MkResult GetErrorCount(uint32_t* outCount, bool* outShouldAbort) override;
  MkResult GetWarningCount(uint32_t* outCount, bool* outShouldAbort) override;
  MkResult GetVerbose(bool* outVerbose) override;
  MkResult SetVerbose(bool verbose) override;
  MkResult GetSpareFlag(uint8_t* outFlag) override;
  MkResult SetSpareFlag(uint8_t flag) override;
  MkResult GetAutoClear(bool* outAutoClear) override;
  MkResult SetAutoClear(bool autoClear) override;
  MkResult GetErrorHook(IMorkErrorHook** acqHook) override;
  MkResult SetErrorHook(IMorkErrorHook* hook) override;
  MkResult GetHeap(IMorkHeap** outHeap) override;
  MkResult SetHeap(IMorkHeap* heap) override;
  MkResult ClearErrors() override;
  MkResult ClearWarnings() override;
  MkResult ClearErrorsAndWarnings() override;

  MkFactory* mEnv_Factory = nullptr;
  IMorkHeap* mEnv_Heap = nullptr;
  IMorkEnv* mEnv_OwnInterface = nullptr;
  IMorkErrorHook* mEnv_ErrorHook = nullptr;  // not counted
  MkPool* mEnv_HandlePool = nullptr;
  uint16_t mEnv_ErrorCount = 0;
  uint16_t mEnv_WarningCount = 0;
  MkResult mEnv_ErrorCode = 0;
  uint8_t mEnv_SpareFlag = 0;
  uint8_t mEnv_AutoClear = MkMutable_kImmutable;  // 'U' on, 0xAA off
  uint8_t mEnv_AbortFlag = 0;
  uint8_t mEnv_Verbose = 0;
  uint8_t mEnv_OwnsHeap = 0;

 protected:
  void DeleteObject() override;
};
