// Progress on standard error: shown when it is a terminal (a pseudo-terminal
// here, through python3's pty module), never when it is a file or a pipe,
// and not with --quiet.
#include <string>
#include <vector>

#include "cli/cli_fixture.h"

namespace kes::testing {
namespace {

TEST_F(KesdbCli, ProgressOnlyOnATerminalAndNotWhenQuiet) {
  if (!HavePython()) GTEST_SKIP() << "python3 not installed";
  std::string csv = "ID,NAME\r\n";
  for (int i = 0; i < 5000; ++i) csv += std::to_string(i) + ",name " + std::to_string(i) + "\r\n";
  Put("big.csv", csv);
  // Runs the command with standard error on a pseudo-terminal and writes
  // what the terminal received to tty.txt.
  Put("on_terminal.py",
      "import os, pty, subprocess, sys\n"
      "master, slave = pty.openpty()\n"
      "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL,\n"
      "                     stdout=open('out.txt', 'wb'), stderr=slave)\n"
      "os.close(slave)\n"
      "seen = b''\n"
      "while True:\n"
      "    try:\n"
      "        chunk = os.read(master, 4096)\n"
      "    except OSError:\n"
      "        break\n"
      "    if not chunk:\n"
      "        break\n"
      "    seen += chunk\n"
      "open('tty.txt', 'wb').write(seen)\n"
      "sys.exit(p.wait())\n");
  auto on_terminal = [&](const std::vector<std::string>& args) {
    std::string command =
        "cd " + Quote(dir_.path()) + " && /usr/bin/python3 on_terminal.py " + Quote(tool_);
    for (const std::string& a : args) command += " " + Quote(a);
    EXPECT_TRUE(Shell(command)) << command;
    return Get("tty.txt");
  };
  std::string seen = on_terminal({"import", "a.dbf", "big.csv", "--create"});
  EXPECT_NE(seen.find("import"), std::string::npos) << seen;
  EXPECT_NE(seen.find("%"), std::string::npos) << seen;
  EXPECT_NE(Get("out.txt").find("imported 5000 records"), std::string::npos);
  seen = on_terminal({"export", "a.dbf", "--output", "a.csv"});
  EXPECT_NE(seen.find("export"), std::string::npos) << seen;
  seen = on_terminal({"--quiet", "import", "b.dbf", "big.csv", "--create"});
  EXPECT_EQ(seen, "");
  seen = on_terminal({"export", "a.dbf", "--output", "a2.csv", "--quiet"});
  EXPECT_EQ(seen, "");
  // Standard error a file: silent.
  Result r = Ok({"import", "c.dbf", "big.csv", "--create"});
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kes::testing
