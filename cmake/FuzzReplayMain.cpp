// Runs a fuzz target's entry point over saved inputs, so that the normal test build (any compiler,
// no libFuzzer) checks the seed corpus and every input that once failed.
//
// Usage: <target> PATH...   Each PATH is a file or a folder; folders are walked recursively in name
// order, and names beginning with "." are skipped. Fails when no input was found; a crash or a
// sanitizer report ends the process as it would under libFuzzer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool Hidden(const fs::path& path) { return path.filename().string().starts_with("."); }

void CollectInputs(const fs::path& path, std::vector<fs::path>& inputs) {
  if (!fs::is_directory(path)) {
    inputs.push_back(path);
    return;
  }
  std::vector<fs::path> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (Hidden(it->path())) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) found.push_back(it->path());
  }
  if (error) {
    std::fprintf(stderr, "cannot list %s: %s\n", path.c_str(), error.message().c_str());
    std::exit(2);
  }
  std::sort(found.begin(), found.end());
  inputs.insert(inputs.end(), found.begin(), found.end());
}

// An exactly sized heap copy, so that a read past the end is caught by AddressSanitizer.
bool ReadInput(const fs::path& path, std::unique_ptr<uint8_t[]>& bytes, size_t& size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::vector<char> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size = content.size();
  bytes = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(bytes.get(), content.data(), size);  // an empty vector may have no data
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;  // libFuzzer flags have no meaning here
    if (!fs::exists(argv[i])) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
    CollectInputs(argv[i], inputs);
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 2;
  }

  for (const fs::path& input : inputs) {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
    if (!ReadInput(input, bytes, size)) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 2;
    }
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), size);
    LLVMFuzzerTestOneInput(bytes.get(), size);
  }
  std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
  return 0;
}
