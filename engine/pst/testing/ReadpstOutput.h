// Test support: the text readpst writes of a message, with what it makes anew on every run masked:
// its MIME boundaries carry a random number ("--=_iamunique-<number>").
#pragma once

#include <string>

namespace readpst_output {

inline std::string WithBoundariesMasked(std::string text) {
  for (size_t at = 0; (at = text.find("iamunique-", at)) != std::string::npos;) {
    at += 10;
    const size_t end = text.find_first_not_of("0123456789", at);
    text.replace(at, end - at, "N");
  }
  return text;
}

}  // namespace readpst_output
