// Index file operations: the header creation writes, expression compaction,
// the checks of creation and opening, write-back of the first 512 bytes,
// close, copy and zap, and write-back failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "index/index_fixture.h"
#include "os/services.h"
#include "support/fault_env.h"

namespace kes::testing {
namespace {

// Shared base for the tests, holding one index block at a time. b() may be called only after Open
// has made the block. The path is a member so that the c_str() pointer handed to the block stays
// valid until the test ends.
class IndexFileTest : public TempDirTest {
 protected:
  void TearDown() override {
    // A handle of 0 means the block is closed already. The result is dropped because some tests
    // end with a file marked unfinished, whose close answers an error code.
    if (icb_ != nullptr && (*icb_)->handle != 0) (void)KesIx4CloseFile(icb_->get());
  }
  // Opens an index that must already have been created under the same name; nothing is created
  // here. A second call replaces the block, so the earlier one has to be closed first. The caller
  // checks the returned code.
  uint32_t Open(const IndexShape& shape, const std::string& name = "t.ix4") {
    path_ = File(name);
    icb_ = std::make_unique<Icb>(shape.node_size);
    return OpenStandalone(*icb_, path_, shape, path_.c_str());
  }
  IndexControlBlock* b() { return icb_->get(); }

  std::string path_;
  std::unique_ptr<Icb> icb_;
};

LocalDate Now() {
  LocalDate d{};
  EXPECT_EQ(Today(&d), 0u);
  return d;
}

TEST_F(IndexFileTest, CreateWritesTheWholeHeader) {
  const std::string path = File("a.ix4");
  char expression[] = " key + name ";
  // For a standalone index the key length travels in bits 8..15 of the flags, here 12. The stored
  // flags are 0x40010001: key type 1, the record order bit and the high bit survive, and the
  // length byte is gone because it has its own header field.
  ASSERT_EQ(KesIx4CreateFile(1024, KEYTYPE_BYTES | (12u << 8) | KEYFLAG_RECNO_ORDER | 0x40000000u,
                             850, 49, nullptr, expression, KES_STANDALONE_INDEX, path.c_str(),
                             nullptr, 0, nullptr),
            0u);
  EXPECT_STREQ(expression, "key+name");  // compacted in place, case kept
  std::vector<uint8_t> file = ReadWholeFile(path);
  ASSERT_EQ(file.size(), 1024u);
  LocalDate today = Now();
  // Starting from zeros makes the comparison cover the whole 1024 bytes: a header field that
  // creation fills without being listed here fails the test.
  std::vector<uint8_t> want(1024, 0);
  const std::vector<uint8_t> head =
      Hex("34 31 63 68  00 04 00 00  00 00 00 00  00 00 00 00"    // signature, nodeSize, root, keys
          "00 00 00 00  01 00 00 00  0C 00 00 00  32 00 00 00"    // free, next, keyLength, 1019/20
          "52 03 00 00  31 00 00 00  01 00 01 40  00 00 00 00");  // cp 850, country 49, flags
  std::copy(head.begin(), head.end(), want.begin());
  // The date is stored as a day byte, a month byte and a year in two bytes, low byte first.
  want[0x90] = static_cast<uint8_t>(today.day);
  want[0x91] = static_cast<uint8_t>(today.month);
  want[0x92] = static_cast<uint8_t>(today.year & 0xFF);
  want[0x93] = static_cast<uint8_t>(today.year >> 8);
  // The caller's buffer keeps its lower case, but the header holds the compacted expression in
  // upper case at offset 0x180.
  std::memcpy(want.data() + 0x180, "KEY+NAME", 8);
  EXPECT_EQ(file, want) << ToHex(file);
}

TEST_F(IndexFileTest, CollatingTableFollowsTheKeyType) {
  std::vector<uint8_t> table(256);
  // A descending table (entry 0 is 255, entry 255 is 0) cannot be mistaken for the zeros of an
  // unused table.
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(255 - i);
  struct Case {
    uint32_t key_type;
    bool given;
    bool stored;
  };
  // A supplied table is stored for the collated, typed and user key types and ignored for bytes
  // and U32. The last case supplies none, and the collated type then falls back to the system's
  // table.
  const Case cases[] = {{KEYTYPE_BYTES, true, false}, {KEYTYPE_COLLATED, true, true},
                        {KEYTYPE_TYPED, true, true},  {KEYTYPE_USER, true, true},
                        {KEYTYPE_U32, true, false},   {KEYTYPE_COLLATED, false, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_type);
    const std::string path = File("c" + std::to_string(n++) + ".ix4");
    char expression[] = "K";
    ASSERT_EQ(
        KesIx4CreateFile(512, c.key_type | (4u << 8), 850, 1, c.given ? table.data() : nullptr,
                         expression, KES_STANDALONE_INDEX, path.c_str(), nullptr, 0, nullptr),
        0u);
    Ix4Header h = FileHeader(path);
    EXPECT_EQ(h.collateTableSize, c.stored ? 256u : 0u);
    std::vector<uint8_t> stored(h.collateTable, h.collateTable + 256);
    if (!c.stored) {
      EXPECT_EQ(stored, std::vector<uint8_t>(256, 0));
    } else if (c.given) {
      EXPECT_EQ(stored, table);
    } else {
      std::vector<uint8_t> system(256);
      // The code page and country are the ones given to creation, since the fallback table depends
      // on both.
      ASSERT_EQ(KesGetSortSequenceTable(850, 1, system.data(), 0), 0u);
      EXPECT_EQ(stored, system);
    }
  }
}

TEST_F(IndexFileTest, ExpressionLengthLimit) {
  struct Case {
    std::string text;
    uint32_t want;
    std::string left;  // the caller's buffer afterwards
  };
  const std::string x380(380, 'x');
  // The limit of 380 counts bytes after white space is removed: the second text has 386 bytes,
  // loses 6 and is accepted. One byte too many is refused, and the buffer then holds just the
  // first 380. Nothing but white space counts as empty. The last expected string is split because
  // "\xE9b" would be read as one longer hex escape.
  const Case cases[] = {
      {x380, 0, x380},
      {" " + x380.substr(0, 190) + "\t \n" + x380.substr(190) + "  ", 0, x380},
      {x380 + "y", DBE_BAD_EXPRESSION_LENGTH, x380},
      {x380 + "   y z", DBE_BAD_EXPRESSION_LENGTH, x380},
      {"   \t\r\n", DBE_BAD_EXPRESSION_LENGTH, ""},
      {"", DBE_BAD_EXPRESSION_LENGTH, ""},
      {"a\xE9 b", 0,
       "a\xE9"
       "b"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    const std::string path = File("e" + std::to_string(n++) + ".ix4");
    // Creation compacts the expression in place, so it needs a writable, terminated copy rather
    // than the constant text.
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    EXPECT_EQ(KesIx4CreateFile(512, KEYTYPE_BYTES | (4u << 8), 850, 1, nullptr, buffer.data(),
                               KES_STANDALONE_INDEX, path.c_str(), nullptr, 0, nullptr),
              c.want);
    EXPECT_EQ(std::string(buffer.data()), c.left);
    // A refused expression must not leave a file behind.
    EXPECT_EQ(FileExists(path), c.want == 0);
    if (c.want == 0) {
      Ix4Header h = FileHeader(path);
      // An expression of 380 bytes fills the field and leaves no room for a terminator, so the
      // scan has to be bounded.
      std::string stored(h.keyExpression, strnlen(h.keyExpression, 380));
      std::string upper = c.left;
      // The expected text goes through the library's own upper-casing because the 0xE9 byte has no
      // plain ASCII mapping. The check of the first letter below does not depend on that function,
      // so a conversion that did nothing would still be noticed.
      ASSERT_EQ(KesUpperCaseO(upper.data(), static_cast<uint32_t>(upper.size()), 0), 0u);
      EXPECT_EQ(stored, upper);
      EXPECT_EQ(stored[0], c.left[0] == 'x' ? 'X' : 'A');
      EXPECT_EQ(h.collateTableSize, 0u);  // the 380th byte is followed by this 0
    }
  }
}

// The parse hook is a plain function and cannot capture a test's locals, so it reports what it saw
// through these globals.
uint32_t g_parse_calls = 0;
uint32_t g_parse_key_flags = 0;
DataControlBlock* g_parse_data_file = nullptr;
// Stands in for an expression compiler: it describes one 12-byte component in the block's header
// and hands the key length back through the pointer. With a data file, that length replaces the
// one in the flags.
uint32_t TwelveByteParse(IndexControlBlock* icb, uint32_t* key_length) {
  ++g_parse_calls;
  g_parse_key_flags = icb->header.keyFlags;
  g_parse_data_file = icb->dataFile;
  icb->header.keyComponentCount = 1;
  icb->header.keyComponents[0] = {'C', 12, 1, 0};
  *key_length = 12;
  return 0;
}
// Its code must come back from creation unchanged.
uint32_t FailingParse(IndexControlBlock*, uint32_t*) { return DBE_SYNTAX; }
// Reports success with a length of 0, so creation has to check the hook's answer itself.
uint32_t ZeroLengthParse(IndexControlBlock*, uint32_t* key_length) {
  *key_length = 0;
  return 0;
}

TEST_F(IndexFileTest, CreationChecksAndTheParseHook) {
  // A zeroed block with kind 1 and a nonzero handle is enough to pass as an open data file. The
  // handle 99 belongs to no real file.
  std::vector<uint8_t> dcb_bytes(KES_DCB_SIZE(1), 0);
  auto* dcb = reinterpret_cast<DataControlBlock*>(dcb_bytes.data());
  dcb->kind = 1;
  dcb->handle = 99;
  char expression[] = "NAME";
  const std::string path = File("p.ix4");
  auto create = [&](uint32_t node_size, uint32_t flags, DataControlBlock* data, ParseExpHook hook,
                    const char* file) {
    // Creation edits the expression in place, so each call starts from a fresh copy.
    std::strcpy(expression, "NAME");
    return KesIx4CreateFile(node_size, flags, 850, 1, nullptr, expression, data, file, hook, 0,
                            nullptr);
  };
  EXPECT_EQ(create(512, 1, dcb, TwelveByteParse, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(create(512, 1, nullptr, TwelveByteParse, path.c_str()), DBE_NULL_POINTER);
  EXPECT_EQ(
      KesIx4CreateFile(512, 1, 850, 1, nullptr, nullptr, dcb, path.c_str(), nullptr, 0, nullptr),
      DBE_NULL_POINTER);
  // Standalone key lengths run from 1 to 196, so the values just outside, 0 and 197, are refused.
  EXPECT_EQ(create(512, 1 | (0u << 8), KES_STANDALONE_INDEX, nullptr, path.c_str()),
            DBE_BAD_KEY_LENGTH);
  EXPECT_EQ(create(512, 1 | (197u << 8), KES_STANDALONE_INDEX, nullptr, path.c_str()),
            DBE_BAD_KEY_LENGTH);
  // 3072 is refused although it is a multiple of 512, while 2560 is accepted further down.
  for (uint32_t bad : {0u, 256u, 1000u, 3072u, 4096u}) {
    EXPECT_EQ(create(bad, 1 | (4u << 8), KES_STANDALONE_INDEX, nullptr, path.c_str()),
              DBE_BAD_NODE_SIZE);
  }
  // The data block is broken one way at a time and repaired in between, so each code can be traced
  // to a single cause: first the handle, then the kind.
  dcb->handle = 0;
  EXPECT_EQ(create(512, 1, dcb, TwelveByteParse, path.c_str()), DBE_NOT_OPEN);
  dcb->handle = 99;
  dcb->kind = 0;
  EXPECT_EQ(create(512, 1, dcb, TwelveByteParse, path.c_str()), DBE_NOT_DATA_BLOCK);
  dcb->kind = 1;
  EXPECT_EQ(create(512, 1, dcb, FailingParse, path.c_str()), DBE_SYNTAX);
  EXPECT_EQ(create(512, 1, dcb, ZeroLengthParse, path.c_str()), DBE_BAD_KEY_LENGTH);
  // All refusals so far must have come without leaving a file, including those where the hook had
  // already run.
  EXPECT_FALSE(FileExists(path));

  // Bits 8..15 never reach the file; the parse hook sees the flags stored.
  ASSERT_EQ(create(2560, 1 | (5u << 8) | KEYFLAG_RECNO_ORDER, dcb, TwelveByteParse, path.c_str()),
            0u);
  // The count is still 1 after several refused calls that passed this hook, so those checks are
  // made before the hook is called.
  EXPECT_EQ(g_parse_calls, 1u);
  EXPECT_EQ(g_parse_data_file, dcb);
  EXPECT_EQ(g_parse_key_flags, 1u | KEYFLAG_RECNO_ORDER);
  Ix4Header h = FileHeader(path);
  // The hook's 12 wins over the 5 in bits 8..15.
  EXPECT_EQ(h.keyLength, 12u);
  EXPECT_EQ(h.maxKeysPerNode, 127u);  // 2555 / 20
  EXPECT_EQ(h.keyFlags, 1u | KEYFLAG_RECNO_ORDER);
  EXPECT_EQ(h.keyComponentCount, 1u);
  EXPECT_EQ(h.keyComponents[0].sourceLength, 12u);

  // An existing file is not touched.
  const std::vector<uint8_t> before = ReadWholeFile(path);
  // The node size differs from the first creation, so an overwrite would show in the bytes
  // compared next.
  EXPECT_EQ(create(512, 1, dcb, TwelveByteParse, path.c_str()), KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(path), before);
}

// A node holds (node size - 5) / (key length + 8) keys, rounded down, with a ceiling of 255.
TEST_F(IndexFileTest, MaxKeysPerNodeIsCappedAt255) {
  const std::string path = File("cap.ix4");
  ASSERT_EQ(CreateStandalone(path, {.node_size = 2560, .key_length = 1}), 0u);
  EXPECT_EQ(FileHeader(path).maxKeysPerNode, 255u);  // 2555 / 9 = 283
  const std::string path2 = File("two.ix4");
  // The longest key in the smallest node used here gives 507 / 204 = 2, which is also the least
  // that an open accepts.
  ASSERT_EQ(CreateStandalone(path2, {.node_size = 512, .key_length = 196}), 0u);
  EXPECT_EQ(FileHeader(path2).maxKeysPerNode, 2u);
}

TEST_F(IndexFileTest, OpenRefusesWhatDoesNotFit) {
  const IndexShape shape{.node_size = 1024, .key_length = 8};
  const std::string path = File("t.ix4");
  ASSERT_EQ(CreateStandalone(path, shape), 0u);
  const std::vector<uint8_t> good = ReadWholeFile(path);
  struct Case {
    const char* what;
    uint32_t node_size;  // the caller's
    uint32_t offset;     // header field patched, or ~0u
    uint32_t value;
    uint32_t want;
  };
  // The first two cases leave the file intact and vary the caller's node size; the others patch
  // one header field. The bad signature differs from the good one in its lowest byte only. For
  // 1024-byte nodes and 8-byte keys the true node count is 1019 / 16 = 63, so 200 is too many, and
  // 1 is too few for a tree.
  const Case cases[] = {
      {"node size left 0", 0, ~0u, 0, DBE_BAD_NODE_SIZE},
      {"other node size", 512, ~0u, 0, DBE_BAD_NODE_SIZE},
      {"signature", 1024, 0x00, 0x68633135, DBE_BAD_SIGNATURE},
      {"keys but no root", 1024, 0x0C, 3, DBE_NO_ROOT},
      {"key length 0", 1024, 0x18, 0, DBE_BAD_KEY_LENGTH},
      {"key length 197", 1024, 0x18, 197, DBE_BAD_KEY_LENGTH},
      {"too many keys per node", 1024, 0x1C, 200, DBE_BAD_NODE_COUNT},
      {"one key per node", 1024, 0x1C, 1, DBE_BAD_NODE_COUNT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case patches a fresh copy of the good file, so faults do not add up.
    std::vector<uint8_t> bytes = good;
    if (c.offset != ~0u) StoreLE32(bytes.data() + c.offset, c.value);
    WriteWholeFile(path, bytes);
    Icb icb(c.node_size);
    EXPECT_EQ(OpenStandalone(icb, path, shape, path.c_str()), c.want);
    // A refused open must leave the block closed.
    EXPECT_EQ(icb->handle, 0u);
    EXPECT_EQ(icb->header.nodeSize, c.node_size);  // never resized from the file
  }
  // A file that is not there: the system's code.
  Icb missing(1024);
  const std::string nowhere = File("none.ix4");
  EXPECT_EQ(OpenStandalone(missing, nowhere, shape, nowhere.c_str()), KES_ERROR_FILE_NOT_FOUND);
}

// A crash between node writes and the header write-back: the first node
// change after a write-back marks the file on disk, the write-back clears the
// mark, and an open of a file left marked answers 8318 with the file open.
// Keys stored through the exported B-tree manager alone change the header
// image without marking it dirty; the close still writes the image back,
// since it differs from the header this block last read or wrote. A block
// that changed nothing writes nothing.
TEST_F(IndexFileTest, CloseWritesATreeChangedThroughTheManager) {
  const IndexShape shape{.node_size = 512, .key_length = 4};
  ASSERT_EQ(CreateStandalone(File("t.ix4"), shape), 0u);
  ASSERT_EQ(Open(shape), 0u);
  for (uint32_t i = 1; i <= 20; ++i) {
    // Gives "k101" to "k120", each exactly the 4 bytes of the key length.
    const std::string key = "k" + std::to_string(100 + i);
    ASSERT_EQ(KesFuncIx4BTM(BTM_INSERT, b(), key.data(), i), 0u);
  }
  // The manager changed the key count in the image without setting this flag, so the close below
  // cannot rely on it.
  EXPECT_EQ(b()->flags & INDEX_HEADER_DIRTY, 0u);
  ASSERT_EQ(KesIx4CloseFile(b()), 0u);
  EXPECT_EQ(FileHeader(path_).keyCount, 20u);
  EXPECT_EQ(FileHeader(path_).stateFlags, 0u);

  ASSERT_EQ(Open(shape), 0u);
  uint8_t key[4];
  uint32_t rec = 0;
  ASSERT_EQ(KesIx4LastKey(b(), key, &rec), 0u);
  EXPECT_EQ(rec, 20u);
  // Comparing the whole file also catches a close that only raised the update count or renewed the
  // date.
  const std::vector<uint8_t> before = ReadWholeFile(path_);
  ASSERT_EQ(KesIx4CloseFile(b()), 0u);
  EXPECT_EQ(ReadWholeFile(path_), before);
}

TEST_F(IndexFileTest, NodeChangesMarkTheFileUntilTheHeaderIsWrittenBack) {
  const IndexShape shape{.node_size = 512, .key_length = 4};
  ASSERT_EQ(CreateStandalone(File("t.ix4"), shape), 0u);
  ASSERT_EQ(Open(shape), 0u);
  // The first change writes the mark to disk before its node, while the new key count stays in
  // memory until the flush.
  ASSERT_EQ(KesIx4StoreKey(b(), "aaaa", 1), 0u);
  EXPECT_EQ(FileHeader(path_).stateFlags, IX4_STATE_UNFINISHED);
  EXPECT_EQ(FileHeader(path_).keyCount, 0u);  // the header lags the nodes
  ASSERT_EQ(KesIx4FlushHeader(b()), 0u);
  EXPECT_EQ(FileHeader(path_).stateFlags, 0u);
  EXPECT_EQ(FileHeader(path_).keyCount, 1u);

  // One mark per period of changes: the second change writes only its node.
  FaultEnv env;
  {
    // Only the two stores run under the counting environment, so the flush before and the header
    // reads after are not counted.
    ScopedEnv scoped(&env);
    ASSERT_EQ(KesIx4StoreKey(b(), "bbbb", 2), 0u);
    ASSERT_EQ(KesIx4StoreKey(b(), "cccc", 3), 0u);
  }
  EXPECT_EQ(env.Calls(Op::kWrite), 3u);  // the mark, then one node write per key
  EXPECT_EQ(FileHeader(path_).stateFlags, IX4_STATE_UNFINISHED);

  // The process dies here: a second block opens what the file holds. No
  // other handle holds a lock on it, so no live writer can own the mark:
  // the open answers 8318 with the file readable, and the first exclusive
  // lock refuses the file and holds nothing.
  Icb after(512);
  const std::string name = path_;
  EXPECT_EQ(OpenStandalone(after, path_, shape, name.c_str()), DBE_UNFINISHED_UPDATE);
  // The refused lock must leave neither a count nor the locked flag, or a later unlock would
  // release something that was not held.
  EXPECT_EQ(KesLockIx4File(after.get(), 0, 0), DBE_UNFINISHED_UPDATE);
  EXPECT_EQ(after->lockCount, 0u);
  EXPECT_EQ(after->flags & INDEX_LOCKED, 0u);
  // The close answers the same code and must not clear the mark, since the file is still
  // unfinished.
  EXPECT_EQ(KesIx4CloseFile(after.get()), DBE_UNFINISHED_UPDATE);
  EXPECT_EQ(FileHeader(path_).stateFlags, IX4_STATE_UNFINISHED);

  // A failed mark write changes no node.
  ASSERT_EQ(KesIx4FlushHeader(b()), 0u);
  const std::vector<uint8_t> before = ReadWholeFile(path_);
  {
    FaultEnv failing;
    ScopedEnv scoped(&failing);
    failing.FailAt(Op::kWrite, 1, 112);
    EXPECT_EQ(KesIx4StoreKey(b(), "dddd", 4), 112u);
  }
  EXPECT_EQ(ReadWholeFile(path_), before);
  // If the image kept a mark that the disk lacks, the next change would skip writing it.
  EXPECT_EQ(b()->header.stateFlags, 0u);
}

TEST_F(IndexFileTest, OpenTakesItsFlagsAndReportsTheUnfinishedMark) {
  const IndexShape shape{.node_size = 512, .key_length = 4};
  const std::string path = File("t.ix4");
  ASSERT_EQ(CreateStandalone(path, shape), 0u);
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  // Sets the mark in the low byte of the state flags directly on disk, as if a writer had stopped
  // halfway.
  bytes[0x98] = IX4_STATE_UNFINISHED;
  WriteWholeFile(path, bytes);

  path_ = path;
  icb_ = std::make_unique<Icb>(512);
  (*icb_)->dataFile = KES_STANDALONE_INDEX;
  (*icb_)->fileName = path_.c_str();
  // Read only, deny write: the access bits become read-write, and nobody
  // else can be writing, so the open itself reports the mark.
  (*icb_)->openMode = 0x20;
  // All flag bits are requested, yet just three are set afterwards. The code reports the mark, but
  // the open has succeeded and the handle is valid.
  EXPECT_EQ(KesIx4OpenFile(b(), 0xFFFFFFFFu), DBE_UNFINISHED_UPDATE);
  EXPECT_NE(b()->handle, 0u);
  EXPECT_EQ(b()->openMode, 0x22u);
  EXPECT_EQ(b()->flags, INDEX_HALF_LOCK_OFFSET | INDEX_RESEEK | INDEX_READ_ONLY);
  EXPECT_EQ(b()->bufferedNode, kNoBufferedNode);
  EXPECT_EQ(KesIx4OpenFile(b(), 0), DBE_ALREADY_OPEN);
  // Drops the read-only flag, so the refusals below come from the mark and not from that flag.
  b()->flags = 0;
  // Readable, but nothing is written through the mark, and no write-back
  // clears it.
  uint8_t key[4];
  uint32_t recno = 0;
  // The answer is that of an ordinary empty index, which shows that reading gets past the mark.
  EXPECT_EQ(KesIx4FirstKey(b(), key, &recno), DBE_INDEX_EMPTY);
  EXPECT_EQ(KesIx4StoreKey(b(), "abcd", 1), DBE_UNFINISHED_UPDATE);
  EXPECT_EQ(KesIx4FlushHeader(b()), DBE_UNFINISHED_UPDATE);
  EXPECT_EQ(ReadWholeFile(path), bytes);

  Icb none(512);
  none->fileName = path_.c_str();
  EXPECT_EQ(KesIx4OpenFile(none.get(), 0), DBE_NULL_POINTER);  // dataFile 0
  EXPECT_EQ(KesIx4OpenFile(nullptr, 0), DBE_NULL_POINTER);
}

TEST_F(IndexFileTest, WriteBackCountsAndStampsAndWritesOnly512Bytes) {
  ASSERT_EQ(CreateStandalone(File("t.ix4"), {.node_size = 512, .key_length = 4}), 0u);
  ASSERT_EQ(Open({.node_size = 512, .key_length = 4}), 0u);
  // An unchanged header is not written, but the work node is released.
  ASSERT_EQ(KesIx4StoreKey(b(), "abcd", 1), 0u);
  EXPECT_NE(b()->workNode, nullptr);
  // Clearing the flag by hand shows that a flush goes by the flag alone: the image holds one key,
  // yet the count on disk stays 0. The close, by contrast, also compares the image.
  b()->flags &= ~INDEX_HEADER_DIRTY;
  ASSERT_EQ(KesIx4FlushHeader(b()), 0u);
  EXPECT_EQ(b()->workNode, nullptr);
  EXPECT_EQ(FileHeader(path_).keyCount, 0u);

  b()->flags |= INDEX_HEADER_DIRTY;
  b()->header.collateTable[7] = 0x77;  // beyond the first 512 bytes
  // Zero is no valid day, so a correct day on disk proves that the write-back stamped it.
  b()->header.updateDay = 0;
  ASSERT_EQ(KesIx4FlushHeader(b()), 0u);
  EXPECT_EQ(b()->flags & INDEX_HEADER_DIRTY, 0u);
  Ix4Header h = FileHeader(path_);
  EXPECT_EQ(h.keyCount, 1u);
  // The skipped flush did not count; only the one that wrote did.
  EXPECT_EQ(h.updateCount, 1u);
  EXPECT_EQ(h.updateDay, Now().day);
  EXPECT_EQ(h.collateTable[7], 0u);

  // A close with nothing changed writes nothing: the header on disk may be
  // newer than this image (another process's changes), and rewriting the
  // image would undo them.
  for (int round = 0; round < 3; ++round) {
    // Plays another process: the disk says 99 keys while this block's image says 1. A close that
    // wrote its image would turn the 99 back into 1 and raise the update count.
    Ix4Header newer = FileHeader(path_);
    newer.keyCount = 99;
    WriteFileHeader(path_, newer);
    ASSERT_EQ(KesIx4CloseFile(b()), 0u);
    EXPECT_EQ(b()->handle, 0u);
    EXPECT_EQ(FileHeader(path_).keyCount, 99u);
    EXPECT_EQ(FileHeader(path_).updateCount, 1u);
    // Puts the true count back before the next open, as the tree holds a single key.
    newer.keyCount = 1;
    WriteFileHeader(path_, newer);
    ASSERT_EQ(Open({.node_size = 512, .key_length = 4}), 0u);
  }
  EXPECT_EQ(KesIx4FlushHeader(nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4CloseFile(nullptr), DBE_NULL_POINTER);
  ASSERT_EQ(KesIx4CloseFile(b()), 0u);
  // The block itself is still valid here; only its handle is gone.
  EXPECT_EQ(KesIx4FlushHeader(b()), DBE_BAD_HANDLE);
}

// Reading the header from disk would throw away changes that exist only in memory. The read is
// therefore refused while the image is dirty, and it must leave both the image and the position as
// they were.
TEST_F(IndexFileTest, DirtyHeaderIsNeverReRead) {
  ASSERT_EQ(CreateStandalone(File("t.ix4"), {.node_size = 512, .key_length = 4}), 0u);
  ASSERT_EQ(Open({.node_size = 512, .key_length = 4}), 0u);
  ASSERT_EQ(KesIx4StoreKey(b(), "abcd", 1), 0u);
  const Ix4Header image = b()->header;
  EXPECT_EQ(KesIx4ReadHeader(b()), DBE_HEADER_UNFLUSHED);
  EXPECT_EQ(std::memcmp(&image, &b()->header, sizeof image), 0);
  EXPECT_EQ(b()->currentNode, 1u);  // position kept
  ASSERT_EQ(KesIx4FlushHeader(b()), 0u);
  ASSERT_EQ(KesIx4ReadHeader(b()), 0u);
  EXPECT_EQ(b()->currentNode, 0u);  // a re-read drops the position
  EXPECT_EQ(KesIx4ReadHeader(nullptr), DBE_NULL_POINTER);
}

TEST_F(IndexFileTest, FailedWriteBackStaysDirtyAndIsRetried) {
  ASSERT_EQ(CreateStandalone(File("t.ix4"), {.node_size = 512, .key_length = 4}), 0u);
  ASSERT_EQ(Open({.node_size = 512, .key_length = 4}), 0u);
  ASSERT_EQ(KesIx4StoreKey(b(), "abcd", 1), 0u);
  // Set by hand so that the loop can check that a failed write-back does not lose the mark from
  // the image.
  b()->header.stateFlags = IX4_STATE_UNFINISHED;
  FaultEnv env;
  {
    ScopedEnv scoped(&env);
    // The first write of each close fails. The code comes back unchanged and the file stays open,
    // so the caller can free space or regain access and close again.
    for (Rc code : {KES_ERROR_HANDLE_DISK_FULL, KES_ERROR_ACCESS_DENIED}) {
      env.FailAt(Op::kWrite, 1, code);
      EXPECT_EQ(KesIx4CloseFile(b()), code);
      EXPECT_NE(b()->handle, 0u);  // still open
      EXPECT_NE(b()->flags & INDEX_HEADER_DIRTY, 0u);
      EXPECT_EQ(b()->header.stateFlags, IX4_STATE_UNFINISHED);
    }
    // Here the write succeeds and only the commit fails. That still counts as a failed write-back,
    // so the header must stay dirty.
    env.FailAt(Op::kCommit, 1, KES_ERROR_ACCESS_DENIED);
    EXPECT_EQ(KesIx4FlushHeader(b()), KES_ERROR_ACCESS_DENIED);
    EXPECT_NE(b()->flags & INDEX_HEADER_DIRTY, 0u);
    env.Disarm();
  }
  ASSERT_EQ(KesIx4CloseFile(b()), 0u);
  Ix4Header h = FileHeader(path_);
  EXPECT_EQ(h.keyCount, 1u);
  EXPECT_EQ(h.stateFlags, 0u);
  // Two failed closes, one failed flush and the final close make 4.
  EXPECT_EQ(h.updateCount, 4u);  // each attempt counted in the image
}

TEST_F(IndexFileTest, ZapLeavesAHeaderOnlyFile) {
  // Only two keys of 196 bytes fit in a 512-byte node, so five keys spread over several nodes and
  // the file grows past its header.
  ASSERT_EQ(CreateStandalone(File("t.ix4"), {.node_size = 512, .key_length = 196}), 0u);
  ASSERT_EQ(Open({.node_size = 512, .key_length = 196}), 0u);
  for (const char* k : {"A", "B", "C", "D", "E"}) {
    ASSERT_EQ(KesIx4StoreKey(b(), Key(k, 196).data(), 1), 0u);
  }
  ASSERT_GT(ReadWholeFile(path_).size(), 1024u);
  b()->flags |= INDEX_READ_ONLY;
  EXPECT_EQ(KesIx4ZapHeader(b()), DBE_READ_ONLY);
  b()->flags &= ~INDEX_READ_ONLY;
  ASSERT_EQ(KesIx4ZapHeader(b()), 0u);
  // The header takes 1024 bytes even though the nodes are 512.
  EXPECT_EQ(ReadWholeFile(path_).size(), 1024u);
  Ix4Header h = FileHeader(path_);
  EXPECT_EQ(h.rootNode, 0u);
  EXPECT_EQ(h.keyCount, 0u);
  EXPECT_EQ(h.freeList, 0u);
  EXPECT_EQ(h.nextNode, 1u);
  std::vector<uint8_t> key(196);
  uint32_t rec = 0;
  EXPECT_EQ(KesIx4FirstKey(b(), key.data(), &rec), DBE_INDEX_EMPTY);
  // The emptied index must be usable at once: nextNode was reset to 1, so the first key after the
  // zap makes node 1 the root.
  ASSERT_EQ(KesIx4StoreKey(b(), Key("Z", 196).data(), 9), 0u);
  EXPECT_EQ(b()->header.rootNode, 1u);
  ExpectSound(b());
  EXPECT_EQ(KesIx4ZapHeader(nullptr), DBE_NULL_POINTER);
}

// Without a data file there is no expression to compile, so the copy has to take the key length
// from the source header.
TEST_F(IndexFileTest, CopyOfAStandaloneIndexKeepsItsKeyLength) {
  const IndexShape shape{.node_size = 1536, .key_length = 33, .recno_order = true};
  ASSERT_EQ(CreateStandalone(File("t.ix4"), shape), 0u);
  ASSERT_EQ(Open(shape), 0u);
  // Gives the source a key and a root, so the zeros expected in the copy show a real reset.
  ASSERT_EQ(KesIx4StoreKey(b(), Key("A", 33).data(), 1), 0u);
  const std::string copy = File("copy.ix4");
  ASSERT_EQ(KesIx4CopyHeader(b(), copy.c_str()), 0u);
  EXPECT_EQ(ReadWholeFile(copy).size(), 1024u);
  Ix4Header want = FileHeader(path_);
  Ix4Header got = FileHeader(copy);
  EXPECT_EQ(got.keyLength, 33u);
  EXPECT_EQ(got.keyFlags, want.keyFlags);
  EXPECT_EQ(got.keyCount, 0u);
  EXPECT_EQ(got.rootNode, 0u);
  EXPECT_EQ(got.nextNode, 1u);
  EXPECT_EQ(got.updateCount, 0u);
  // Everything after the counters and dates is the same definition.
  EXPECT_EQ(std::memcmp(&got.maxKeysPerNode, &want.maxKeysPerNode,
                        offsetof(Ix4Header, updateDay) - offsetof(Ix4Header, maxKeysPerNode)),
            0);
  // From offset 0x180 to the end lie the expression, the table size and the collating table, all
  // of which must match.
  EXPECT_EQ(std::memcmp(got.keyExpression, want.keyExpression, 1024 - 0x180), 0);
  EXPECT_EQ(b()->header.keyCount, 1u);  // the open index is untouched
  EXPECT_EQ(KesIx4CopyHeader(b(), copy.c_str()), KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(KesIx4CopyHeader(b(), nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesIx4CopyHeader(nullptr, copy.c_str()), DBE_NULL_POINTER);
}

TEST_F(IndexFileTest, CopyRecompilesThroughTheBlocksParseHook) {
  std::vector<uint8_t> dcb_bytes(KES_DCB_SIZE(1), 0);
  auto* dcb = reinterpret_cast<DataControlBlock*>(dcb_bytes.data());
  dcb->kind = 1;
  dcb->handle = 99;
  // A table of sevens can only have come from the source, not from the system's fallback.
  std::vector<uint8_t> table(256, 7);
  // 380 bytes fill the header field with no terminator, so the copy must limit the length itself
  // when it hands the expression on.
  char expression[380 + 1];
  std::memset(expression, 'n', 380);
  expression[380] = '\0';
  const std::string path = File("d.ix4");
  // No length is given in the flags; the 12 comes from the hook.
  ASSERT_EQ(KesIx4CreateFile(512, KEYTYPE_COLLATED, 437, 1, table.data(), expression, dcb,
                             path.c_str(), TwelveByteParse, 0, nullptr),
            0u);
  Icb icb(512);
  icb->dataFile = dcb;
  icb->fileName = path.c_str();
  // The copy function takes no hook argument and uses the one stored in the block.
  icb->parseExpHook = TwelveByteParse;
  ASSERT_EQ(KesIx4OpenFile(icb.get(), 0), 0u);
  const std::string copy = File("dcopy.ix4");
  // Creation has already run the hook, so the count restarts to measure the copy alone.
  g_parse_calls = 0;
  ASSERT_EQ(KesIx4CopyHeader(icb.get(), copy.c_str()), 0u);
  EXPECT_EQ(g_parse_calls, 1u);
  Ix4Header got = FileHeader(copy);
  // The length is given explicitly because the full field has no terminator.
  EXPECT_EQ(std::string(got.keyExpression, 380), std::string(380, 'N'));
  EXPECT_EQ(got.codePage, 437u);
  EXPECT_EQ(got.collateTableSize, 256u);
  EXPECT_EQ(got.collateTable[200], 7u);
  EXPECT_EQ(got.keyLength, 12u);
  // This block is a local one that the fixture's TearDown does not know, so the test closes it
  // itself.
  ASSERT_EQ(KesIx4CloseFile(icb.get()), 0u);
}

}  // namespace
}  // namespace kes::testing
