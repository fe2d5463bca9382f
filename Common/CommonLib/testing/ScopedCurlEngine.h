// Test support: installs a fresh process-wide CurlMultiW for the lifetime of the object, and on
// destruction uninstalls it and waits for its transfer thread.
#pragma once

#include <boost/make_shared.hpp>

#include "Common/CommonLib/CurlMultiW.h"

class ScopedCurlEngine {
 public:
  ScopedCurlEngine() : engine_(boost::make_shared<CurlMultiW>()) { CurlMultiW::SetInstance(engine_); }
  ~ScopedCurlEngine() {
    CurlMultiW::SetInstance(nullptr);
    engine_.reset();
  }
  ScopedCurlEngine(const ScopedCurlEngine&) = delete;
  ScopedCurlEngine& operator=(const ScopedCurlEngine&) = delete;

  CurlMultiW& Engine() { return *engine_; }

 private:
  boost::shared_ptr<CurlMultiW> engine_;
};
