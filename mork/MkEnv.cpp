/*
 * Records failures as counts that callers test, in place of exceptions: NewError and NewWarning
 * raise a counter and then tell the optional hook, and the clear methods set the counters back.
 * The environment also owns a pool, built by the constructor in separately allocated memory and
 * taken down by CloseEnv. The hex formatters write into a caller's buffer without being told its
 * size, so the caller must provide room for the longest result. Getters for a single value reject
 * a null out pointer, while the two count getters skip it.
 */
#include "mork/MkEnv.h"

#include <cstring>
#include <new>

#include "mork/MkHeap.h"

namespace {

// The table is passed on without a length, so the nil entry has to stay last.
const MkInterfaceEntry kEnvInterfaces[] = {
    {&kIID_IMorkEnv, &MkFaceOf<MkEnv, IMorkEnv>},
    {nullptr, nullptr},
};

bool IsNameStart(uint32_t c) { return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z'); }

int HexDigitValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  // 'A' is 65, so 65 - 55 gives 10; for 'a', 97 - 87 gives 10 too. HexToByte('4', '1') is then 4 x
  // 16 + 1 = 65.
  if (c >= 'A' && c <= 'Z') return c - 55;
  if (c >= 'a' && c <= 'z') return c - 87;
  return 0;
}

}  // namespace

MkEnv::MkEnv(MkUsage usage, IMorkHeap* heap, MkFactory* factory, IMorkHeap* slotHeap)
    : MkObject(usage, heap, 0), mEnv_Factory(factory), mEnv_Heap(slotHeap) {
  // Such an environment stays without a class tag, and FromMkEnv answers nil for it.
  if (!slotHeap) return;
  void* block = MorkCheckedMalloc(sizeof(MkPool));
  mEnv_HandlePool = new (block) MkPool(MkUsage_kGlobal, nullptr, slotHeap);
  if (Good()) mNode_ClassTag = MkTag_kEnv;
}

MkEnv::~MkEnv() {
  if (IsOpenNode()) CloseEnv(this);
}

void MkEnv::DeleteObject() {
  // Read before the base call, because the members are gone once the object's memory has been
  // freed.
  IMorkHeap* owned = mEnv_OwnsHeap ? mEnv_Heap : nullptr;
  mEnv_OwnsHeap = 0;  // the heap outlives the environment's own memory
  MkObject::DeleteObject();
  delete owned;
}

void MkEnv::CloseNode(MkEnv* ev) {
  // A second close, or one that re-enters while the node is closing, stops here.
  if (mNode_AccessState != MkAccess_kOpen) return;
  MarkClosing();
  CloseEnv(ev);
  MarkShut();
}

void MkEnv::CloseEnv(MkEnv* ev) {
  mEnv_OwnInterface = nullptr;
  mEnv_ErrorHook = nullptr;
  MkPool* pool = mEnv_HandlePool;
  // Cleared first, so code that runs during the teardown finds no pool instead of a half-closed
  // one.
  mEnv_HandlePool = nullptr;
  if (pool) {
    pool->CutStrongRef(ev);
    if (pool->IsOpenNode()) pool->CloseNode(ev);
    // The pool was placed in memory from MorkCheckedMalloc, so it needs an explicit destructor
    // call and MorkFree, not delete.
    pool->~MkPool();
    MorkFree(pool);
  }
  CloseObject(ev);
}

void MkEnv::NewError(const char* text) {
  // The count has 16 bits: after 65535 this step gives 0, which Good() would take for no error.
  ++mEnv_ErrorCount;
  if (mEnv_ErrorCount == 0) mEnv_ErrorCount = MkMaxCount16;  // saturate: an error stays pending
  mEnv_ErrorCode = kMkResult_Failure;
  // Called last, so a hook that looks at the environment already sees the new count and code.
  if (mEnv_ErrorHook) mEnv_ErrorHook->OnErrorString(this, text);
}

void MkEnv::NewWarning(const char* text) {
  if (mEnv_WarningCount < MkMaxCount16) ++mEnv_WarningCount;
  if (mEnv_ErrorHook) mEnv_ErrorHook->OnWarningString(this, text);
}

// Also resets the abort flag, which the auto-clear in FromMkEnv leaves as it is.
void MkEnv::ClearMkErrorsAndWarnings() {
  mEnv_ErrorCount = 0;
  mEnv_WarningCount = 0;
  mEnv_ErrorCode = 0;
  mEnv_AbortFlag = 0;
}

uint32_t MkEnv::TokenAsHex(char* buffer, uint32_t token) {
  static const char kDigits[] = "0123456789ABCDEF";
  // Eight digits hold the largest 32-bit token, so the caller's buffer needs up to 9 bytes. The
  // digits come out lowest first: 0x1A3 is gathered as "3A1" and then turned round.
  char reversed[8];
  uint32_t count = 0;
  do {
    reversed[count++] = kDigits[token & 0xF];
    token >>= 4;
  } while (token);
  for (uint32_t i = 0; i < count; ++i) buffer[i] = reversed[count - 1 - i];
  buffer[count] = 0;
  return count;
}

