// Running the third-party dBASE tools from a test: a shell command with its
// standard output captured, and checks for whether a tool is installed so
// that a test can skip where it is not (CI installs them all).
#ifndef KESDB_TESTS_COMPAT_COMPAT_UTIL_H_
#define KESDB_TESTS_COMPAT_COMPAT_UTIL_H_

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kes::testing {

// Runs `command` with /bin/sh; returns its standard output and stores its
// exit status.
inline std::string RunCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int raw = pclose(pipe);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

inline bool CommandWorks(const std::string& command) {
  int status = 0;
  RunCommand(command + " >/dev/null 2>&1", &status);
  return status == 0;
}

// Debian's python3 modules live with the system interpreter, which is not
// always the first python3 on PATH.
inline const char* SystemPython() { return "/usr/bin/python3 -W ignore"; }

inline bool HavePythonModule(const std::string& module) {
  return CommandWorks(std::string(SystemPython()) + " -c 'import " + module + "'");
}

inline bool HaveTool(const std::string& tool) { return CommandWorks("command -v " + tool); }

}  // namespace kes::testing

#endif  // KESDB_TESTS_COMPAT_COMPAT_UTIL_H_
