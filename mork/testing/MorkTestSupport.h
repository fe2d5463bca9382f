// Helpers for the engine's tests: an environment that records every error and warning text, and
// heaps that count or fail their allocations.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mork/MkEnv.h"
#include "mork/MkHeap.h"

namespace mork_testing {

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
