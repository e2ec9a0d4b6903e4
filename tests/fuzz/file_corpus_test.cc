// Replays the corpora of the file fuzz targets (fuzz/corpus/data_file,
// memo_file, check_files, csv_import) through the bodies the libFuzzer
// targets run, so that every input that once mattered, the reproducers of
// the faults the fuzzers found among them, keeps passing in CI, also under
// the sanitizers.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "csv_fuzz_body.h"
#include "file_fuzz_bodies.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

fs::path CorpusDir(const char* target) {
  return fs::path(KES_SOURCE_DIR) / "fuzz" / "corpus" / target;
}

using Body = bool (*)(const uint8_t*, size_t, uint32_t*);

size_t Replay(const char* target, Body body) {
  size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(CorpusDir(target))) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    uint32_t unexpected = 0;
    EXPECT_TRUE(body(bytes.data(), bytes.size(), &unexpected))
        << entry.path() << ": broken promise " << unexpected;
    ++replayed;
  }
  return replayed;
}

struct Target {
  const char* name;
  Body body;
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class FileCorpusTest : public ::testing::TestWithParam<Target> {};

TEST_P(FileCorpusTest, Replays) {
  ASSERT_TRUE(fs::is_directory(CorpusDir(GetParam().name)));
  EXPECT_GT(Replay(GetParam().name, GetParam().body), 0u);
}

INSTANTIATE_TEST_SUITE_P(Targets, FileCorpusTest,
                         ::testing::Values(Target{"data_file", fuzz::FuzzDataFile},
                                           Target{"memo_file", fuzz::FuzzMemoFile},
                                           Target{"check_files", fuzz::FuzzCheckFiles},
                                           Target{"csv_import", fuzz::FuzzCsvImport}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kes
