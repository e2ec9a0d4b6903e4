// The shared library exports exactly the functions the public header
// declares: every Kes* function, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

// Compares two sets of names, one scraped from the header's text and one from the library's
// dynamic symbol table. The pattern cannot cross a semicolon or an opening parenthesis, so each
// match stays within one declaration and takes the Kes name just before its parameter list. The
// test then checks inclusion in both directions, so a missing export and an undeclared one are
// each reported by name.
std::set<std::string> HeaderFunctions() {
  std::ifstream in(std::string(KES_SOURCE_DIR) + "/include/kesdb32.h");
  std::stringstream text;
  text << in.rdbuf();
  std::string header = text.str();
  std::set<std::string> names;
  std::regex declaration(R"(KES_API\s+[^;(]*?\b(Kes\w+)\s*\()");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
       it != std::sregex_iterator(); ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

std::set<std::string> ExportedSymbols() {
  std::set<std::string> names;
  std::string command = std::string("nm -D --defined-only '") + KES_SHARED_LIBRARY + "'";
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line with fewer than three fields is skipped.
    if (fields >> address >> type >> name) names.insert(name);
  }
  EXPECT_EQ(pclose(p), 0) << command;
  return names;
}

TEST(ExportsTest, SharedLibraryExportsExactlyTheHeaderFunctions) {
  std::set<std::string> declared = HeaderFunctions();
  std::set<std::string> exported = ExportedSymbols();
  // Stops early if the pattern matched too little, since an empty set would make the first loop
  // pass without checking anything.
  ASSERT_GT(declared.size(), 90u) << "the header's declarations were not found";
  EXPECT_TRUE(declared.count("KesModuleInitTerm"));
  for (const std::string& name : declared)
    EXPECT_TRUE(exported.count(name)) << "not exported: " << name;
  for (const std::string& name : exported)
    EXPECT_TRUE(declared.count(name)) << "not declared: " << name;
}

}  // namespace
