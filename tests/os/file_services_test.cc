// The exported file services and the low-level routines behind them: codes
// of every failure path, the edge cases of positioned transfers, and the
// fault-injection seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kesdb32.h"
#include "os/services.h"
#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace {

using kes::testing::FaultEnv;
using kes::testing::FileExists;
using kes::testing::Op;
using kes::testing::ReadWholeFile;
using kes::testing::ScopedEnv;
using kes::testing::TempDirTest;
using kes::testing::WriteWholeFile;

// Exercises the exported file calls on real files in a temporary directory and compares return
// codes, output variables and file contents. MakeOpen supplies most handles; its byte pattern lets
// a test tell from a value which offset it came from. Counts, offsets and handles travel through
// in-out variables, so a test sets them again before a call whenever an earlier call may have
// changed them. Most tests run against the system itself, while the last one puts a FaultEnv under
// the same calls to make chosen ones fail. Within a test the order matters, because later checks
// build on the size, position or names left by earlier steps.
constexpr uint32_t kReadWriteDenyNone = 0x42;

// Values wrap at 256, so in a 500-byte file offset 255 holds 255 and offset 256 holds 0 again. The
// caller owns the handle that MakeOpen returns and closes it. A failed open is recorded by
// EXPECT_EQ, which does not stop the test, and 0 may then come back as the handle.
class FileServicesTest : public TempDirTest {
 protected:
  // Makes a file of `size` bytes 0, 1, 2, ... and opens it read-write.
  uint32_t MakeOpen(const std::string& name, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i);
    WriteWholeFile(File(name), bytes);
    uint32_t h = 0;
    EXPECT_EQ(KesOpenFile(File(name).c_str(), kReadWriteDenyNone, &h, nullptr), 0u);
    return h;
  }
};

