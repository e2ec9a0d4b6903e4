// A C++ program built against an installed kesdb32 only, through
// kesdb32.hpp: it creates a table with an index, adds records, opens the
// table again (with the index its list names) and finds a record by key.
//
//   kes_consumer_cpp directory tag
#include <kesdb32.hpp>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kes_consumer_cpp directory tag\n");
    return 2;
  }
  const std::string data = std::string(argv[1]) + "/cpp_" + argv[2] + ".dbf";
  try {
    {
      kes::Table t = kes::Table::create(data, {{"NAME", 'C', 10}, {"NOTES", 'M'}});
      t.create_index(std::string(argv[1]) + "/cpp_" + argv[2] + ".ix4", "UPPER(NAME)");
      t.append({{"NAME", "Ada"}, {"NOTES", "first"}});
      t.append({{"NAME", "Bob"}});
    }
    kes::Table t = kes::Table::open(data);
    t.append({{"NAME", "Cy"}, {"NOTES", "third"}});
    std::optional<kes::Record> hit = t.indexes().at(0).find("CY");
    if (!hit || hit->recno() != 3 || hit->memo("NOTES") != "third") {
      std::fprintf(stderr, "the record read back is not the one written\n");
      return 1;
    }
    std::printf("ok: %s\n", hit->text("NAME").c_str());
  } catch (const kes::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
