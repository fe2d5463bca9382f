// A seed sequence over the operating system's entropy that fills a generator's whole state in one
// read: the sequence a generator is seeded with by default asks the system once per word (624
// calls for a Mersenne twister).
#pragma once

#include <algorithm>
#include <boost/uuid/detail/random_provider.hpp>
#include <boost/uuid/random_generator.hpp>
#include <cstdint>
#include <iterator>
#include <vector>

namespace Utilities {

struct SystemSeedSequence {
  // The words from `first` to `last`, each of 32 bits. Throws boost::uuids::entropy_error when
  // the system gives no entropy.
  template <class Iterator>
  void generate(Iterator first, Iterator last) {
    std::vector<uint32_t> words(static_cast<size_t>(std::distance(first, last)));
    if (words.empty()) return;
    boost::uuids::detail::random_provider().get_random_bytes(words.data(), words.size() * sizeof(uint32_t));
    std::copy(words.begin(), words.end(), first);
  }
};

// A UUID generator of its own engine seeded by SystemSeedSequence. Neither copied nor moved: the
// generator refers to the engine beside it.
template <class Engine>
struct SystemSeededUuidGenerator {
  SystemSeededUuidGenerator() : engine(Seeded()), generate(engine) {}
  SystemSeededUuidGenerator(const SystemSeededUuidGenerator&) = delete;
  SystemSeededUuidGenerator& operator=(const SystemSeededUuidGenerator&) = delete;

  Engine engine;
  boost::uuids::basic_random_generator<Engine> generate;

 private:
  static Engine Seeded() {
    SystemSeedSequence sequence;
    return Engine(sequence);
  }
};

}  // namespace Utilities
