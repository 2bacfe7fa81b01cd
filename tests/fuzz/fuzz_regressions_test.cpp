// Runs every input kept under fuzz/corpus/<target>/ and fuzz/regressions/<target>/ through its
// fuzz target. A crash, a sanitizer report or a broken contract ends the test binary; an input
// whose name starts with "reject-" must also be refused with an error, not taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace quillmar::fuzz {
namespace {

namespace fs = std::filesystem;

fs::path FuzzDir() { return QUILLMAR_FUZZ_DIR; }

std::vector<fs::path> Inputs(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder named after no target would be skipped silently: refuse it.
TEST(FuzzInputs, EveryFolderNamesATargetAndEveryTargetHasSeeds) {
  std::set<std::string> names;
  for (const auto& t : Targets()) names.insert(std::string(t.name));
  for (const char* kind : {"corpus", "regressions"}) {
    if (!fs::is_directory(FuzzDir() / kind)) continue;
    for (const auto& e : fs::directory_iterator(FuzzDir() / kind)) {
      EXPECT_TRUE(names.contains(e.path().filename().string())) << e.path();
    }
  }
  for (const auto& name : names) EXPECT_FALSE(Inputs(FuzzDir() / "corpus" / name).empty()) << name;
}

}  // namespace

// Names the target in test output rather than dumping its bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

namespace {

class FuzzRegressions : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzRegressions, KeptInputsRunCleanly) {
  const Target& t = GetParam();
  size_t count = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const auto& path : Inputs(FuzzDir() / kind / std::string(t.name))) {
      SCOPED_TRACE(path.string());
      const std::string data = ReadAll(path);
      const int taken = t.fn(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      if (path.filename().string().starts_with("reject-")) {
        EXPECT_EQ(taken, 1) << "the input was taken";
      }
      ++count;
    }
  }
  EXPECT_GT(count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(Targets()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar::fuzz
