// Test support: a presenter that holds the export on its thread at one of its calls until it is
// let go or cancelled (or two minutes have passed), so that the window can be looked at with an
// export under way. Every call is passed on to the presenter it wraps.
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "Common/CommonLib/IProgressPresenter.h"

class HoldingPresenter : public ZentrelCommon::ICancelableProgressPresenter {
 public:
  // Where the export is held: after the `at`-th item is written (Advance), or as the `at`-th item
  // begins, before it is written (PostMessage).
  enum Point { kAdvance, kMessage };

  HoldingPresenter(boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter,
                   boost::shared_ptr<ZentrelCommon::ICancelable> cancelable, Point point, int at,
                   std::atomic<bool>& held, std::atomic<bool>& letGo)
      : presenter_(std::move(presenter)),
        cancelable_(std::move(cancelable)),
        point_(point),
        at_(at),
        held_(held),
        letGo_(letGo) {}

  void SetCurrentTotal(int64_t total) override { presenter_->SetCurrentTotal(total); }
  void SetOverallTotal(int64_t total) override { presenter_->SetOverallTotal(total); }
  void Advance(int64_t units) override {
    presenter_->Advance(units);
    if (point_ == kAdvance && ++calls_ == at_) Hold();
  }
  void SetCurrentName(const std::wstring& name) override { presenter_->SetCurrentName(name); }
  void SetOverallFoldersLabel(const std::wstring& label) override { presenter_->SetOverallFoldersLabel(label); }
  void PostMessage(const std::wstring& message) override {
    presenter_->PostMessage(message);
    if (point_ == kMessage && ++calls_ == at_) Hold();
  }
  void PostFilePath(const std::wstring& path) override { presenter_->PostFilePath(path); }
  bool IsCancelled() override { return cancelable_->IsCancelled(); }
  void Cancel() override { cancelable_->Cancel(); }

 private:
  void Hold() {
    held_ = true;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!letGo_ && !cancelable_->IsCancelled() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  boost::shared_ptr<ZentrelCommon::IProgressPresenter> presenter_;
  boost::shared_ptr<ZentrelCommon::ICancelable> cancelable_;
  const Point point_;
  const int at_;
  int calls_ = 0;
  std::atomic<bool>& held_;
  std::atomic<bool>& letGo_;
};
