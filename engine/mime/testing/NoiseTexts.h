// Test support: reproducible texts of random length drawn from an alphabet, for feeding parsers
// input that is broken in every way the alphabet allows.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace ZentrelMIMEEngineCommon::testing {

inline std::vector<std::string> NoiseTexts(const std::string& alphabet, int count, size_t maxLength, unsigned seed) {
  std::minstd_rand random(seed);
  std::vector<std::string> texts(count);
  for (std::string& text : texts) {
    const size_t length = random() % (maxLength + 1);
    for (size_t i = 0; i < length; ++i) text += alphabet[random() % alphabet.size()];
  }
  return texts;
}

}  // namespace ZentrelMIMEEngineCommon::testing
