// Test support: GMime is initialised once for the whole test program, before the first test, with
// the default parser options of the application's start-up (InitializeGMime).
// Include this header in every test file that uses GMime.
#pragma once

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include "Common/CommonLib/GMimeStartup.h"

class GMimeEnvironment : public testing::Environment {
 public:
  void SetUp() override { InitializeGMime(); }
  void TearDown() override { g_mime_shutdown(); }
};

inline testing::Environment* const kGMimeEnvironment = testing::AddGlobalTestEnvironment(new GMimeEnvironment);
