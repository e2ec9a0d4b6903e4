// The IX4 header arithmetic and KesIx4InfoFile.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "index/ix4_node.h"
#include "kesdb32.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace kes {
namespace {

using testing::FaultEnv;
using testing::Op;
using testing::ScopedEnv;

TEST(Ix4FormatTest, MaxKeysPerNode) {
  struct Case {
    uint32_t node_size;
    uint32_t key_length;
    uint32_t want;
  };
  // The rows agree with (node_size - 8) / (key_length + 8), rounded down and capped at 255: 1536
  // and 24 give 1528 / 32 = 47, while 2048 and 196 give exactly 2040 / 204 = 10. The 4-byte node
  // has to give 0 and not a wrapped unsigned value.
  const Case kCases[] = {
      {512, 196, 2}, {2560, 1, 255},  // 283 computed, 255 stored
      {512, 1, 56},  {1024, 10, 56}, {2048, 196, 10}, {1536, 24, 47}, {4, 1, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(MaxKeysPerNode(c.node_size, c.key_length), c.want)
        << c.node_size << "/" << c.key_length;
  }
  for (uint32_t n : {512u, 1024u, 1536u, 2048u, 2560u}) EXPECT_TRUE(IsValidNodeSize(n));
  // 3072 is a multiple of 512 like the accepted sizes, but lies above the largest one, 2560.
  for (uint32_t n : {0u, 511u, 513u, 3072u, 256u}) EXPECT_FALSE(IsValidNodeSize(n));
}

class Ix4InfoFileTest : public testing::TempDirTest {};

TEST_F(Ix4InfoFileTest, ReturnsTheFirst44HeaderBytes) {
  std::vector<uint8_t> header(IX4_HEADER_SIZE + 512, 0);
  Ix4Header h;
  std::memset(&h, 0, sizeof h);
  h.signature = IX4_SIGNATURE;
  h.nodeSize = 512;
  h.rootNode = 3;
  h.keyCount = 77;
  h.nextNode = 4;
  h.keyLength = 18;
  h.maxKeysPerNode = MaxKeysPerNode(512, 18);
  h.keyFlags = KEYTYPE_TYPED | KEYFLAG_RECNO_ORDER;
  h.keyComponentCount = 2;  // past the information block
  std::memcpy(header.data(), &h, sizeof h);
  testing::WriteWholeFile(File("a.ix4"), header);

  FaultEnv env;
  ScopedEnv scoped(&env);
  // The four 0xAB bytes past the block show whether the call writes more than IX4_INFO_SIZE bytes.
  std::vector<uint8_t> info(IX4_INFO_SIZE + 4, 0xAB);
  ASSERT_EQ(KesIx4InfoFile(File("a.ix4").c_str(), KES_OPEN_SHARED_READ, info.data(), nullptr), 0u);
  EXPECT_EQ(std::memcmp(info.data(), header.data(), IX4_INFO_SIZE), 0);
  // Bytes 40..43 are keyFlags in little-endian order, KEYTYPE_TYPED (9) with KEYFLAG_RECNO_ORDER
  // (0x10000). The component count follows at byte 44, so an overlong copy would put 02 in place
  // of the first AB.
  EXPECT_EQ(testing::ToHex({info.begin() + 40, info.end()}),
            testing::ToHex(testing::Hex("09 00 01 00 AB AB AB AB")));
  EXPECT_EQ(env.Calls(Op::kOpen), env.Calls(Op::kClose));  // nothing left open
}

TEST_F(Ix4InfoFileTest, AnyFileIsDescribedShortOnesAreNot) {
  // Not an index: its first 44 bytes come back with 0.
  std::vector<uint8_t> text(60);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>('a' + i % 26);
  testing::WriteWholeFile(File("text"), text);
  std::vector<uint8_t> info(IX4_INFO_SIZE);
  ASSERT_EQ(KesIx4InfoFile(File("text").c_str(), KES_OPEN_SHARED_READ, info.data(), nullptr), 0u);
  EXPECT_EQ(info, std::vector<uint8_t>(text.begin(), text.begin() + IX4_INFO_SIZE));

  FaultEnv env;
  ScopedEnv scoped(&env);
  // One byte less than the information block.
  testing::WriteWholeFile(File("short"), std::vector<uint8_t>(43, 1));
  EXPECT_EQ(KesIx4InfoFile(File("short").c_str(), KES_OPEN_SHARED_READ, info.data(), nullptr),
            KES_ERROR_HANDLE_EOF);
  EXPECT_EQ(KesIx4InfoFile(File("missing").c_str(), KES_OPEN_SHARED_READ, info.data(), nullptr),
            KES_ERROR_FILE_NOT_FOUND);
  // The code injected into the read has to reach the caller unchanged.
  env.FailAt(Op::kRead, 1, 5);
  EXPECT_EQ(KesIx4InfoFile(File("text").c_str(), KES_OPEN_SHARED_READ, info.data(), nullptr), 5u);
  // The opens are "short", "missing" and "text"; the failed open of "missing" leaves nothing to
  // close.
  EXPECT_EQ(env.Calls(Op::kOpen), 3u);
  EXPECT_EQ(env.Calls(Op::kClose), 2u);  // every opened file closed again
  // Path and output buffer are both required, unlike the last argument, which is null in the
  // successful calls too.
  EXPECT_EQ(KesIx4InfoFile(nullptr, 0, info.data(), nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4InfoFile(File("text").c_str(), 0, nullptr, nullptr), DBE_NULL_POINTER);
}

}  // namespace
}  // namespace kes
