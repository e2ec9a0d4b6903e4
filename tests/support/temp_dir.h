// A fresh temporary directory per test, removed with everything in it when
// the test ends.
#ifndef KESDB_TESTS_SUPPORT_TEMP_DIR_H_
#define KESDB_TESTS_SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kes::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for checking what the engine wrote.
std::vector<uint8_t> ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
// Bytes from a hex text such as "03 7A 0C 10"; blanks and newlines are
// ignored.
std::vector<uint8_t> Hex(const std::string& text);
// The bytes as spaced hex, 16 to a line, for readable failure messages.
std::string ToHex(const std::vector<uint8_t>& bytes);

// A test fixture with a TempDir.
class TempDirTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

}  // namespace kes::testing

#endif  // KESDB_TESTS_SUPPORT_TEMP_DIR_H_
