// Test support: a progress presenter that keeps the messages and file paths posted to it, and a
// cancel flag that the test (or a hook running inside the operation) sets.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "Common/CommonLib/IProgressPresenter.h"

class RecordingProgress : public ZentrelCommon::ICancelableProgressPresenter {
 public:
  void SetCurrentTotal(int64_t total) override { currentTotal = total; }
  void SetOverallTotal(int64_t total) override { overallTotal = total; }
  void Advance(int64_t units) override { advanced += units; }
  void SetCurrentName(const std::wstring& name) override { currentName = name; }
  void SetOverallFoldersLabel(const std::wstring& label) override { foldersLabel = label; }
  void PostMessage(const std::wstring& message) override { messages.push_back(message); }
  void PostFilePath(const std::wstring& path) override { filePaths.push_back(path); }

  bool IsCancelled() override {
    ++cancelChecks;
    return cancelled;
  }
  void Cancel() override { cancelled = true; }

  int64_t currentTotal = 0;
  int64_t overallTotal = 0;
  int64_t advanced = 0;
  std::wstring currentName;
  std::wstring foldersLabel;
  std::vector<std::wstring> messages;
  std::vector<std::wstring> filePaths;
  std::atomic<bool> cancelled{false};
  std::atomic<int> cancelChecks{0};
};
