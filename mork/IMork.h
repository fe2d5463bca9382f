// The engine's COM-style interfaces. Every interface begins with the three IMorkUnknown slots;
// operations that take an environment resolve it first (MkEnv::FromMkEnv) and return the
// environment's error code unless their class says otherwise. An object handed out through an
// "acq" out pointer carries one new reference for the caller.
#pragma once

#include <cstdint>

#include "mork/MkTypes.h"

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

inline constexpr MkIid kIID_IMorkUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr MkIid kIID_IMorkObject = {
    0x6d5b611c, 0x0134, 0x48a6, {0xad, 0xc5, 0x3c, 0xbc, 0xd6, 0x13, 0x42, 0xa6}};
inline constexpr MkIid kIID_IMorkEnv = {0xab1697ef, 0x22b5, 0x4cdd, {0xb5, 0x25, 0x45, 0xa3, 0x92, 0x00, 0x6d, 0x66}};
inline constexpr MkIid kIID_IMorkFile = {0x8a3ec1fc, 0xcc3b, 0x4d5b, {0xae, 0x71, 0x2a, 0x52, 0x0c, 0x04, 0xfe, 0xb7}};
inline constexpr MkIid kIID_IMorkFactory = kIID_IMorkFile;  // the same value
inline constexpr MkIid kIID_IMorkThumb = {0x5fa77ef3, 0x0e15, 0x4a52, {0xb6, 0x79, 0xd2, 0xd8, 0x90, 0xbf, 0x80, 0x7f}};
inline constexpr MkIid kIID_IMorkStore = {0x1e5153a7, 0xc908, 0x46ed, {0xbf, 0x2f, 0x82, 0x64, 0xcc, 0x20, 0x60, 0xb3}};
inline constexpr MkIid kIID_IMorkTable = {0x64d194af, 0x270f, 0x444f, {0x97, 0x6f, 0xfe, 0x5a, 0xa3, 0x18, 0xbb, 0xce}};
inline constexpr MkIid kIID_IMorkRow = {0x772f137d, 0x2ab0, 0x4ead, {0xad, 0x1e, 0x3d, 0xf3, 0x2e, 0x5e, 0x9a, 0xd4}};
inline constexpr MkIid kIID_IMorkCell = {0x7e521c7f, 0x07e9, 0x4171, {0xa5, 0x38, 0xc6, 0xfe, 0xaa, 0x09, 0x56, 0xcd}};
inline constexpr MkIid kIID_IMorkTableRowCursor = kIID_IMorkCell;  // the same value
inline constexpr MkIid kIID_IMorkCursor = {
    0x80b9e4a2, 0x9d85, 0x47b2, {0xa3, 0xf2, 0x8c, 0x8e, 0xf3, 0xa1, 0xf7, 0x45}};
inline constexpr MkIid kIID_IMorkPortTableCursor = {
    0xee8bee5c, 0x9adb, 0x4f8b, {0x92, 0x5f, 0xda, 0xa3, 0xd2, 0x69, 0xdf, 0x4c}};
inline constexpr MkIid kIID_IMorkRowCellCursor = {
    0x97230371, 0x08c5, 0x42a8, {0x9b, 0x08, 0x2a, 0x23, 0x7e, 0xd8, 0x9b, 0x23}};

class IMorkUnknown {
 public:
  virtual MkResult QueryInterface(const MkIid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IMorkUnknown() = default;
};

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
  virtual MkResult Alloc(IMorkEnv* mev, uint32_t size, void** outBlock) = 0;
  virtual MkResult Free(IMorkEnv* mev, void* block) = 0;
  virtual uint64_t GetUsedSize() = 0;
  virtual ~IMorkHeap() = default;
};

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
  virtual MkResult GetHeap(IMorkHeap** outHeap) = 0;
  virtual MkResult SetHeap(IMorkHeap* heap) = 0;
  virtual MkResult ClearErrors() = 0;
  virtual MkResult ClearWarnings() = 0;
  virtual MkResult ClearErrorsAndWarnings() = 0;

 protected:
  ~IMorkEnv() = default;
};
