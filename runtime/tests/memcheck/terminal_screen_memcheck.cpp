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
extern std::string* fuzz_terminal_screen_record;

namespace {

// This program is built by another compiler than the fuzzer's, and must run the operations the
// fuzzer found: each of these inputs is read as the fuzzer reads it, the reads of one phrase
// from left to right.
TEST(TerminalScreenFuzzInputs, AnInputIsReadAsTheFuzzerReadsIt) {
  struct Case {
    std::string input;
    std::string record;
  };
  const Case cases[] = {
      // phrases of two numbers, and of a number and a final
      {std::string("\xa0") + "\x0b\x03\x07" "\x18\x02\x05" "\x25\x04\x01" "\x26\x09\x02" "\x27\x08\x03"
           "\x19\x06\x02" "\x0c\x01\x04",
       "write \n"
       "write \n"
       "write \\x1b[3;7s\\x1b[2;5H\\x1b[4K\\x1b[9S\\x1b[8L\\x1b[6C\\x1b[1;4r\n"
       "size 1x1\n"
       "size 24x80\n"
       "write \\x1b8\\x1bH\\x09z\n"},
      // writes cut by a generator, and a resize of its rows and columns
      {"\x17" "ab", "write ab\nsize 13x10\n"},
  };
  for (const Case& c : cases) {
    std::string record;
    fuzz_terminal_screen_record = &record;
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size());
    fuzz_terminal_screen_record = nullptr;
    EXPECT_EQ(record, c.record);
  }
}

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
