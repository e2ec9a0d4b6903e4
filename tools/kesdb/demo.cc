// kesdb demo: a customers table of 100,000 records with a memo field and
// two indexes, built and then used through the other commands, each step
// timed.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"

namespace kesdb {
namespace {

// Times the block it lives in: the constructor prints the heading and the destructor the elapsed
// time. The steady clock keeps a change of the system time out of the result.
class Timer {
 public:
  explicit Timer(const char* what) : what_(what), start_(std::chrono::steady_clock::now()) {
    std::printf("\n== %s\n", what);
    std::fflush(stdout);
  }
  ~Timer() {
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
            .count();
    std::printf("-- %s: %.1f ms\n", what_, ms);
    std::fflush(stdout);
  }

 private:
  // The pointer is kept, not the text, so the text must outlive the timer.
  const char* what_;
  std::chrono::steady_clock::time_point start_;
};

// A small deterministic generator, so that every run makes the same table.
uint32_t Next(uint32_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 17;
  *state ^= *state << 5;
  // An xorshift step. The state must not be 0, since shifts and XORs of 0 stay 0 for ever. From 1
  // it goes to 8193, is unchanged by the right shift, and ends at 270369.
  return *state;
}

// AddCustomers picks with % 20 here and in kLast, and with % 12 in kCities; a change in the length
// of a list needs the same change there. The longest name, "Margaret Stroustrup" with a two-digit
// number, has 22 characters and fits the 24 of NAME.
const char* const kFirst[] = {"Ada",    "Alan",   "Barbara", "Bjarne",   "Claude",
                              "Donald", "Edsger", "Frances", "Grace",    "John",
                              "Ken",    "Leslie", "Linus",   "Margaret", "Niklaus",
                              "Radia",  "Rob",    "Tony",    "Zoë",      "Émile"};
const char* const kLast[] = {"Lovelace", "Turing",   "Liskov",   "Stroustrup", "Shannon",
                             "Knuth",    "Dijkstra", "Allen",    "Hopper",     "McCarthy",
                             "Thompson", "Lamport",  "Torvalds", "Hamilton",   "Wirth",
                             "Perlman",  "Pike",     "Hoare",    "Müller",     "Çelik"};
const char* const kCities[] = {"Zürich", "London", "Paris",  "Oslo",   "Boston", "Berlin",
                               "Tokyo",  "Madrid", "Québec", "Kraków", "Lisbon", "Athens"};

// The customers, each made from the same generator so that every run
// makes the same table.
void AddCustomers(const std::string& data, uint32_t records) {
  TextOptions o;  // code page 850, the file's
  Table t(data, true);
  std::vector<uint8_t> record(t.record_length());
  // A fixed seed other than 0. Adding or moving a call of Next changes every value drawn after it.
  uint32_t state = 2463534242u;
  Progress progress("add");
  for (uint32_t i = 1; i <= records; ++i) {
    // The buffer is reused, so blanks clear the previous customer's values: without this, record
    // 11 would carry the memo field of record 10. The first byte, the deletion mark, becomes blank
    // too, which means not deleted.
    std::memset(record.data(), ' ', record.size());
    const std::string where = "record " + std::to_string(i);
    const std::string name = std::string(kFirst[Next(&state) % 20]) + " " +
                             kLast[Next(&state) % 20] + " " + std::to_string(i % 97);
    char balance[32], joined[16];
    // At most 99999.99, eight characters, within the ten of BALANCE.
    std::snprintf(balance, sizeof balance, "%u.%02u", Next(&state) % 100000, Next(&state) % 100);
    // Years run from 1990 to 2024, and days stop at 28 so that each date exists in every month,
    // February included.
    std::snprintf(joined, sizeof joined, "%04u-%02u-%02u", 1990 + Next(&state) % 35,
                  1 + Next(&state) % 12, 1 + Next(&state) % 28);
    // The numbers 0 to 5 are positions in the field list that CmdDemo passes to CreateDataFile;
    // the two must change together.
    WriteField(&t, 0, record.data(), std::to_string(i), where, o);
    WriteField(&t, 1, record.data(), name, where, o);
    WriteField(&t, 2, record.data(), kCities[Next(&state) % 12], where, o);
    WriteField(&t, 3, record.data(), balance, where, o);
    WriteField(&t, 4, record.data(), joined, where, o);
    if (i % 10 == 0) {
      WriteField(&t, 5, record.data(),
                 "Customer " + std::to_string(i) + " since " + joined +
                     ": prefers letters to calls; ask about the annual report.",
                 where, o);
    }
    uint32_t recno = 0;
    uint32_t rc = KesDataAddRecord(t.dcb(), record.data(), &recno);
    if (rc != 0) Fail(data, "cannot add record " + std::to_string(i), rc);
    // The product is taken in 64 bits, as i * 100 would overflow 32 bits from record 42,949,673
    // on. With 100,000 records the first report, at 4096, is 4 percent.
    if (i % 4096 == 0) progress.Set(static_cast<uint32_t>(uint64_t{i} * 100 / records));
  }
  t.Close();
}

}  // namespace

// An existing folder is fine, so the result of mkdir is ignored. The steps depend on their order:
// records first, then the indexes built from them, then the commands that use both.
int CmdDemo(const std::string& dir, uint32_t records) {
  (void)mkdir(dir.c_str(), 0777);
  const std::string data = dir + "/customers.dbf";
  const std::string by_name = dir + "/customers_name.ix4";
  const std::string by_id = dir + "/customers_id.ix4";
  // Clears what an earlier run left, the memo file and the index list included. The result is
  // ignored because on a first run none of these exist.
  for (const std::string& f :
       {data, dir + "/customers.DBT", by_name, by_id, dir + "/customers.kix"}) {
    (void)KesDeleteFile(f.c_str(), nullptr);
  }
  std::printf("kesdb demo: %u customers in %s/\n", records, dir.c_str());
  const auto start = std::chrono::steady_clock::now();
  {
    Timer timer("create customers.dbf (ID, NAME, CITY, BALANCE, JOINED, NOTES memo)");
    // The code page is the one AddCustomers relies on when it writes text. ID has seven digits,
    // enough for 9,999,999 customers.
    CreateDataFile(data,
                   {{"ID", 'N', 7, 0},
                    {"NAME", 'C', 24, 0},
                    {"CITY", 'C', 16, 0},
                    {"BALANCE", 'N', 10, 2},
                    {"JOINED", 'D', 8, 0},
                    {"NOTES", 'M', 10, 0}},
                   true, 850);
  }
  {
    // Declared before the timer, so it is destroyed after it and the destructor can still print
    // it.
    char title[64];
    std::snprintf(title, sizeof title, "add %u records (a memo note on every tenth)", records);
    Timer timer(title);
    AddCustomers(data, records);
  }
  {
    Timer timer("index customers_name.ix4 on UPPER(NAME) (rebuild from the records)");
    CmdIndexCreate(by_name, data, "UPPER(NAME)", "bytes", true, 1024, 0, 0);
    // The list, customers.kix, is where the sql command finds the indexes to open with the table.
    AddToIndexList(data, by_name);
  }
  {
    Timer timer("index customers_id.ix4 on ID as a 32-bit integer key");
    CmdIndexCreate(by_id, data, "ID", "s32", false, 1024, 0, 0);
    AddToIndexList(data, by_id);
  }
  {
    Timer timer("kesdb info customers.dbf");
    CmdInfo(data, false);
  }
  {
    Timer timer("kesdb info customers_name.ix4");
    CmdInfo(by_name, false);
  }
  View view;
  view.fields = {"_recno", "ID", "NAME", "CITY", "BALANCE", "JOINED"};
  FindMode ge;
  ge.ge = true;
  {
    Timer timer("kesdb find customers.dbf customers_id.ix4 4711");
    // Record i has ID i, so this looks for record 4711.
    CmdFind(data, by_id, {"4711"}, FindMode{}, view);
  }
  {
    Timer timer("kesdb find customers.dbf customers_name.ix4 'grace hopper' --ge");
    // Each name ends in a number, so none is exactly "grace hopper"; ge asks for the first key at
    // or after it.
    CmdFind(data, by_name, {"grace hopper"}, ge, view);
  }
  {
    Timer timer("kesdb scan customers.dbf customers_name.ix4 --limit 5");
    CmdScan(data, by_name, false, 5, "", "", false, view);
  }
  {
    Timer timer("kesdb scan customers.dbf customers_id.ix4 --reverse --limit 3");
    CmdScan(data, by_id, true, 3, "", "", false, view);
  }
  // Declared outside the block so that it outlives the timer; the outcome of the check becomes
  // that of the demo.
  int check = kExitOk;
  {
    Timer timer("kesdb check customers.dbf customers_name.ix4 customers_id.ix4");
    check = CmdCheck(data, {by_name, by_id}, 0, false);
  }
  const double total =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Every line works from where the user ran the demo.
  std::printf(
      "\ndone in %.2f s. Try:\n  kesdb info %s\n  kesdb scan %s %s --limit 10 --format box\n"
      "  kesdb find %s %s \"grace h\" --prefix --fields _recno,NAME,CITY\n"
      "  kesdb export %s --index %s --from 100 --to 110 --format json\n  kesdb check %s\n",
      total, data.c_str(), data.c_str(), by_name.c_str(), data.c_str(), by_name.c_str(),
      data.c_str(), by_id.c_str(), data.c_str());
  return check;
}

}  // namespace kesdb
