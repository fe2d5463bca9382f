// The readers of outside input, fed with their fuzzing seeds cut short at every byte and damaged
// at every byte (the seeds themselves are replayed by the fuzz targets' corpus tests): an ".emlx" file of a partially
// downloaded message, property lists in both encodings, and a message index (at every byte of its
// header and schema page, further on at every few bytes: each run opens a whole store). They must
// come back normally (no crash, no sanitizer report, no exception) whatever the bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/CommonLib/testing/DiagnosticCapture.h"
#include "Common/CommonLib/testing/GMimeEnvironment.h"
#include "engine/applemail/testing/AppleMailFuzzing.h"

namespace ZentrelMIMEEngineCommon::applemail {
namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = APPLEMAIL_FUZZ_CORPUS_DIR;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using Reader = void (*)(const uint8_t*, size_t);

void Feed(Reader reader, const std::string& bytes) {
  reader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Every prefix of the seed, and the seed with each byte in turn inverted; past `dense` bytes only
// every `step`-th.
void Sweep(Reader reader, const std::string& seed, size_t dense = SIZE_MAX, size_t step = 1) {
  for (size_t cut = 0; cut <= seed.size(); cut += cut < dense ? 1 : step) Feed(reader, seed.substr(0, cut));
  for (size_t at = 0; at < seed.size(); at += at < dense ? 1 : step) {
    std::string damaged = seed;
    damaged[at] = static_cast<char>(damaged[at] ^ 0xFF);
    Feed(reader, damaged);
  }
}

TEST(AppleMailCorruptionTest, EmlxCutAndDamagedAtEveryByte) {
  DiagnosticCapture quiet;
  Sweep(FuzzEmlxFile, ReadFile(kCorpus / "emlx/partial.emlx"));
}

TEST(AppleMailCorruptionTest, PropertyListsCutAndDamagedAtEveryByte) {
  for (const char* name : {"accounts.bin.plist", "accounts.xml.plist", "backuptoc.bin.plist", "info.bin.plist"}) {
    Sweep(FuzzPropertyList, ReadFile(kCorpus / "property_list" / name));
  }
}

TEST(AppleMailCorruptionTest, EnvelopeIndexCutAndDamaged) {
  DiagnosticCapture quiet;
  Sweep(FuzzEnvelopeIndex, ReadFile(kCorpus / "envelope_index/accounts-and-local.sqlite"), 512, 11);
}

}  // namespace
}  // namespace ZentrelMIMEEngineCommon::applemail
