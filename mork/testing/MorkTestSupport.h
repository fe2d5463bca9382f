// Helpers for the engine's tests: an environment that records every error and warning text, and
// heaps that count or fail their allocations.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mork/MkEnv.h"
#include "mork/MkHeap.h"
#include "mork/MorkDB.h"

namespace mork_testing {

// The Mork file a test wrote at `path`, opened as a database (throws as MorkDB does, also when
// the file cannot be opened).
inline TBMork::MorkDB OpenMorkFile(const std::string& path) {
  return TBMork::MorkDB(std::fopen(path.c_str(), "rb"), path);
}

class RecordingHook : public IMorkErrorHook {
 public:
  MkResult QueryInterface(const MkIid&, void** out) override {
    *out = nullptr;
    return kMkResult_NoInterface;
  }
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MkResult OnErrorString(IMorkEnv*, const char* text) override {
    errors.emplace_back(text);
    return 0;
  }
  MkResult OnWarningString(IMorkEnv*, const char* text) override {
    warnings.emplace_back(text);
    return 0;
  }
  bool HasError(const std::string& text) const {
    for (const auto& e : errors) {
      if (e == text) return true;
    }
    return false;
  }
  bool HasWarning(const std::string& text) const {
    for (const auto& w : warnings) {
      if (w == text) return true;
    }
    return false;
  }

  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

// A malloc heap that records the size of every request and can be told to fail.
class CountingHeap : public IMorkHeap {
 public:
  MkResult Alloc(IMorkEnv*, uint32_t size, void** outBlock) override {
    requests.push_back(size);
    if (failAfter == 0) {
      *outBlock = nullptr;
      return kMkResult_OutOfMemory;
    }
    if (failAfter > 0) --failAfter;
    *outBlock = std::malloc(size ? size : 1);
    ++live;
    return *outBlock ? 0 : kMkResult_OutOfMemory;
  }
  MkResult Free(IMorkEnv*, void* block) override {
    if (block) {
      --live;
      std::free(block);
    }
    return 0;
  }
  uint64_t GetUsedSize() override { return 0; }

  std::vector<uint32_t> requests;
  int64_t failAfter = -1;  // allocations still granted; -1 for no limit
  int64_t live = 0;        // blocks not given back
};

// An environment on a counting heap with a recording hook installed.
struct TestEnv {
  TestEnv() : env(MkUsage_kMember, nullptr, nullptr, &heap) { env.SetErrorHook(&hook); }
  ~TestEnv() { env.CloseNode(&env); }
  MkEnv* operator->() { return &env; }
  MkEnv* get() { return &env; }

  CountingHeap heap;
  RecordingHook hook;
  MkEnv env;
};

}  // namespace mork_testing

#include <stdio.h>  // fmemopen

#include <new>

#include "mork/MkBuilder.h"
#include "mork/MkFile.h"
#include "mork/MkStore.h"
#include "mork/MkTable.h"

namespace mork_testing {

// A frozen file over bytes in memory, which must outlive it; closing the file closes its stream.
inline MkStdioFile* MemoryFile(MkEnv* ev, IMorkHeap* heap, const std::string& bytes) {
  static char empty = 0;
  FILE* stream = ::fmemopen(bytes.empty() ? &empty : const_cast<char*>(bytes.data()), bytes.size(), "rb");
  void* block = MkNode::MakeNew(sizeof(MkStdioFile), heap, ev);
  MkStdioFile* file = new (block) MkStdioFile(ev, MkUsage_kHeap, heap, heap, stream, "memory", true);
  file->AddRef();
  file->mFile_IoOpen = 'O';
  return file;
}

// A read stream over bytes in memory, with a buffer of `bufferSize` bytes.
inline MkStream* MemoryStream(MkEnv* ev, IMorkHeap* heap, const std::string& bytes, uint32_t bufferSize = 512) {
  MkStdioFile* file = MemoryFile(ev, heap, bytes);
  void* block = MkNode::MakeNew(sizeof(MkStream), heap, ev);
  MkStream* stream = new (block) MkStream(ev, MkUsage_kHeap, heap, file, bufferSize, true);
  stream->AddRef();
  file->Release();  // the stream holds its own reference
  return stream;
}

// A store on the test environment's heap, as a factory would make it; it may dirty and assign ids
// of its own, as an opened store does. Destroying the fixture releases the store and checks that
// every block came back.
struct StoreFixture {
  StoreFixture() {
    void* block = MkNode::MakeNew(sizeof(MkStore), &env.heap, env.get());
    store = new (block) MkStore(env.get(), MkUsage_kHeap, &env.heap, reinterpret_cast<MkFactory*>(&env), &env.heap);
    store->AddRef();
    store->mStore_CanAutoAssignAtomIdentity = true;
    store->mStore_CanDirty = true;
  }
  ~StoreFixture() {
    if (store) store->Release();
  }
  MkEnv* ev() { return env.get(); }
  IMorkEnv* mev() { return env->AsMkEnv(); }
  // A yarn over a string's bytes.
  static MkYarn Yarn(std::string_view text) {
    MkYarn yarn;
    yarn.mYarn_Buf = const_cast<char*>(text.data());
    yarn.mYarn_Fill = yarn.mYarn_Size = uint32_t(text.size());
    return yarn;
  }
  static std::string Text(const MkYarn& yarn) {
    return yarn.mYarn_Buf ? std::string(static_cast<const char*>(yarn.mYarn_Buf), yarn.mYarn_Fill) : std::string();
  }
  // Parses Mork text into the store with its builder, as an open job does; false when the parse
  // ends broken. The store keeps everything read before a failure.
  bool Parse(const std::string& bytes) {
    text = bytes;
    MkStdioFile* file = MemoryFile(ev(), &env.heap, text);
    MkOpenPolicy policy;
    store->OpenStoreFile(ev(), true, file, &policy);
    file->Release();
    MkBuilder* builder = store->LazyGetBuilder(ev());
    bool done = false, broken = !builder;
    while (!done && !broken) builder->ParseMore(ev(), nullptr, &done, &broken);
    store->ForgetBuilder(ev());
    return !broken;
  }
  // The store's table {scope, id}, or nil.
  MkTable* Table(uint32_t scope, uint32_t id) {
    MkRowSpace* space = store->mStore_RowSpaces.GetRowSpace(ev(), scope);
    return space ? static_cast<MkTable*>(space->mRowSpace_Tables.GetBead(ev(), id)) : nullptr;
  }
  // The store's row {scope, id}, or nil.
  MkRow* Row(uint32_t scope, uint32_t id) {
    MkRowSpace* space = store->mStore_RowSpaces.GetRowSpace(ev(), scope);
    const MkOid oid{scope, id};
    return space ? space->mRowSpace_Rows.GetOid(ev(), &oid) : nullptr;
  }
  // The value of a row's column, read through its atom.
  std::string Value(const MkRow* row, uint32_t column) {
    MkYarn yarn;
    MkAtom::AliasYarn(row->GetCellAtom(ev(), column), &yarn);
    return Text(yarn);
  }

  TestEnv env;
  MkStore* store = nullptr;
  std::string text;  // the bytes being parsed
};

}  // namespace mork_testing
