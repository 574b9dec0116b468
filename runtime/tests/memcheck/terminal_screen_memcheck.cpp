// The terminal's screen tests and its fuzz target's inputs in one program built without the
// sanitizers, over a copy of libvterm built without them, for valgrind's memcheck: a second look
// beside the checked build's, which also sees a read of memory never written. The inputs are the
// files of the folders named after the test options.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> input_folders;

TEST(TerminalScreenFuzzInputs, EveryInputRunsThroughTheScreen) {
  ASSERT_FALSE(input_folders.empty()) << "no folder of inputs was named";
  for (const std::filesystem::path& folder : input_folders) {
    std::vector<std::filesystem::path> inputs;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    }
    std::sort(inputs.begin(), inputs.end());
    EXPECT_FALSE(inputs.empty()) << folder << " holds no inputs";
    for (const std::filesystem::path& input : inputs) {
      SCOPED_TRACE(input.string());
      std::ifstream file(input, std::ios::binary);
      ASSERT_TRUE(file) << "cannot be read";
      const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) input_folders.emplace_back(argv[i]);
  return RUN_ALL_TESTS();
}
