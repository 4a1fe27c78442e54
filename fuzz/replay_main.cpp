// Replays fuzz inputs through the fuzz target without libFuzzer, so every
// build checks the seed corpus and the inputs that once found a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// A folder's inputs in name order; notes about them are not inputs.
std::vector<fs::path> inputs_in(const fs::path &path) {
  if (!fs::is_directory(path))
    return {path};
  std::vector<fs::path> inputs;
  for (const fs::directory_entry &entry : fs::directory_iterator(path)) {
    if (entry.is_regular_file() && entry.path().filename().string().rfind("README", 0) != 0)
      inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

}  // namespace

int main(int argc, char **argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const fs::path &input : inputs_in(argv[i])) {
      std::ifstream in(input, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", input.c_str());
        return 1;
      }
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // A violation aborts inside the call; say which input it was first.
      std::fprintf(stderr, "%s\n", input.c_str());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  // Nothing replayed means the folders moved: that must not pass as a success.
  return replayed == 0 ? 1 : 0;
}
