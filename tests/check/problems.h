// What the check tests share: a check hook that keeps every problem a
// check reports, and a text of them for failure messages.
#ifndef KESDB_TESTS_CHECK_PROBLEMS_H_
#define KESDB_TESTS_CHECK_PROBLEMS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kesdb32.h"

namespace kes::testing {

struct Problem {
  uint32_t kind;
  uint32_t code;
  std::string file;
  uint32_t where;
  uint32_t location;
  std::string message;
};

// A KesCheckHook: appends the problem to the std::vector<Problem> that
// `context` points to, and lets the check go on.
inline uint32_t Collect(void* context, const KesCheckProblem* p) {
  static_cast<std::vector<Problem>*>(context)->push_back(
      {p->kind, p->code, p->fileName, p->where, p->location, p->message});
  return 0;
}

// One line a problem: kind @where:location message.
inline std::string Describe(const std::vector<Problem>& problems) {
  std::string text;
  for (const Problem& p : problems) {
    text += std::to_string(p.kind) + " @" + std::to_string(p.where) + ":" +
            std::to_string(p.location) + " " + p.message + "\n";
  }
  return text;
}

}  // namespace kes::testing

#endif  // KESDB_TESTS_CHECK_PROBLEMS_H_
