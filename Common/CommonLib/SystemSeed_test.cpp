// The seed sequence over the system's entropy and the UUID generator it seeds.
#include "Common/CommonLib/SystemSeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/random/mersenne_twister.hpp>
#include <cstdint>

namespace {

TEST(SystemSeedTest, EveryWordOfTheStateIsFilled) {
  // Two sequences over 624 words, each started from a marker: a word left unfilled keeps it in
  // both, and the system gives the two different words.
  std::array<uint32_t, 624> first;
  std::array<uint32_t, 624> second;
  first.fill(0xA5A5A5A5u);
  second.fill(0xA5A5A5A5u);
  Utilities::SystemSeedSequence sequence;
  sequence.generate(first.begin(), first.end());
  sequence.generate(second.begin(), second.end());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i], second[i]) << "word " << i;
}

TEST(SystemSeedTest, GeneratorsOfTheSameProcessGiveDifferentVersionFourIds) {
  Utilities::SystemSeededUuidGenerator<boost::random::mt19937> one;
  Utilities::SystemSeededUuidGenerator<boost::random::mt19937> two;
  const boost::uuids::uuid a = one.generate();
  const boost::uuids::uuid b = two.generate();
  EXPECT_NE(a, b);
  EXPECT_NE(a, one.generate());
  EXPECT_EQ(a.version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(a.variant(), boost::uuids::uuid::variant_rfc_4122);
}

}  // namespace
