// check, repair and reindex: the library's checks and repairs
// (KesCheck*, KesRepair*) with every finding and change printed.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"

namespace kesdb {
namespace {

// Runs the library's checks and repairs on a data file, its memo file and its indexes, and turns
// what they report through callbacks into text or JSON and an exit code. A check passes one
// Findings object as the callback context, so PrintProblem counts problems and notes across the
// steps of a run, and the result is decided from those totals. A repair first saves a trailing
// partial record, then repairs the data file, and only then rebuilds the indexes, which are
// derived from it.
const char* WhereName(uint32_t where) {
  switch (where) {
    case KES_AT_OFFSET:
      return "offset";
    case KES_AT_FIELD:
      return "field";
    case KES_AT_RECORD:
      return "record";
    case KES_AT_BLOCK:
      return "block";
    case KES_AT_NODE:
      return "node";
    default:
      return "file";
  }
}

// One object lives for a whole check run. `shown` counts problems alone and decides the result;
// both counters together tell whether a JSON item has been printed yet.
struct Findings {
  bool json = false;
  uint32_t shown = 0;
  uint32_t notes = 0;
};

// The byte after the last record is the end-of-file mark many writers leave
// out or write otherwise (Visual FoxPro, python-dbf); records are counted by
// the header, so its absence is a note, not a problem.
bool IsNote(const KesCheckProblem* p) { return p->kind == KES_CHECK_DATA_END; }

// `context` must be the Findings given to the check. In JSON an item opens with a comma unless
// both counters are still 0, so the increment has to come after the printing.
uint32_t PrintProblem(void* context, const KesCheckProblem* p) {
  auto* f = static_cast<Findings*>(context);
  const bool note = IsNote(p);
  if (f->json) {
    std::printf(
        "%s\n    {\"file\": %s, \"kind\": %u, \"where\": \"%s\", \"location\": %u, "
        "\"code\": %u, \"code_name\": \"%s\", \"note\": %s, \"message\": %s}",
        f->shown + f->notes ? "," : "", JsonString(p->fileName).c_str(), p->kind,
        WhereName(p->where), p->location, p->code, KesErrorName(p->code), note ? "true" : "false",
        JsonString(p->message).c_str());
  } else if (note) {
    std::printf("%s: note: %s\n", p->fileName, p->message);
  } else if (p->code != 0) {
    std::printf("%s: %s\n    [%s]\n", p->fileName, p->message, CodeText(p->code).c_str());
  } else {
    std::printf("%s: %s\n", p->fileName, p->message);
  }
  ++(note ? f->notes : f->shown);
  return 0;
}

uint32_t PrintChange(void*, const KesCheckProblem* p) {
  std::printf("%s: %s\n", p->fileName, p->message);
  return 0;
}

}  // namespace

// A step that could not finish gives kExitError, which outranks kExitProblem for problems found.
int CmdCheck(const std::string& data, const std::vector<std::string>& indexes, uint32_t filter,
             bool json) {
  Findings findings;
  findings.json = json;
  if (json) std::printf("{\"problems\": [");
  struct Step {
    std::string file;
    uint32_t rc;
  };
  std::vector<Step> steps;
  uint32_t count = 0;
  steps.push_back({data, KesCheckDataFile(data.c_str(), PrintProblem, &findings, &count, nullptr)});
  // A data file the check cannot read (gone, no permission) would fail
  // each later step again with the same message.
  const bool readable = steps[0].rc == 0 || steps[0].rc == DBE_CHECK_FAILED;
  if (readable) {
    steps.push_back(
        {data, KesCheckMemoFile(data.c_str(), PrintProblem, &findings, &count, nullptr)});
  }
  for (const std::string& ix : readable ? indexes : std::vector<std::string>{}) {
    steps.push_back({ix, KesCheckIx4File(data.c_str(), ix.c_str(), filter, PrintProblem, &findings,
                                         &count, nullptr)});
  }
  bool failed = false, error = false;
  std::string errors;
  for (const Step& s : steps) {
    // A step that returns DBE_CHECK_FAILED after reporting notes alone, such as a missing end
    // mark, leaves `shown` at 0 and does not fail the run.
    if (s.rc == DBE_CHECK_FAILED && findings.shown > 0) failed = true;
    if (s.rc != 0 && s.rc != DBE_CHECK_FAILED) {
      error = true;
      errors += s.file + ": the check could not run to the end: " + CodeText(s.rc) + "\n";
    }
  }
  if (json) {
    // Closes the list opened before the first step, so between the two only PrintProblem's items
    // may go to standard output.
    std::printf("%s], \"problem_count\": %u, \"ok\": %s, \"errors\": %s}\n",
                findings.shown + findings.notes ? "\n  " : "", findings.shown,
                !failed && !error ? "true" : "false", JsonString(errors).c_str());
  } else if (!failed && !error) {
    std::printf("ok: %s%s checked, no problems\n", data.c_str(),
                indexes.empty() ? ""
                                : (" and " + std::to_string(indexes.size()) +
                                   (indexes.size() == 1 ? " index" : " indexes"))
                                      .c_str());
  } else if (failed) {
    std::printf("%u problem%s found\n", findings.shown, findings.shown == 1 ? "" : "s");
  }
  if (error) std::fputs(errors.c_str(), stderr);
  return error ? kExitError : failed ? kExitProblem : kExitOk;
}

int CmdRepair(const std::string& data, const std::vector<std::string>& indexes, uint32_t filter) {
  // Bytes of a trailing partial record are kept aside before the repair
  // cuts them off.
  DataHeader header{};
  uint32_t fields = 0;
  uint32_t rc = KesDataInfoFile(data.c_str(), kReadShared, &header, &fields, nullptr);
  if (rc != 0) Fail(data, "cannot read the header", rc);
  struct stat st;
  if (stat(data.c_str(), &st) != 0) FailText(data + ": cannot stat: " + std::strerror(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // These guards keep the subtraction from wrapping on a file shorter than its header, and the
  // remainder from dividing by zero.
  if (header.recordLength > 0 && size > header.headerLength) {
    const uint64_t rest = (size - header.headerLength) % header.recordLength;
    if (rest > 0) {
      const std::string bytes = ReadWholeFile(data);
      // With a 97-byte header, 20-byte records and a 165-byte file, rest is 68 % 20 = 8: 7 bytes
      // are saved if the last one is the end mark, otherwise 8. Whole records plus the mark give
      // rest 1 and save nothing.
      const uint64_t partial =
          static_cast<uint8_t>(bytes.back()) == DATA_END_OF_FILE ? rest - 1 : rest;
      if (partial > 0) {
        const std::string saved = data + ".partial";
        WriteWholeFile(saved, bytes.substr(bytes.size() - rest, partial));
        std::printf("%s: the %llu bytes of the trailing partial record are saved in %s\n",
                    data.c_str(), static_cast<unsigned long long>(partial), saved.c_str());
      }
    }
  }
  uint32_t changes = 0;
  rc = KesRepairDataFile(data.c_str(), PrintChange, nullptr, &changes, nullptr);
  if (rc != 0) Fail(data, "cannot repair", rc);
  if (changes == 0) std::printf("%s: header and records agree; nothing changed\n", data.c_str());
  for (const std::string& ix : indexes) {
    int code = CmdReindex(ix, data, filter, 0);
    if (code != kExitOk) return code;
  }
  return kExitOk;
}

// Also serves repair, import and pack, which pass 0 for `fill`. A failure leaves through Fail, so
// a normal return is kExitOk.
int CmdReindex(const std::string& index, const std::string& data, uint32_t filter, uint32_t fill) {
  uint32_t rc = 0;
  {
    // The inner block ends the Progress object before a failure is reported.
    Progress progress("reindex");
    rc = KesRepairIx4File(data.c_str(), index.c_str(), filter, fill, Progress::Hook, PrintChange,
                          nullptr, nullptr);
  }
  if (rc != 0) Fail(index, "cannot rebuild from " + data, rc);
  return kExitOk;
}

}  // namespace kesdb
