// The fixture of the kesdb tool's end-to-end tests: the built executable
// run in a fresh directory, with its exit code, standard output and error
// kept for the test to look at.
#ifndef KESDB_TESTS_CLI_CLI_FIXTURE_H_
#define KESDB_TESTS_CLI_CLI_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kes::testing {

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

inline std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class KesdbCli : public TempDirTest {
 protected:
  void SetUp() override {
#ifdef KESDB_TOOL_PATH
    tool_ = KESDB_TOOL_PATH;
    ASSERT_TRUE(FileExists(tool_)) << tool_;
#else
    GTEST_SKIP() << "the kesdb tool is not built (CLI11 missing)";
#endif
  }

  // Runs kesdb in the test directory with `args` (each quoted), standard
  // input from `input` when given.
  Result Run(const std::vector<std::string>& args, const std::string& input = "",
             const std::string& wrapper = "") {
    std::string command = "cd " + Quote(dir_.path()) + " && " + wrapper + Quote(tool_);
    for (const std::string& a : args) command += " " + Quote(a);
    if (!input.empty()) {
      Put("stdin.txt", input);
      command += " < stdin.txt";
    } else {
      command += " < /dev/null";
    }
    command += " > out.txt 2> err.txt";
    const int raw = std::system(command.c_str());
    Result r;
    r.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = Text(ReadWholeFile(File("out.txt")));
    r.err = Text(ReadWholeFile(File("err.txt")));
    return r;
  }
  Result Ok(const std::vector<std::string>& args, const std::string& input = "") {
    Result r = Run(args, input);
    EXPECT_EQ(r.code, 0) << args[0] << ": " << r.err << r.out;
    return r;
  }
  void Put(const std::string& name, const std::string& text) {
    WriteWholeFile(File(name), std::vector<uint8_t>(text.begin(), text.end()));
  }
  std::string Get(const std::string& name) { return Text(ReadWholeFile(File(name))); }
  static bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

  // A table of five people with a memo field and two indexes.
  void MakePeople() {
    Ok({"create", "people.dbf", "--field", "NAME:C:20", "--field", "CITY:C:12", "--field",
        "AGE:N:3", "--field", "NOTE:M:10"});
    Put("people.csv",
        "NAME,CITY,AGE,NOTE\r\n"
        "Zoe Keller,Zürich,41,\"first, with comma\"\r\n"
        "adam Smith,London,29,\r\n"
        "Marie Curie,Paris,66,\"two\nlines\"\r\n"
        "Bjorn Berg,Oslo,35,\r\n"
        "eve Adams,Boston,52,\"say \"\"hi\"\"\"\r\n");
    Ok({"import", "people.dbf", "people.csv"});
    Ok({"index", "create", "name.ix4", "--on", "people.dbf", "--expr", "UPPER(NAME)",
        "--recno-order"});
    Ok({"index", "create", "age.ix4", "--on", "people.dbf", "--expr", "AGE", "--type", "s32"});
  }

  std::string tool_;
};

inline bool HavePython() {
  return std::system("/usr/bin/python3 -c 'import json' >/dev/null 2>&1") == 0;
}

inline bool HaveDbfread() {
  return std::system("/usr/bin/python3 -c 'import dbfread' >/dev/null 2>&1") == 0;
}

}  // namespace kes::testing

#endif  // KESDB_TESTS_CLI_CLI_FIXTURE_H_
