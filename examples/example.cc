// The program of example.c written with the C++ interface (kesdb32.hpp): a
// table with a memo field, an index on the customer's name kept current by
// every append, and the table listed in key order.
//
//   kes_example_cpp [directory]      (default: ./kesdb-demo-cpp)
#include <cstdio>
#include <filesystem>

#include "kesdb32.hpp"

int main(int argc, char** argv) {
  const std::filesystem::path dir = argc > 1 ? argv[1] : "kesdb-demo-cpp";
  try {
    std::filesystem::create_directories(dir);
    for (const char* name : {"customers.dbf", "customers.DBT", "customers.ix4", "customers.kix"})
      std::filesystem::remove(dir / name);

    kes::Table t = kes::Table::create(dir / "customers.dbf",
                                      {{"NAME", 'C', 20}, {"CITY", 'C', 15}, {"NOTES", 'M'}});
    // Upper-cased names in the locale's collating order.
    kes::Index by_name = t.create_index(dir / "customers.ix4", "UPPER(NAME)", {.collated = true});

    const char* const customers[][2] = {{"Zoe Keller", "Zurich"},
                                        {"adam Smith", "London"},
                                        {"Marie Curie", "Paris"},
                                        {"Bjorn Berg", "Oslo"},
                                        {"eve Adams", "Boston"}};
    for (const auto& [name, city] : customers) t.append({{"NAME", name}, {"CITY", city}});
    t.update(3, {{"NOTES", "Two Nobel prizes: physics 1903, chemistry 1911."}});

    std::printf("%u customers in name order:\n", t.size());
    for (const kes::Record& r : by_name) {
      std::printf("  #%u  %-20s %-15s", r.recno(), r.text("NAME").c_str(), r.text("CITY").c_str());
      if (!r.blank("NOTES")) std::printf("  note: %s", r.memo("NOTES").c_str());
      std::printf("\n");
    }
    std::printf("files written to %s/\n", dir.c_str());
  } catch (const kes::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
