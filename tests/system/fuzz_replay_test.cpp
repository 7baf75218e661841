// Replays every seed and every kept crash input of the fuzz harnesses through the same entry
// functions, in the normal build: a fault that was fixed must stay fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/harnesses.h"
#include "tests/support/case_name.h"

namespace qxsystest {
namespace {

using qxtestsupport::PrintTo;  // gtest prints each case row as its name

struct Harness {
  const char* name;
  int (*entry)(const std::uint8_t*, std::size_t);
};

class FuzzReplay : public ::testing::TestWithParam<Harness> {};

TEST_P(FuzzReplay, EveryKeptInputRunsClean) {
  const std::filesystem::path root = QX_FUZZ_DIR;
  std::size_t inputs = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const auto dir = root / kind / GetParam().name;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
      if (!f.is_regular_file() || f.path().filename().string().starts_with(".")) continue;
      std::ifstream in(f.path(), std::ios::binary);
      const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
      SCOPED_TRACE(f.path().string());
      EXPECT_EQ(GetParam().entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                0);
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u) << "no seed inputs found under " << root;
}

INSTANTIATE_TEST_SUITE_P(Harnesses, FuzzReplay,
                         ::testing::Values(Harness{"frame_decoder", qxfuzz::frameDecoder},
                                           Harness{"dialect", qxfuzz::dialect},
                                           Harness{"login", qxfuzz::login}),
                         qxtestsupport::CaseName());

}  // namespace
}  // namespace qxsystest