// Handle 5 is never opened here and "x" is never created, so a call that looked at either before
// its pointers would give some other code. In each call exactly one required pointer is null; the
// trailing options pointer may be null, as the successful calls elsewhere show.
TEST_F(FileServicesTest, NullPointersGive8396BeforeAnythingHappens) {
  uint32_t h = 5, n = 1, off = 0;
  char buf[4];
  const char* p = "x";
  EXPECT_EQ(KesOpenFile(nullptr, 0x42, &h, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesOpenFile(p, 0x42, nullptr, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesCreateFile(nullptr, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesCloseFile(nullptr, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesReadFile(5, nullptr, buf), DBE_NULL_POINTER);
  EXPECT_EQ(KesReadFile(5, &n, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesWriteFile(5, nullptr, buf), DBE_NULL_POINTER);
  EXPECT_EQ(KesWriteFile(5, &n, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesSeekFile(5, 0, nullptr, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesReadAtFile(5, nullptr, buf, &off, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesReadAtFile(5, &n, nullptr, &off, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesReadAtFile(5, &n, buf, nullptr, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesWriteAtFile(5, nullptr, buf, &off, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesWriteAtFile(5, &n, nullptr, &off, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesWriteAtFile(5, &n, buf, nullptr, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesLengthFile(5, nullptr, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesLockFile(5, 0, nullptr, &n, 0, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesLockFile(5, 0, &off, nullptr, 0, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesCreateDir(nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesDeleteFile(nullptr, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesMoveFile(nullptr, p), DBE_NULL_POINTER);
  EXPECT_EQ(KesMoveFile(p, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesIsRemote(0, 0, nullptr, &n), DBE_NULL_POINTER);
  EXPECT_EQ(KesIsRemote(0, 0, &n, nullptr), DBE_NULL_POINTER);
  EXPECT_EQ(KesSetHandleCount(nullptr), DBE_NULL_POINTER);
  // The refused open with a null path must not have touched the caller's handle variable.
  EXPECT_EQ(h, 5u);
}

TEST_F(FileServicesTest, StandardHandlesAreRefused) {
  for (uint32_t handle : {0u, 1u, 2u}) {
    SCOPED_TRACE(handle);
    uint32_t h = handle;
    // Closing has its own code for handles 0 to 2, DBE_BAD_HANDLE, whereas the transfers and the
    // length call give KES_ERROR_INVALID_HANDLE. The variable keeps its value, since only a
    // successful close sets it to 0.
    EXPECT_EQ(KesCloseFile(&h, nullptr), DBE_BAD_HANDLE);
    EXPECT_EQ(h, handle);
    // Nothing may reach the process's standard input or output.
    char buf[4] = {'a', 'b', 'c', 'd'};
    uint32_t n = 4, off = 0;
    EXPECT_EQ(KesWriteAtFile(handle, &n, buf, &off, nullptr), KES_ERROR_INVALID_HANDLE);
    EXPECT_EQ(KesWriteFile(handle, &n, buf), KES_ERROR_INVALID_HANDLE);
    EXPECT_EQ(KesReadAtFile(handle, &n, buf, &off, nullptr), KES_ERROR_INVALID_HANDLE);
    EXPECT_EQ(KesLengthFile(handle, &n, nullptr), KES_ERROR_INVALID_HANDLE);
  }
}

TEST_F(FileServicesTest, CloseClearsTheHandleVariable) {
  uint32_t h = MakeOpen("a", 10);
  ASSERT_GE(h, 3u);
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
  EXPECT_EQ(h, 0u);
  // A number above 2 passes the standard-handle check, so the refusal comes back as
  // KES_ERROR_INVALID_HANDLE instead of DBE_BAD_HANDLE, again with the variable unchanged.
  uint32_t stale = 1000;  // no such descriptor
  EXPECT_EQ(KesCloseFile(&stale, nullptr), KES_ERROR_INVALID_HANDLE);
  EXPECT_EQ(stale, 1000u);
}

TEST_F(FileServicesTest, CreateMakesAnEmptyFileAndRefusesAnExistingOne) {
  EXPECT_EQ(KesCreateFile(File("new").c_str(), nullptr), 0u);
  EXPECT_TRUE(FileExists(File("new")));
  EXPECT_TRUE(ReadWholeFile(File("new")).empty());
  WriteWholeFile(File("old"), {1, 2, 3});
  // Checking the contents afterwards matters as much as the code: a create that truncated first
  // and reported later would lose the bytes 1, 2, 3.
  EXPECT_EQ(KesCreateFile(File("old").c_str(), nullptr), KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(File("old")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(KesCreateFile(File("no/such/dir/x").c_str(), nullptr), KES_ERROR_PATH_NOT_FOUND);
}

TEST_F(FileServicesTest, OpenCodes) {
  WriteWholeFile(File("f"), {1});
  ASSERT_EQ(KesCreateDir(File("d").c_str()), 0u);
  EXPECT_EQ(KesCreateDir(File("d").c_str()), KES_ERROR_FILE_EXISTS);
  struct Case {
    std::string path;
    uint32_t mode;
    uint32_t want;
  };
  // The low bits of the mode hold the access and the next hex digit the sharing: 0x42 is access 2
  // with share 0x40, and 0x52 differs only in its share digit. A plain file used as a directory,
  // as in f/x, counts as a missing path and not a missing file. A directory cannot be opened even
  // for reading. The 300-character name is longer than a single path component may be.
  const Case kCases[] = {
      {File("missing"), 0x42, KES_ERROR_FILE_NOT_FOUND},
      {File("nodir/f"), 0x42, KES_ERROR_PATH_NOT_FOUND},
      {File("f/x"), 0x42, KES_ERROR_PATH_NOT_FOUND},
      {File("d"), 0x40, KES_ERROR_ACCESS_DENIED},
      {File("f"), 0x43, KES_ERROR_INVALID_PARAMETER},  // access 3
      {File("f"), 0x52, KES_ERROR_INVALID_PARAMETER},  // share 0x50
      {File(std::string(300, 'n')), 0x42, KES_ERROR_FILENAME_EXCED_RANGE},
      {File("f"), 0x42, 0},
      {File("f"), 0x400012, 0},  // flags byte in bits 16..23 (write-through)
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    uint32_t h = 0;
    EXPECT_EQ(KesOpenFile(c.path.c_str(), c.mode, &h, nullptr), c.want);
    if (c.want == 0) {
      EXPECT_GE(h, 3u);
      EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
    } else {
      // A failed open leaves the handle variable at the 0 it was given, so the caller cannot
      // mistake it for an open file.
      EXPECT_EQ(h, 0u);
    }
  }
}

TEST_F(FileServicesTest, OpenModeConversionReachesTheSystem) {
  WriteWholeFile(File("f"), {1, 2, 3});
  // 0x600012 -> 0x6012: write-through, read-write, deny both.
  uint32_t h = 0;
  // The byte in bits 16..23 moves down to bits 8..15, so 0x60 becomes 0x6000, and the low byte
  // 0x12 stays. The descriptor flags read back below show that the converted mode took effect:
  // access 2 as O_RDWR and write-through as O_DSYNC.
  ASSERT_EQ(KesOpenFile(File("f").c_str(), KES_OPEN_CREATED, &h, nullptr), 0u);
  int fl = fcntl(static_cast<int>(h), F_GETFL);
  EXPECT_EQ(fl & O_ACCMODE, O_RDWR);
  EXPECT_NE(fl & O_DSYNC, 0);
  // Close-on-exec keeps a program started by this process from inheriting the database file's
  // descriptor.
  EXPECT_NE(fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC, 0);
  uint32_t other = 0;
  // The second open asks for read access and denies nothing itself, yet it fails because the first
  // handle denies both. Once that handle is closed the same mode succeeds, so closing must also
  // give up the sharing claim.
  EXPECT_EQ(KesOpenFile(File("f").c_str(), 0x40, &other, nullptr), KES_ERROR_SHARING_VIOLATION);
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
  // Read-only: writes are refused by the system.
  ASSERT_EQ(KesOpenFile(File("f").c_str(), 0x40, &h, nullptr), 0u);
  EXPECT_EQ(fcntl(static_cast<int>(h), F_GETFL) & O_ACCMODE, O_RDONLY);
  uint32_t n = 1, off = 0;
  // The handle is open and valid, but a write through a read-only descriptor is reported with the
  // same code as a bad handle.
  EXPECT_EQ(KesWriteAtFile(h, &n, "x", &off, nullptr), KES_ERROR_INVALID_HANDLE);
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
}

TEST_F(FileServicesTest, PositionedTransfers) {
  uint32_t h = MakeOpen("t", 500);
  // A zero-length write at 100 cuts a 500-byte file to 100 bytes.
  uint32_t n = 0, off = 100, length = 0;
  // With n at 0 no data is transferred and the offset becomes the new file size, so a caller that
  // computes a count must not let it reach 0 by accident.
  EXPECT_EQ(KesWriteAtFile(h, &n, "", &off, nullptr), 0u);
  EXPECT_EQ(KesLengthFile(h, &length, nullptr), 0u);
  EXPECT_EQ(length, 100u);
  // ... and beyond the end it extends the file.
  off = 500;
  EXPECT_EQ(KesWriteAtFile(h, &n, "", &off, nullptr), 0u);
  EXPECT_EQ(KesLengthFile(h, &length, nullptr), 0u);
  EXPECT_EQ(length, 500u);
  EXPECT_EQ(ReadWholeFile(File("t"))[99], 99);
  // Offset 100 held the value 100 before the cut. Reading 0 there shows that growing the file
  // again fills the gap with zeros and does not bring old data back.
  EXPECT_EQ(ReadWholeFile(File("t"))[100], 0);

  // 32 bytes asked at 490 of 500: 38 with count 10, the 10 bytes read, and
  // zeros after them: no stale byte can pass for data.
  uint8_t buf[32];
  // The 0xEE fill makes untouched bytes visible. File offset 499 lies in the zero-filled
  // extension, so buf[9] is 0 only if the read stored it, and the 22 bytes after the first 10 are
  // 0 only if the tail was cleared.
  std::memset(buf, 0xEE, sizeof buf);
  n = 32;
  off = 490;
  EXPECT_EQ(KesReadAtFile(h, &n, buf, &off, nullptr), KES_ERROR_HANDLE_EOF);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(buf[9], 0);
  EXPECT_EQ(std::vector<uint8_t>(buf + 10, buf + 32), std::vector<uint8_t>(22, 0));
  std::memset(buf, 0xEE, sizeof buf);
  n = 4;
  off = 600;
  EXPECT_EQ(KesReadAtFile(h, &n, buf, &off, nullptr), KES_ERROR_HANDLE_EOF);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), std::vector<uint8_t>(4, 0));
  // Clearing stops at the requested count: four bytes were asked for, so the fifth keeps its fill
  // and memory past the caller's buffer is not touched.
  EXPECT_EQ(buf[4], 0xEE);

  // A write lands exactly where asked.
  n = 3;
  off = 10;
  EXPECT_EQ(KesWriteAtFile(h, &n, "XYZ", &off, nullptr), 0u);
  EXPECT_EQ(n, 3u);
  auto bytes = ReadWholeFile(File("t"));
  // The slice covers offsets 9 to 13. Its outer bytes still hold their own offsets, 0x09 and 0x0D,
  // so the three-byte write spilled over on neither side.
  EXPECT_EQ(std::string(bytes.begin() + 9, bytes.begin() + 14), std::string("\x09XYZ\x0D", 5));
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
}

TEST_F(FileServicesTest, LengthAndPositionedTransfersLeaveThePosition) {
  uint32_t h = MakeOpen("p", 500);
  uint32_t pos = 123;
  ASSERT_EQ(KesSeekFile(h, KES_SEEK_BEGIN, &pos, nullptr), 0u);
  uint32_t length = 7;
  EXPECT_EQ(KesLengthFile(h, &length, nullptr), 0u);
  EXPECT_EQ(length, 500u);
  uint8_t b[4];
  uint32_t n = 4, off = 0;
  EXPECT_EQ(KesReadAtFile(h, &n, b, &off, nullptr), 0u);
  // n is still 4 after the full read, and b holds bytes 0 to 3 of the file, so this write puts
  // back what was there and the later read at 123 sees the original pattern.
  EXPECT_EQ(KesWriteAtFile(h, &n, b, &off, nullptr), 0u);
  // The seek variable carries the distance in and the resulting position out. It must be 0 here,
  // or the query itself would move the position.
  pos = 0;
  EXPECT_EQ(KesSeekFile(h, KES_SEEK_CURRENT, &pos, nullptr), 0u);
  EXPECT_EQ(pos, 123u);
  // Reads at the position.
  n = 2;
  EXPECT_EQ(KesReadFile(h, &n, b), 0u);
  EXPECT_EQ(b[0], 123);
  EXPECT_EQ(b[1], 124);
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
}

TEST_F(FileServicesTest, SeekMethods) {
  uint32_t h = MakeOpen("s", 500);
  FileOptions with_bit = {0, KES_OPTION_SEEK_FLAG};
  struct Case {
    uint32_t method;
    int32_t distance;
    uint32_t want_rc;
    uint32_t want_pos;
  };
  // The rows depend on their order, since each seek starts where the last one ended: 100, then 100
  // - 40 = 60, then 500 - 1 = 499, then 500 + 10 = 510, which may lie past the end. The next three
  // are refused and leave 510 in place; 510 - 600 would be negative.
  constexpr Case kCases[] = {
      {KES_SEEK_BEGIN, 100, 0, 100},
      {KES_SEEK_CURRENT, -40, 0, 60},
      {KES_SEEK_END, -1, 0, 499},
      {KES_SEEK_END, 10, 0, 510},
      {KES_SEEK_BEGIN, -1, 87, 510},
      {KES_SEEK_CURRENT, -600, 87, 510},
      {3, 0, KES_ERROR_INVALID_FUNCTION, 510},
      {0x80 | KES_SEEK_BEGIN, 7, 0, 7},  // bit 7 is cleared before the system
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method * 1000 + c.distance);
    // The distance passes through an unsigned variable but is taken as signed: -40 travels as
    // 0xFFFFFFD8 and still moves back by 40.
    uint32_t off = static_cast<uint32_t>(c.distance);
    EXPECT_EQ(KesSeekFile(h, c.method, &off, &with_bit), c.want_rc);
    uint32_t now = 0;
    ASSERT_EQ(KesSeekFile(h, KES_SEEK_CURRENT, &now, nullptr), 0u);
    EXPECT_EQ(now, c.want_pos);
  }
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
}

TEST_F(FileServicesTest, WriteAtCurrentPositionAndZeroLengthCut) {
  uint32_t h = MakeOpen("w", 50);
  uint32_t pos = 20;
  ASSERT_EQ(KesSeekFile(h, KES_SEEK_BEGIN, &pos, nullptr), 0u);
  uint32_t n = 0;
  EXPECT_EQ(KesWriteFile(h, &n, ""), 0u);  // cuts at the position
  EXPECT_EQ(ReadWholeFile(File("w")).size(), 20u);
  n = 2;
  // The size of 22 also proves that the cut left the position at 20; a write from the start of the
  // file would have left the size at 20.
  EXPECT_EQ(KesWriteFile(h, &n, "ab"), 0u);
  EXPECT_EQ(ReadWholeFile(File("w")).size(), 22u);
  EXPECT_EQ(KesUpdateDirEntry(h, nullptr), 0u);
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
  EXPECT_EQ(KesUpdateDirEntry(999, nullptr), KES_ERROR_INVALID_HANDLE);
}

TEST_F(FileServicesTest, DeleteAndMove) {
  WriteWholeFile(File("a"), {1});
  WriteWholeFile(File("b"), {2});
  // Moving never replaces an existing target, and the refused move leaves the source in place,
  // which the next move to a free name relies on.
  EXPECT_EQ(KesMoveFile(File("a").c_str(), File("b").c_str()), KES_ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadWholeFile(File("b")), std::vector<uint8_t>{2});
  EXPECT_EQ(KesMoveFile(File("a").c_str(), File("c").c_str()), 0u);
  EXPECT_FALSE(FileExists(File("a")));
  EXPECT_EQ(KesMoveFile(File("a").c_str(), File("d").c_str()), KES_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(KesDeleteFile(File("c").c_str(), nullptr), 0u);
  EXPECT_EQ(KesDeleteFile(File("c").c_str(), nullptr), KES_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(KesDeleteFile(File("x/c").c_str(), nullptr), KES_ERROR_PATH_NOT_FOUND);
}

TEST_F(FileServicesTest, IsRemote) {
  uint32_t remote = 77, type = 77;
  EXPECT_EQ(KesIsRemote(0, 27, &remote, &type), KES_ERROR_INVALID_DRIVE);
  EXPECT_EQ(remote, 77u);
  // A local drive leaves both outputs as the caller set them.
  EXPECT_EQ(KesIsRemote(0, 0, &remote, &type), 0u);
  EXPECT_EQ(KesIsRemote(0, 3, &remote, &type), 0u);
  uint32_t h = MakeOpen("r", 1);
  EXPECT_EQ(KesIsRemote(h, 0, &remote, &type), 0u);
  EXPECT_LE(remote, 1u);
  // The low 15 bits give the kind of handle and bit 15 repeats the remote flag. The test accepts
  // either flag value, so it holds on local and network file systems alike, but the two outputs
  // must agree.
  EXPECT_EQ(type & 0x7FFF, 1u);  // a disk file
  EXPECT_EQ((type >> 15) & 1, remote);
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);
  EXPECT_EQ(KesIsRemote(999, 0, &remote, &type), KES_ERROR_INVALID_HANDLE);
}

TEST_F(FileServicesTest, HandleCount) {
  uint32_t limit = 0;
  ASSERT_EQ(kes::CurrentEnv()->GetHandleLimit(&limit), 0u);
  // Asking for ten fewer than the current limit means nothing has to be raised; a limit of 1024
  // gives 1014. With a limit of 10 or less the unsigned subtraction would reach 0 or wrap, so 1 is
  // used.
  uint32_t count = limit > 10 ? limit - 10 : 1;
  uint32_t want = count;
  EXPECT_EQ(KesSetHandleCount(&count), 0u);
  EXPECT_EQ(count, want);  // at or below the limit: nothing changes
  EXPECT_EQ(kes::CurrentEnv()->GetHandleLimit(&limit), 0u);
  EXPECT_GE(limit, want);
}

TEST_F(FileServicesTest, FileRoutineTableReachesThePlatformUnchecked) {
  FileRoutineTable t;
  std::memset(&t, 0, sizeof t);
  // The count is set after the memset, which would otherwise wipe it, and before KesGetVar
  // receives the table. The test then calls twelve different routines through it.
  t.entryCount = 12;
  ASSERT_EQ(KesGetVar(VAR_FILE_ROUTINES, reinterpret_cast<uint32_t*>(&t)), 0u);
  EXPECT_EQ(t.createFile(File("r").c_str()), 0u);
  EXPECT_EQ(t.createFile(File("r").c_str()), KES_ERROR_FILE_EXISTS);
  uint32_t h = 0;
  ASSERT_EQ(t.openFile(File("r").c_str(), 0x42, &h), 0u);
  uint32_t n = 5;
  EXPECT_EQ(t.writeFile(h, &n, "hello"), 0u);
  uint32_t off = 0;
  // Method 0x80 is a seek from the beginning once bit 7 is dropped. It takes the position from 5
  // back to 0, so the read of 8 bytes finds the 5 written ones and then the end.
  EXPECT_EQ(t.seekFile(h, 0x80, &off), 0u);
  char buf[8] = {};
  n = 8;
  EXPECT_EQ(t.readFile(h, &n, buf), KES_ERROR_HANDLE_EOF);
  EXPECT_EQ(n, 5u);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(t.commitFile(h), 0u);
  off = 0;
  n = 5;
  EXPECT_EQ(t.lockFile(h, 0x80, &off, &n, 0), 0u);  // bit 7 ignored
  EXPECT_EQ(t.lockFile(h, 1, &off, &n, 0), 0u);
  // This close takes the handle by value, so unlike KesCloseFile it cannot clear the caller's
  // variable; h keeps a stale number after the next line.
  EXPECT_EQ(t.closeFile(2), DBE_BAD_HANDLE);
  EXPECT_EQ(t.closeFile(h), 0u);
  EXPECT_EQ(t.moveFile(File("r").c_str(), File("s").c_str()), 0u);
  EXPECT_EQ(t.deleteFile(File("s").c_str()), 0u);
  EXPECT_EQ(t.createDir(File("dd").c_str()), 0u);
  uint32_t remote = 9, type = 9;
  EXPECT_EQ(t.isRemote(0, 30, &remote, &type), KES_ERROR_INVALID_DRIVE);
}

// --- The fault-injection seam --------------------------------------------

TEST_F(FileServicesTest, FaultEnvFailsTheNthCallAndShortensTransfers) {
  uint32_t h = MakeOpen("f", 100);
  FaultEnv env;
  // The file is made and opened before the environment is swapped, so the setup is neither counted
  // nor exposed to an injected failure.
  ScopedEnv scoped(&env);
  uint8_t buf[16];

  // The call number counts from this arming: the first read succeeds, the second fails and the
  // third succeeds again, so a fault strikes once.
  env.FailAt(Op::kRead, 2, KES_ERROR_INVALID_HANDLE);
  uint32_t n = 16, off = 0;
  EXPECT_EQ(KesReadAtFile(h, &n, buf, &off, nullptr), 0u);
  EXPECT_EQ(KesReadAtFile(h, &n, buf, &off, nullptr), KES_ERROR_INVALID_HANDLE);
  EXPECT_EQ(n, 0u);  // a failed read moves nothing
  // The failed read set n to 0. Without this reset the next call would ask for no bytes and prove
  // nothing.
  n = 16;
  EXPECT_EQ(KesReadAtFile(h, &n, buf, &off, nullptr), 0u);

  env.FailAt(Op::kRead, 1, KES_ERROR_HANDLE_EOF);  // short read, tail zeroed
  n = 16;
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(KesReadAtFile(h, &n, buf, &off, nullptr), KES_ERROR_HANDLE_EOF);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(std::vector<uint8_t>(buf + 8, buf + 16), std::vector<uint8_t>(8, 0));

  env.FailAt(Op::kWrite, 1, KES_ERROR_HANDLE_DISK_FULL);  // short write
  n = 16;
  off = 0;
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(KesWriteAtFile(h, &n, buf, &off, nullptr), KES_ERROR_HANDLE_DISK_FULL);
  // Unlike a short read, which reports 8 of 16, a short write does not lower the count, so the
  // caller cannot learn from n how much reached the file.
  EXPECT_EQ(n, 16u);  // count left as it was
  env.FailAt(Op::kWrite, 1, KES_ERROR_DISK_FULL);
  // Changing the size counts as a write operation for fault injection, so an armed write fault
  // hits it too.
  EXPECT_EQ(kes::SetFileSize(h, 10, nullptr), KES_ERROR_DISK_FULL);
  env.FailAt(Op::kCommit, 1, 29);
  EXPECT_EQ(KesUpdateDirEntry(h, nullptr), 29u);
  env.FailAt(Op::kLock, 1, KES_ERROR_LOCK_VIOLATION);
  off = 0;
  n = 1;
  EXPECT_EQ(KesLockFile(h, 0, &off, &n, 0, nullptr), KES_ERROR_LOCK_VIOLATION);
  env.FailAt(Op::kOpen, 1, KES_ERROR_TOO_MANY_OPEN_FILES);
  uint32_t h2 = 0;
  EXPECT_EQ(KesOpenFile(File("f").c_str(), 0x42, &h2, nullptr), KES_ERROR_TOO_MANY_OPEN_FILES);
  env.FailAt(Op::kClose, 1, KES_ERROR_INVALID_HANDLE);
  uint32_t keep = h;
  EXPECT_EQ(KesCloseFile(&keep, nullptr), KES_ERROR_INVALID_HANDLE);
  EXPECT_EQ(keep, h);  // a failed close leaves the handle variable
  // Calls keeps a running total across the armings: three reads under the first fault and one
  // under the second.
  EXPECT_EQ(env.Calls(Op::kRead), 4u);
  env.Disarm();
  // The injected failure did not close the descriptor, so h is still open and has to be closed
  // here.
  EXPECT_EQ(KesCloseFile(&h, nullptr), 0u);

  // Half of the short write reached the file: exactly 8 bytes 0xAA.
  auto bytes = ReadWholeFile(File("f"));
  // The size of 100 shows that the failed SetFileSize to 10 cut nothing, and offset 8 still holds
  // its original value 8.
  ASSERT_EQ(bytes.size(), 100u);
  EXPECT_EQ(bytes[7], 0xAA);
  EXPECT_EQ(bytes[8], 8);
}

}  // namespace
