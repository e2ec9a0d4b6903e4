// Replays the key fuzz targets' corpus (fuzz/corpus/key_parser and
// fuzz/corpus/key_builder) through the same bodies the libFuzzer targets
// run, so that every input that once mattered keeps passing in CI, also
// under the sanitizers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/key_fuzz_bodies.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

fs::path CorpusDir(const char* target) {
  return fs::path(KES_SOURCE_DIR) / "fuzz" / "corpus" / target;
}

size_t Replay(const char* target, bool (*body)(const uint8_t*, size_t)) {
  size_t replayed = 0;
  for (const auto& entry : fs::directory_iterator(CorpusDir(target))) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    EXPECT_TRUE(body(bytes.data(), bytes.size())) << entry.path();
    ++replayed;
  }
  return replayed;
}

TEST(FuzzCorpusTest, KeyParser) {
  ASSERT_TRUE(fs::is_directory(CorpusDir("key_parser")));
  EXPECT_GT(Replay("key_parser", fuzz::FuzzKeyParser), 0u);
}

TEST(FuzzCorpusTest, KeyBuilder) {
  ASSERT_TRUE(fs::is_directory(CorpusDir("key_builder")));
  EXPECT_GT(Replay("key_builder", fuzz::FuzzKeyBuilder), 0u);
}

}  // namespace
}  // namespace kes
