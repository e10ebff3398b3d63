// Runs every file of the directories (or the files) given through the fuzz
// target once; a broken promise or a sanitizer report ends the run.
#include <cstdio>
#include <filesystem>
#include <vector>

#include "fuzz_target.h"
#include "platform/os/files.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    if (fs::is_directory(arg)) {
      for (const auto& entry : fs::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      }
    } else {
      inputs.push_back(arg);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 2;
  }
  for (const auto& input : inputs) {
    const auto bytes = velmar::platform::os::read_file_bytes(input);
    if (!bytes) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 2;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  }
  std::printf("%zu inputs\n", inputs.size());
  return 0;
}
