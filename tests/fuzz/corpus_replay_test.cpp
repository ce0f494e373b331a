// Every input of the fuzz corpus, the kept crash inputs among them, through
// every harness body in the ordinary test run: one test per input file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harnesses.h"
#include "layout_harness.h"

namespace {

namespace fs = std::filesystem;

// Every input, as "folder/name" below the corpus.
std::vector<std::string> CorpusFiles() {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(PELORIN_FUZZ_CORPUS)) {
    if (entry.is_regular_file()) {
      names.push_back(entry.path().lexically_relative(PELORIN_FUZZ_CORPUS).generic_string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint8_t> ReadInputFile(const std::string& name) {
  std::ifstream in(fs::path(PELORIN_FUZZ_CORPUS) / name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A test name of letters, digits and '_' only.
std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class CorpusReplay : public ::testing::TestWithParam<std::string> {
 protected:
  ~CorpusReplay() override {
    std::error_code ignored;
    fs::remove_all(zarnfs_fuzz::InputFolder(), ignored);
  }
};

TEST(CorpusReplayTest, EachHarnessHasItsCorpus) {
  for (const char* folder : {"store", "layouts"}) {
    EXPECT_FALSE(fs::is_empty(fs::path(PELORIN_FUZZ_CORPUS) / folder)) << folder;
  }
}

TEST_P(CorpusReplay, ReaderWalksTheInput) {
  const std::vector<uint8_t> input = ReadInputFile(GetParam());
  zarnfs_fuzz::ReadInput(input.data(), input.size());
}

TEST_P(CorpusReplay, ACommittedExtensionOpensAgain) {
  const std::vector<uint8_t> input = ReadInputFile(GetParam());
  EXPECT_TRUE(zarnfs_fuzz::ExtendInput(input.data(), input.size()));
}

// A broken promise of a layout reader traps, which ends the test.
TEST_P(CorpusReplay, LayoutReadersStayInsideTheInput) {
  const std::vector<uint8_t> input = ReadInputFile(GetParam());
  layout_fuzz::ReadLayouts(input.data(), input.size());
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusReplay, ::testing::ValuesIn(CorpusFiles()), TestName);

}  // namespace
