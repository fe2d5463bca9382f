/*
 * A thread-local pointer decides, for each log or progress call, whether it runs at once or is
 * stored as a closure. The constructor sets the pointer, the destructor clears it, and the
 * forwarding methods reach it through CallInOrder. Stored closures take effect only when whoever
 * took them runs them, on the thread that runs them.
 */
#include "engine/pst/HeldCalls.h"

#include <cassert>
#include <utility>

namespace ZentrelMIMEEngineCommon {

namespace {

// The calling thread's HeldCalls; null where calls go straight through.
thread_local HeldCalls* tHeldCalls = nullptr;

}  // namespace

HeldCalls::HeldCalls() {
  // A second instance on this thread would take over the pointer, and its destructor would clear
  // it, ending the first one's holding too early.
  assert(tHeldCalls == nullptr);
  tHeldCalls = this;
}

HeldCalls::~HeldCalls() { tHeldCalls = nullptr; }

std::vector<std::function<void()>> HeldCalls::Take() {
  std::vector<std::function<void()>> calls;
  // The swap leaves calls_ empty, so the next Take returns only later calls.
  calls.swap(calls_);
  return calls;
}

void HeldCalls::CallInOrder(std::function<void()> call) {
  if (tHeldCalls != nullptr) {
    // No lock is needed: the pointer is thread-local, so only the owning thread appends here.
    tHeldCalls->calls_.push_back(std::move(call));
  } else {
    call();
  }
}

bool HeldCalls::Holding() { return tHeldCalls != nullptr; }

bool OrderedLogger::Log(const std::wstring& message, bool toMemory, bool toFile) {
  if (!HeldCalls::Holding()) return logger_->Log(message, toMemory, toFile);
  // The closure owns copies of the logger pointer and the text, so it may run after this wrapper
  // and the caller's string are gone. The logger's own answer comes too late for the caller and is
  // dropped.
  HeldCalls::CallInOrder([logger = logger_, message, toMemory, toFile] { logger->Log(message, toMemory, toFile); });
  return true;
}

void OrderedPresenter::SetCurrentTotal(int64_t total) {
  HeldCalls::CallInOrder([p = presenter_, total] { p->SetCurrentTotal(total); });
}

void OrderedPresenter::SetOverallTotal(int64_t total) {
  HeldCalls::CallInOrder([p = presenter_, total] { p->SetOverallTotal(total); });
}

void OrderedPresenter::Advance(int64_t units) {
  HeldCalls::CallInOrder([p = presenter_, units] { p->Advance(units); });
}

void OrderedPresenter::SetCurrentName(const std::wstring& name) {
  HeldCalls::CallInOrder([p = presenter_, name] { p->SetCurrentName(name); });
}

void OrderedPresenter::SetOverallFoldersLabel(const std::wstring& label) {
  HeldCalls::CallInOrder([p = presenter_, label] { p->SetOverallFoldersLabel(label); });
}

void OrderedPresenter::PostMessage(const std::wstring& message) {
  HeldCalls::CallInOrder([p = presenter_, message] { p->PostMessage(message); });
}

void OrderedPresenter::PostFilePath(const std::wstring& path) {
  HeldCalls::CallInOrder([p = presenter_, path] { p->PostFilePath(path); });
}

}  // namespace ZentrelMIMEEngineCommon
