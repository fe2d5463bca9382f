// Test support: the GoogleTest assertion that a PST file follows the published format, as the
// independent checker of PstChecker.h finds it. Use as
//   EXPECT_TRUE(pst_testing::FollowsPstFormat(path));
// A failure lists every fault the checker found.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pst/testing/PstChecker.h"

namespace pst_testing {

inline ::testing::AssertionResult FollowsPstFormat(const std::string& path) {
  const std::vector<std::string> faults = CheckPstFile(path);
  if (faults.empty()) return ::testing::AssertionSuccess();
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << path << " breaks the PST format:";
  for (const std::string& fault : faults) failure << "\n  " << fault;
  return failure;
}

}  // namespace pst_testing