// Id 0x2F gives "2F:a" with scope 0x61 and "2F:^80" with scope 0x80. The longest result is 8 + 1 +
// 1 + 8 characters and a NUL, 19 bytes.
uint32_t MkEnv::OidAsHex(char* buffer, const MkOid& oid) {
  uint32_t length = TokenAsHex(buffer, oid.mOid_Id);
  buffer[length++] = ':';
  if (oid.mOid_Scope < 0x80 && IsNameStart(oid.mOid_Scope)) {
    buffer[length++] = char(oid.mOid_Scope);
    buffer[length] = 0;
  } else {
    buffer[length++] = '^';
    length += TokenAsHex(buffer + length, oid.mOid_Scope);
  }
  return length;
}

uint8_t MkEnv::HexToByte(int first, int second) {
  return static_cast<uint8_t>((HexDigitValue(first) * 16 + HexDigitValue(second)) & 0xFF);
}

// Copies what fits and reports the rest: "abcdef" into a buffer of size 4 gives a fill of 4 and a
// more of 2. No NUL is written, and null text counts as empty.
void MkEnv::StringToYarn(const char* text, MkYarn* yarn) {
  if (!yarn) {
    NilPointerError();
    return;
  }
  const uint32_t length = text ? uint32_t(std::strlen(text)) : 0;
  uint32_t copied = 0;
  if (yarn->mYarn_Buf) {
    copied = length < yarn->mYarn_Size ? length : yarn->mYarn_Size;
    if (copied) std::memcpy(yarn->mYarn_Buf, text, copied);
  }
  yarn->mYarn_More = length > yarn->mYarn_Size ? length - yarn->mYarn_Size : 0;
  yarn->mYarn_Fill = copied;
  yarn->mYarn_Form = 0;
}

// The result must go back through FreeString with the same heap. Null text is an error here, not
// an empty string.
char* MkEnv::CopyString(IMorkHeap* heap, const char* text) {
  if (!heap || !text) {
    NilPointerError();
    return nullptr;
  }
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(MkHeapAlloc(this, heap, size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}

void MkEnv::FreeString(IMorkHeap* heap, char* text) {
  if (!heap) {
    NilPointerError();
    return;
  }
  if (text) heap->Free(this, text);
}

MkResult MkEnv::QueryInterface(const MkIid& iid, void** out) {
  if (!out) return kMkResult_NilOut;
  if (MorkTableQueryInterface(this, iid, out, kEnvInterfaces) == 0) return 0;
  return MkObject::QueryInterface(iid, out);
}

// Does not go through FromMkEnv, so reading the count leaves it intact even with auto-clear on.
MkResult MkEnv::GetErrorCount(uint32_t* outCount, bool* outShouldAbort) {
  if (outCount) *outCount = mEnv_ErrorCount;
  if (outShouldAbort) *outShouldAbort = mEnv_AbortFlag != 0;
  return 0;
}

MkResult MkEnv::GetWarningCount(uint32_t* outCount, bool* outShouldAbort) {
  if (outCount) *outCount = mEnv_WarningCount;
  if (outShouldAbort) *outShouldAbort = mEnv_AbortFlag != 0;
  return 0;
}

MkResult MkEnv::GetVerbose(bool* outVerbose) {
  if (!outVerbose) return kMkResult_NilOut;
  *outVerbose = mEnv_Verbose != 0;
  return 0;
}

MkResult MkEnv::SetVerbose(bool verbose) {
  mEnv_Verbose = verbose;
  return 0;
}

MkResult MkEnv::GetSpareFlag(uint8_t* outFlag) {
  if (!outFlag) return kMkResult_NilOut;
  *outFlag = mEnv_SpareFlag;
  return 0;
}

MkResult MkEnv::SetSpareFlag(uint8_t flag) {
  mEnv_SpareFlag = flag;
  return 0;
}

MkResult MkEnv::GetAutoClear(bool* outAutoClear) {
  if (!outAutoClear) return kMkResult_NilOut;
  *outAutoClear = mEnv_AutoClear == MkMutable_kMutable;
  return 0;
}

MkResult MkEnv::SetAutoClear(bool autoClear) {
  mEnv_AutoClear = autoClear ? MkMutable_kMutable : MkMutable_kImmutable;
  return 0;
}

// The caller gets a reference of its own to release, although the environment holds none.
MkResult MkEnv::GetErrorHook(IMorkErrorHook** acqHook) {
  if (!acqHook) return kMkResult_NilOut;
  *acqHook = mEnv_ErrorHook;
  if (mEnv_ErrorHook) mEnv_ErrorHook->AddRef();
  return 0;
}

// Since no reference is taken, the hook must stay alive until it is replaced or the environment
// closes.
MkResult MkEnv::SetErrorHook(IMorkErrorHook* hook) {
  mEnv_ErrorHook = hook;
  return 0;
}

MkResult MkEnv::GetHeap(IMorkHeap** outHeap) {
  if (!outHeap) return kMkResult_NilOut;
  *outHeap = mEnv_Heap;
  return 0;
}

MkResult MkEnv::SetHeap(IMorkHeap* heap) {
  SlotHeap(heap, this, &mEnv_Heap);
  return 0;
}

MkResult MkEnv::ClearErrors() {
  mEnv_ErrorCount = 0;
  mEnv_ErrorCode = 0;
  mEnv_AbortFlag = 0;
  return 0;
}

MkResult MkEnv::ClearWarnings() {
  mEnv_WarningCount = 0;
  return 0;
}

MkResult MkEnv::ClearErrorsAndWarnings() {
  ClearMkErrorsAndWarnings();
  return 0;
}
