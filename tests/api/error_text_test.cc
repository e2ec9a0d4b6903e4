// Names and messages of return codes: every code constant of the public
// header, and every code the platform layer maps errno to, has a distinct
// name and a message; any other value gets the fixed unknown texts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kesdb32.h"
#include "os/errno_map.h"

namespace {

// Every "#define DBE_x 123u" and "#define KES_ERROR_x 123u" of the header,
// by the name KesErrorName must give for it.
std::map<std::string, uint32_t> HeaderCodes() {
  std::ifstream in(std::string(KES_SOURCE_DIR) + "/include/kesdb32.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  std::map<std::string, uint32_t> codes;
  const std::regex define(R"(#define\s+(DBE_\w+|KES_(ERROR_\w+))\s+(\d+)u)");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), define);
       it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2].matched ? (*it)[2].str() : (*it)[1].str();
    codes[name] = static_cast<uint32_t>(std::stoul((*it)[3].str()));
  }
  return codes;
}

bool IsUnknown(uint32_t code) {
  return std::strcmp(KesErrorName(code), "unknown") == 0 &&
         std::strcmp(KesErrorText(code), "unknown return code") == 0;
}

TEST(ErrorTextTest, EveryHeaderCodeHasItsNameAndAMessage) {
  const std::map<std::string, uint32_t> codes = HeaderCodes();
  ASSERT_GT(codes.size(), 100u) << "the header's code constants were not found";
  std::set<std::string> names;
  std::set<std::string> texts;
  for (const auto& [name, code] : codes) {
    SCOPED_TRACE(name);
    ASSERT_NE(KesErrorName(code), nullptr);
    ASSERT_NE(KesErrorText(code), nullptr);
    EXPECT_EQ(std::string(KesErrorName(code)), name);
    EXPECT_FALSE(IsUnknown(code));
    EXPECT_GT(std::strlen(KesErrorText(code)), 3u);
    names.insert(KesErrorName(code));
    texts.insert(KesErrorText(code));
  }
  EXPECT_EQ(names.size(), codes.size()) << "two codes share a name";
  EXPECT_EQ(texts.size(), codes.size()) << "two codes share a message";
  EXPECT_STREQ(KesErrorName(0), "DBE_OK");
  EXPECT_STREQ(KesErrorName(2), "ERROR_FILE_NOT_FOUND");
  EXPECT_STREQ(KesErrorName(8502), "DBE_KEY_EXISTS");
}

TEST(ErrorTextTest, EveryCodeTheEngineMapsErrnoToIsNamed) {
  for (int err = 0; err < 200; ++err) {
    SCOPED_TRACE(err);
    EXPECT_FALSE(IsUnknown(kes::ErrnoToRc(err))) << kes::ErrnoToRc(err);
  }
}

TEST(ErrorTextTest, OtherCodesGiveTheFixedUnknownTexts) {
  for (uint32_t code : {7u, 16u, 999u, 8000u, 8191u, 8501u - 1, 8713u, 9000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(IsUnknown(code));
  }
}

}  // namespace

namespace {

TEST(LanguageDriverTest, BytesAndCodePagesBothWays) {
  struct Case {
    uint32_t byte;
    uint32_t code_page;
    uint32_t byte_for_new_file;  // what a new file in that code page gets
  };
  constexpr Case kCases[] = {
      {0x02, 850, 0x02},  {0x37, 850, 0x02},  {0x57, 1252, 0x03}, {0x03, 1252, 0x03},
      {0x65, 866, 0x65},  {0x26, 866, 0x65},  {0xC9, 1251, 0xC9}, {0x04, 10000, 0x04},
      {0x7B, 932, 0x7B},  {0xCC, 1257, 0xCC},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(KesCodePageOfLanguage(c.byte), c.code_page);
    EXPECT_EQ(KesLanguageOfCodePage(c.code_page), c.byte_for_new_file);
  }
  for (uint32_t unknown : {0u, 0x05u, 0xFFu, 0x100u, 0x102u}) {
    EXPECT_EQ(KesCodePageOfLanguage(unknown), 0u) << unknown;
  }
  for (uint32_t unknown : {0u, 9999u, 65001u}) EXPECT_EQ(KesLanguageOfCodePage(unknown), 0u);
}

}  // namespace
